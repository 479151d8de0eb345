/*
 * Builds the Server, installs its middleware, limits, routes and fallback on the HTTP engine, and
 * listens. Registration happens once, inside the first Spin, and looks at the guard and front-end
 * fields only then, so values set later install nothing. The installed callbacks capture this, so
 * the Server must outlive the engine's use of them.
 */
#include "api/server.h"

#include "api/previews.h"
#include "imaging/imaging.h"

namespace tessarune::api {

// The constructor is private, so std::make_unique could not reach it.
std::unique_ptr<Server> Server::New(std::shared_ptr<run::Runtime> rt,
                                    std::shared_ptr<storage::SessionManager> sm,
                                    std::shared_ptr<httpserver::Server> h, logging::Logger log) {
  return std::unique_ptr<Server>(new Server(std::move(rt), std::move(sm), std::move(h), std::move(log)));
}

Server::Server(std::shared_ptr<run::Runtime> rt, std::shared_ptr<storage::SessionManager> sm,
               std::shared_ptr<httpserver::Server> h, logging::Logger log)
    : rt_(std::move(rt)),
      sm_(std::move(sm)),
      h_(std::move(h)),
      newStream_(transport::SSEStream::New),
      log_(std::move(log)),
      decodes_(std::make_shared<imaging::DecodeSlots>(kMaxDecodes, kDecodeWait)),
      previews_(std::make_shared<PreviewCache>()) {}

Result<void> Server::SetEmbeddedFrontend(std::shared_ptr<const webui::FileSystem> fs, std::string prefix) {
  // fs and prefix are passed on before they are moved into the fields, and the fields change only
  // after the handler was built.
  auto handler = webui::Handler(fs, prefix);
  if (!handler) return fail(handler.error());
  embedded_ = std::move(fs);
  embedPrefix_ = std::move(prefix);
  spa_ = std::move(*handler);
  return ok();
}

Result<void> Server::Spin() {
  // A second Spin skips registration and goes straight to listen, so nothing is installed twice.
  std::call_once(registered_, [this] { registerRoutes(); });
  return h_->listen();
}

bool Server::Running() const {
  return h_->running();
}

void Server::registerRoutes() {
  if (guard_) h_->use([this](httpserver::Context& c) { guardMiddleware(c); });
  const auto json = bodyLimits(Body::json);
  h_->set_body_limit(json.max_body, json.too_large);
  registerV2Routes();
  // The embedded front end wins over a static folder; with neither, no fallback is set.
  if (spa_) {
    h_->set_fallback(spa_);
  } else if (!staticFS_.empty()) {
    // Served by our own handler rather than the engine's folder, for its cache and framing headers.
    h_->set_fallback(webui::FolderHandler(staticFS_, "index.html"));
  }
}

void Server::guardMiddleware(httpserver::Context& c) const {
  auto [status, body] = guard_->Reject(c);
  // Status 0 means the guard lets the request pass.
  if (status == 0) return;
  logger().warn("[api] request rejected", {{"method", c.method().empty() ? "GET" : c.method()},
                                           {"uri", c.uri()},
                                           {"status", status},
                                           {"code", body.code}});
  c.json(status, body.to_json());
  // Ends the handling here, so the rejected request does not go on to its route after the answer.
  c.abort();
}

// The 413 texts spell out the sizes, so they must change together with the constants: 16 << 20 is
// 16777216 bytes, the 16 MiB named below.
httpserver::RouteOptions Server::bodyLimits(Body body) const {
  if (body == Body::upload) {
    // Parts reach the handler as they arrive, so a request holds one file at a time.
    return {kUploadBodyLimit,
            [this](httpserver::Context& c) {
              v2Err(c, 413, "the upload exceeds the 256 MiB limit", "file_too_large", "", "", false,
                    std::nullopt);
            },
            true};
  }
  return {kBodyLimit, [this](httpserver::Context& c) {
            v2Err(c, 413, "the request body exceeds the 16 MiB limit", "invalid_body", "", "", false,
                  std::nullopt);
          }};
}

}  // namespace tessarune::api
