// POST /v2/fs/pick-directory: the desktop's folder chooser, opened on the machine that runs the
// server, for a page that cannot hand out a local path. Only a client on this machine may ask.
#include "api/body.h"
#include "api/server.h"
#include "base/text.h"
#include "dirpick/dirpick.h"
#include "process/process.h"

namespace tessarune::api {

Result<std::string> Server::pickDirectory(const Context& ctx, std::string_view start) const {
  if (pickDirFn_) return pickDirFn_(ctx, start);
  return dirpick::pick(ctx, start, dirpick::execRunner, process::look_path);
}

void Server::v2PickDirectory(httpserver::Context& c) {
  if (!localCaller(c.request().remote_addr)) {
    return v2Err(
        c, 403,
        "the folder chooser opens on the machine that runs the server, so only a local client may use "
        "it",
        "directory_picker_remote", "", "", false, std::nullopt);
  }
  // No body, or one that does not decode, opens the chooser at its default folder.
  std::string start;
  if (!readBody(c, "pickDirectoryBody", [&](json::FieldReader& r) { r.get("start", start); })) start.clear();
  auto picked = pickDirectory(c.ctx(), text::trim_space(start));
  if (picked) return c.json(200, json::Ordered{{"path", *picked}, {"picked", true}});
  if (is(picked.error(), dirpick::ErrNoDirectory)) {
    return c.json(200, json::Ordered{{"path", ""}, {"picked", false}});
  }
  if (is(picked.error(), dirpick::ErrNoChooser)) {
    return v2Err(c, 503, "this machine has no folder chooser — type the path instead",
                 "directory_picker_unavailable", "", "", false, std::nullopt);
  }
  v2Err(c, 500, picked.error().message(), "directory_picker_failed", "", "", false, std::nullopt);
}

}  // namespace tessarune::api
