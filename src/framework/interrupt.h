// Interrupts: a tool call that must stop the run (an approval to ask for) returns an error that
// carries this identity. Middlewares that turn tool errors into text let such errors pass.
#pragma once

#include "base/error.h"

namespace tessarune::framework {

extern const Error ErrInterrupt;  // "interrupt"

// True when err, or an error it wraps, is an interrupt.
inline bool is_interrupt(const Error& err) {
  return is(err, ErrInterrupt);
}

}  // namespace tessarune::framework
