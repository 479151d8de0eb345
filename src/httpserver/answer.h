// The bytes of an answer as the engine writes them: the head, then the body from memory or from
// a file (the part a Range asks for). Internal to the package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "httpserver/context.h"

namespace tessarune::httpserver::detail {

struct Written {
  std::string head;                // the status line and header lines, through the blank line
  std::string_view body;           // from memory: the context's own, kept while it is written
  std::shared_ptr<FileBody> file;  // else from this file
  uint64_t offset = 0, length = 0;
};

// How the connection ends after the answer.
enum class After { keep, keep_old_client, close };

// The context's answer. A file answer of 200 to GET or HEAD honours a single byte range; no other
// answer looks at Range. HEAD gets the head only.
Written written_answer(const Context& c, After after);
// The head of the context's event stream; chunked unless the client speaks HTTP/1.0.
std::string stream_head(const Context& c, bool chunked, After after);

}  // namespace tessarune::httpserver::detail
