// Request bodies sent with "Content-Encoding: gzip" or "deflate", decoded while they arrive.
// Internal to the package.
#pragma once

#include <zlib.h>

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tessarune::httpserver::detail {

class Inflater {
 public:
  enum class Coding { identity, gzip, deflate };
  // The coding a Content-Encoding names; none for one we cannot decode.
  static std::optional<Coding> coding_of(std::string_view content_encoding);

  explicit Inflater(Coding coding);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decodes the next bytes, handing out the result a piece at a time; out returns false to stop
  // (the rest is not decoded). An error once the bytes are not of the coding.
  Result<void> feed(std::string_view in, const std::function<bool(std::string_view)>& out);
  // Whether the coded stream has ended (an uncoded one ends with the body).
  bool ended() const { return coding_ == Coding::identity || ended_; }

 private:
  const Coding coding_;
  z_stream z_{};
  bool ended_ = false;
};

}  // namespace tessarune::httpserver::detail
