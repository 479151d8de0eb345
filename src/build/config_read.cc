// The tools that read and check: config_get, config_validate, config_template, config_notices.
#include "base/json_record.h"
#include "base/text.h"
#include "build/config_bodies.h"
#include "spec/diagnostics.h"
#include "spec/write.h"

namespace tessarune::build {
namespace {

// What config_get hands back at most when tools/config.yaml sets no max_read_bytes.
constexpr int64_t kDefaultReadLimit = 65536;

// A missing section, zero and a negative number all fall back to the default, so the limit is
// always positive.
int64_t readLimit(const spec::Config& cfg) {
  if (cfg.Tools.Config && cfg.Tools.Config->MaxReadBytes > 0) return cfg.Tools.Config->MaxReadBytes;
  return kDefaultReadLimit;
}

// One file as the disk holds it now; a missing file of a known section is no error.
Result<json::Ordered> fileAnswer(const configScope& s, const std::string& path) {
  // The path is checked before the service reads anything, and the section found here also
  // supplies the hot field below.
  const spec::Category section = TRY(spec::ValidateReadPath(path));
  spec::FileContent file = TRY(s.svc->ReadFile(path));
  // The limit comes from the running generation although the file comes from the disk, so a new
  // max_read_bytes written in this turn does not apply yet.
  const int64_t limit = readLimit(*s.running);
  const auto size = static_cast<int64_t>(file.Content.size());
  // The limit itself is still allowed: with the default, 65536 bytes are returned and 65537 are
  // refused. A file that is too long is refused whole instead of being cut, so content is never a
  // part that looks like the full text.
  if (size > limit) {
    return failf(
        "{} is {} bytes; this tool hands back at most {}. Edit it in the settings editor, or read the part "
        "you need with read_file",
        path, size, limit);
  }
  json::Ordered a;
  a["path"] = path;
  // The service marks a missing file with an empty revision, so this is false for a path that is
  // allowed but has no file yet.
  a["exists"] = !file.Revision.empty();
  a["hot"] = section.Hot();
  json::put_nonempty(a, "revision", file.Revision);
  a["content"] = std::move(file.Content);
  a["source"] = "disk";
  return a;
}

// Every section with the paths of its embedded templates.
json::Ordered sectionList() {
  json::Ordered sections = json::Ordered::array();
  for (const spec::Category& c : spec::Categories()) {
    json::Ordered paths = json::Ordered::array();
    // Only the paths are taken; the template texts are left for a call that names a section.
    for (const auto& [p, text] : spec::Templates(c.Dir)) paths.push_back(p);
    sections.push_back(json::Ordered{{"id", c.Dir}, {"paths", std::move(paths)}});
  }
  return json::Ordered{{"sections", std::move(sections)}};
}

Result<json::Ordered> sectionTemplates(const spec::Config& running, const std::string& section) {
  const auto c = spec::CategoryByDir(section);
  if (!c) return failf("unknown config section {}", text::quote(section));
  std::map<std::string, std::string> all = spec::Templates(c->Dir);
  // The skeleton is stored under the bare section name, next to the templates that are keyed by
  // file path. Because of it the answer holds at least one entry, even for a section without
  // embedded templates.
  all[c->Dir] = spec::Skeleton(c->Dir, running.ModelRefs());
  json::Ordered templates = json::Ordered::object();
  // all is a local copy, so its texts can be moved out; the loop must bind by non-const reference
  // for that to work.
  for (auto& [p, text] : all) templates[p] = std::move(text);
  return json::Ordered{{"section", section}, {"templates", std::move(templates)}};
}

}  // namespace

void putVersions(json::Ordered& a, const configScope& s) {
  // When the two versions differ, the disk holds something this turn does not run.
  a["runningVersion"] = s.running->Version;
  a["diskVersion"] = s.svc->Fingerprint();
}

Result<json::Ordered> configOverview(const spec::Service& svc, const spec::Config& running) {
  // diskVersion, categories and items below all come from this one manifest, and a failure to
  // build it fails the whole overview.
  const spec::Manifest m = TRY(svc.Manifest(&running));
  json::Ordered categories = json::Ordered::array();
  for (const spec::ManifestCategory& c : m.Categories) {
    categories.push_back(json::Ordered{{"id", c.ID}, {"editable", c.Editable}, {"hot", c.Hot}});
  }
  json::Ordered items = json::Ordered::array();
  for (const spec::ManifestItem& i : m.Items) {
    json::Ordered item{{"path", i.Path}, {"hot", i.Hot}};
    json::put_nonempty(item, "revision", i.Revision);
    items.push_back(std::move(item));
  }
  std::vector<std::string> mcps;
  // Only the servers' names go into the answer; their settings are left out.
  for (const auto& [name, server] : running.MCPs) mcps.push_back(name);
  // This part is read entirely from the running generation, so a file written earlier in the turn
  // does not alter it.
  json::Ordered effective{
      {"defaultAgent", running.DefaultAgent()},
      {"agents", running.AgentNames()},
      {"models", running.ModelRefs()},
      {"providerTools", running.EnabledToolNames()},
      {"mcps", mcps},
      {"listen", running.Server.ListenAddr},
      {"watch", running.WatchEnabled()},
  };
  return json::Ordered{
      {"runningVersion", running.Version},   {"diskVersion", m.ConfigVersion},
      {"categories", std::move(categories)}, {"items", std::move(items)},
      {"effective", std::move(effective)},
  };
}

ToolPtr newConfigGetTool(const configScope& scope, const toolEnv& env) {
  // The closure outlives this call, so it captures copies of scope and of the parts of env it
  // needs, never references to the parameters.
  auto body = [scope, deps = env.deps, mcp = env.mcp, skillsDir = env.skillsDir](
                  const Context&, const configArgs& a) -> Result<json::Ordered> {
    const std::string& path = a.text("path");
    // impact is tested before the empty path, because an impact question without a path has its
    // own answer, about the whole tree, and would otherwise get the overview.
    if (a.flag("impact"))
      return impactAnswer(scope.svc.get(), *scope.running, deps.get(), mcp, skillsDir, path);
    if (path.empty()) return configOverview(*scope.svc, *scope.running);
    return fileAnswer(scope, path);
  };
  return std::make_shared<configTool>(
      "config_get",
      "Read the configuration. With a path, return that file's text and revision. Without one, return the "
      "partition table, the files that exist, and a summary of what the running process holds. Paths are "
      "relative to the config root (agents/main.md, tools/http.yaml). ★ The text is read from the disk, so a "
      "change written earlier in this turn is already in it; the summary is the tree this turn runs, which "
      "is not. ★ With impact: true, answer the other question instead: who depends on that file, and who the "
      "next turn rebuilds.",
      std::vector<framework::ToolField>{
          textParam("path", "relative path, e.g. agents/main.md; omit for the overview"),
          flagParam(
              "impact",
              "answer the impact question instead: who depends on this file, and who the next turn rebuilds"),
      },
      std::move(body));
}

ToolPtr newConfigValidateTool(const configScope& scope) {
  auto body = [scope](const Context&, const configArgs& a) -> Result<json::Ordered> {
    // An empty path selects the check of the whole tree, and content sent without a path is then
    // not looked at.
    const std::string& path = a.text("path");
    // A path without content is checked as an empty file.
    const spec::Diagnostics d =
        path.empty() ? scope.svc->Check() : TRY(scope.svc->Diagnostics(path, a.text("content")));
    json::Ordered answer;
    spec::to_json(answer, d);
    // Added after to_json has filled the answer, so that filling it cannot replace this field.
    // Issues found are part of a normal answer; the call itself fails only when the check cannot
    // be made.
    answer["source"] = "disk";
    return answer;
  };
  return std::make_shared<configTool>(
      "config_validate",
      "Check a file against the tree without writing it: pass path and content, and get back the issues the "
      "loader would report, each with the line it is on. Call it with no arguments to check the tree as it "
      "is on disk.",
      std::vector<framework::ToolField>{
          textParam("path", "relative path of the file the content would be written to"),
          textParam("content", "the file's text; omit to check the tree on disk"),
      },
      std::move(body));
}

ToolPtr newConfigTemplateTool(const configScope& scope) {
  auto body = [scope](const Context&, const configArgs& a) -> Result<json::Ordered> {
    const std::string& path = a.text("path");
    // A path wins over a section when both are sent. With neither, the list of sections tells the
    // model what it can ask for next.
    if (!path.empty()) {
      // The skeleton is made with the model references of the running generation, so a model added
      // on disk in this turn is not among them.
      std::string content = TRY(spec::TemplateFor(path, scope.running->ModelRefs()));
      return json::Ordered{{"path", path}, {"content", std::move(content)}};
    }
    if (a.text("section").empty()) return sectionList();
    return sectionTemplates(*scope.running, a.text("section"));
  };
  return std::make_shared<configTool>(
      "config_template",
      "Return the skeleton a new configuration file starts from. With a path, the skeleton for that one "
      "file. With a section, that partition's templates. With neither, what can be asked for.",
      std::vector<framework::ToolField>{
          textParam("path", "relative path, e.g. agents/researcher.md"),
          textParam("section", "a partition, e.g. tools, mcps, agents"),
      },
      std::move(body));
}

ToolPtr newConfigNoticesTool(const configScope& scope) {
  // Without parameters it reads no arguments: whatever the model sends, it answers.
  auto body = [scope](const Context&, const configArgs&) -> Result<json::Ordered> {
    json::Ordered a;
    a["deferred"] = scope.running->Deferred();
    // The versions go along because the notices belong to the running tree: after a write in this
    // turn they do not yet speak about the new text.
    putVersions(a, scope);
    a["watch"] = scope.running->WatchEnabled();
    a["source"] = "running";
    return a;
  };
  // The empty parameter list makes configTool::read return before it parses anything, which is
  // what lets this tool answer malformed arguments as well.
  return std::make_shared<configTool>(
      "config_notices",
      "Return what the loader noticed but did not refuse: renamed keys, retired directories, values that "
      "fell back to a default. These are the answers to \"did my change do what I meant\".",
      std::vector<framework::ToolField>{}, std::move(body));
}

}  // namespace tessarune::build
