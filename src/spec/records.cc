/*
 * Builds the two typed errors, each with its payload, its cause's message and the cause itself.
 */
#include "spec/records.h"

namespace tessarune::spec {

Error file_error(std::string path, const Error& cause) {
  return Error::typed(FileError{std::move(path)}, cause.message(), cause);
}

Error parse_shift_error(int lines, const Error& cause) {
  return Error::typed(parseShift{lines}, cause.message(), cause);
}

}  // namespace tessarune::spec
