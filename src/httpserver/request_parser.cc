/*
 * Adapts Beast's callback parser to a put() that the caller drives with whatever bytes have
 * arrived. Impl collects the request line and the header lines in its head, and put() stops once
 * when they are complete, so the caller can read head() and set a sink with on_body() before body
 * bytes are parsed. Later calls pass the body to that sink.
 */
#include "httpserver/request_parser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.h"

namespace tessarune::httpserver::detail {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

struct RequestParser::Impl final : http::basic_parser<true> {
  Impl() {
    header_limit(static_cast<std::uint32_t>(kMaxHead));
    body_limit(boost::none);  // counted against the route's limit after decoding
  }

  RequestHead head;
  unsigned version = 11;
  std::function<void(std::string_view)> sink;

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int v, error_code&) override {
    version = static_cast<unsigned>(v);
    head.method = std::string(method);
    head.target = std::string(target);
  }
  // The base class needs this override, though a request parser does not call it.
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field, string_view name, string_view value, error_code& ec) override {
    // Checked before the line is stored, so the 101st fails; put() reports this error as
    // too_large.
    if (head.headers.size() >= kMaxHeaderLines) {
      ec = http::error::header_limit;
      return;
    }
    head.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {
    head.chunked = chunked();
    if (const auto n = content_length()) head.length = *n;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override {
    // Without a sink the bytes are dropped, but their full size is still returned so that the
    // parser counts them as used.
    if (sink) sink(std::string_view(body.data(), body.size()));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>()) {}
RequestParser::~RequestParser() = default;

RequestParser::Status RequestParser::put(std::string_view bytes, size_t& consumed) {
  consumed = 0;
  // Read before the loop, so only the call that completes the head returns Status::head.
  const bool had_head = impl_->is_header_done();
  error_code ec;
  while (!impl_->is_done()) {
    const size_t n =
        impl_->put(boost::asio::const_buffer(bytes.data() + consumed, bytes.size() - consumed), ec);
    // Added before ec is looked at, as bytes may have been used even when more are needed; the
    // caller offers the unused ones again.
    consumed += n;
    if (ec == http::error::need_more) return Status::more;
    if (ec == http::error::header_limit) return Status::too_large;
    if (ec) return Status::bad;
    if (!had_head && impl_->is_header_done()) return Status::head;
    if (n == 0) return Status::more;
  }
  // A request without a body gets here on the call after the one that returned head, with consumed
  // 0.
  return Status::body_done;
}

RequestHead RequestParser::head() const {
  return impl_->head;
}

unsigned RequestParser::version() const {
  return impl_->version;
}

bool RequestParser::keep_alive() const {
  return impl_->keep_alive();
}

bool RequestParser::expects_continue() const {
  return text::equal_fold(text::trim_space(impl_->head.header("Expect")), "100-continue");
}

void RequestParser::on_body(std::function<void(std::string_view)> sink) {
  impl_->sink = std::move(sink);
}

}  // namespace tessarune::httpserver::detail
