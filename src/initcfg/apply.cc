// Writing a plan.
#include <sys/stat.h>

#include "base/path.h"
#include "initcfg/initcfg.h"
#include "persist/persist.h"

namespace tessarune::initcfg {
namespace {

// What stands at a planned path, whatever it is (a link included), is someone's and stays.
bool present(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Refuses the rename of a server file that appeared while it was being written.
const Error ErrAppeared("the file appeared after the plan was made");

}  // namespace

Result<void> Plan::Apply(spec::Service& svc) {
  const std::string root = svc.Root();
  // Without force every planned file was absent when the plan was made: one there now was put
  // there since, and is kept.
  const auto appeared = [&](const spec::File& f) { return !force_ && present(path::join(root, f.Rel)); };

  std::vector<spec::File> batch, server;
  std::vector<std::string> kept;
  for (const spec::File& f : Files) {
    if (path::dir(f.Rel) == "server") {
      server.push_back(f);
    } else if (appeared(f)) {
      kept.push_back(f.Rel);
    } else {
      batch.push_back(f);
    }
  }
  if (!batch.empty()) TRY(svc.WriteMany(batch, ""));

  std::vector<spec::File> written = std::move(batch);
  for (spec::File& f : server) {
    // The server section is not editable through the service, so its files bypass its checks;
    // the check just before the rename keeps a file that appeared meanwhile.
    auto w = persist::AtomicWrite(path::join(root, f.Rel), f.Content, spec::tmpSuffix(),
                                  [&]() -> Result<void> { return appeared(f) ? fail(ErrAppeared) : ok(); });
    if (!w && is(w.error(), ErrAppeared)) {
      kept.push_back(f.Rel);
      continue;
    }
    TRY(w);
    written.push_back(std::move(f));
  }
  // The plan now tells what was written and what was kept.
  Files = std::move(written);
  Skipped.insert(Skipped.end(), kept.begin(), kept.end());
  return ok();
}

}  // namespace tessarune::initcfg
