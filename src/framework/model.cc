/*
 * Layers one set of call options over another in a copy: what later leaves unset or empty keeps
 * this one's value, while headers, stop lists and extra fields are replaced whole, never merged.
 */
#include "framework/model.h"

namespace tessarune::framework {

CallOptions CallOptions::then(const CallOptions& later) const {
  CallOptions out = *this;
  if (later.model) out.model = later.model;
  if (later.temperature) out.temperature = later.temperature;
  if (later.top_p) out.top_p = later.top_p;
  if (later.max_tokens) out.max_tokens = later.max_tokens;
  if (later.stop) out.stop = later.stop;
  if (!later.extra_headers.empty()) out.extra_headers = later.extra_headers;
  if (later.extra_fields) out.extra_fields = later.extra_fields;
  if (later.rewrite_body) out.rewrite_body = later.rewrite_body;
  return out;
}

}  // namespace tessarune::framework
