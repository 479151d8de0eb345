// A request body as it arrives, on the engine's side.
#include "httpserver/exchange.h"
#include "httpserver/form_feed.h"

namespace tessarune::httpserver::detail {

namespace {

Error unparsed_form() {
  return errorf("httpserver: the multipart form does not parse");
}

Inflater::Coding coding_of(const Context& c) {
  return Inflater::coding_of(c.header("Content-Encoding")).value_or(Inflater::Coding::identity);
}

}  // namespace

// A multipart body is parsed as it arrives, its parts going to the feed when there is one and into
// form_ otherwise. A missing boundary is recorded as a form error and leaves parts_ unset.
BodyReader::BodyReader(const Admission& a, std::shared_ptr<FormFeed> feed)
    : limit_(a.options.max_body), feed_(std::move(feed)), inflater_(coding_of(*a.c)) {
  const std::string type = a.c->header("Content-Type");
  if (!is_multipart_form(type)) return;
  if (!feed_) form_.emplace();
  const auto boundary = multipart_boundary(type);
  if (!boundary) {
    form_error(unparsed_form());
    return;
  }
  MultipartParser::Sink sink;
  if (feed_) {
    sink.head = [feed = feed_.get()](FormPart part) { feed->head(std::move(part)); };
    sink.content = [feed = feed_.get()](std::string_view b) { feed->data(b.data(), b.size()); };
  } else {
    // The sinks hold a bare pointer into form_, so this object must not move while parts_ lives.
    // Content relies on a head having come first, since it is added to the last part.
    sink.head = [form = &*form_](FormPart part) { form->parts.push_back(std::move(part)); };
    sink.content = [form = &*form_](std::string_view b) { form->parts.back().content.append(b); };
  }
  parts_ = std::make_unique<MultipartParser>(*boundary, std::move(sink));
}

// False tells the caller to send no more.
bool BodyReader::put(std::string_view raw) {
  if (state_ != State::reading) return false;
  auto fed = inflater_.feed(raw, [this](std::string_view bytes) {
    decoded(bytes);
    return state_ == State::reading;
  });
  // The state check leaves a body already over the limit as it is and spares the feed a second
  // finish.
  if (!fed && state_ == State::reading) {
    state_ = State::broken;
    if (feed_) feed_->finish(unparsed_form());
  }
  return state_ == State::reading;
}

void BodyReader::decoded(std::string_view bytes) {
  // The limit counts decoded bytes, so a small compressed body can pass it. got_ never exceeds
  // limit_, hence the subtraction cannot wrap: with limit 10 and 8 taken, a piece of 3 ends the
  // reading.
  if (bytes.size() > limit_ - got_) {
    state_ = State::over;
    if (feed_) feed_->finish(errorf("httpserver: the request body passes the limit"));
    return;
  }
  got_ += bytes.size();
  if (parts_) {
    if (!form_error_ && !parts_->feed(bytes)) form_error(unparsed_form());
  } else if (!form_) {
    bytes_.append(bytes);
  }
}

// state_ stays as it is: the rest of the body is still read and counted, and deliver passes the
// error on through set_form.
void BodyReader::form_error(Error err) {
  form_error_ = err;
  if (feed_) feed_->finish(std::move(err));
}

// Compressed data that stops short breaks the body, whereas a multipart form that stops short is
// only a form error.
void BodyReader::end() {
  if (state_ != State::reading) return;
  if (!inflater_.ended()) {
    state_ = State::broken;
    if (feed_) feed_->finish(unparsed_form());
    return;
  }
  state_ = State::done;
  if (form_ || feed_) {
    if (!form_error_ && (!parts_ || !parts_->complete())) form_error(unparsed_form());
    if (feed_ && !form_error_) feed_->finish(std::nullopt);
  }
}

bool BodyReader::has_room() const {
  return !feed_ || feed_->has_room();
}

// Without a feed fn is dropped and never runs, so ask has_room first; it is true in that case.
void BodyReader::when_room(std::function<void()> fn) {
  if (feed_) feed_->when_room(std::move(fn));
}

void BodyReader::abandon() {
  if (state_ != State::reading) return;
  state_ = State::broken;
  if (feed_) feed_->finish(unparsed_form());
}

// False means an answer has been given in place of the body. The body or form is moved out, so
// this works once.
bool BodyReader::deliver(Dispatch& d, Context& c, const RouteOptions& options) {
  switch (state_) {
    case State::over:
      d.too_large(c, options);
      return false;
    case State::broken:
    case State::reading:
      c.data(400, "text/plain; charset=utf-8", "the request body could not be read");
      return false;
    case State::done:
      break;
  }
  if (!form_) {
    c.set_body(std::move(bytes_));
  } else if (form_error_) {
    c.set_form(fail(*form_error_));
  } else {
    c.set_form(std::move(*form_));
  }
  return true;
}

}  // namespace tessarune::httpserver::detail
