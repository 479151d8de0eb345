// Internal: exceptions never leave the framework's threads or a tool call; they become errors.
#pragma once

#include <exception>
#include <string_view>

#include "base/error.h"

namespace tessarune::framework::detail {

// fn's Result, or "<what>: unexpected exception: <text>" when it throws.
template <class Fn>
auto call_catching(std::string_view what, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return failf("{}: unexpected exception: {}", what, e.what());
  } catch (...) {
    return failf("{}: unexpected exception", what);
  }
}

}  // namespace tessarune::framework::detail
