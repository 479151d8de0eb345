#include "framework/interrupt.h"

namespace tessarune::framework {

const Error ErrInterrupt("interrupt");

}  // namespace tessarune::framework
