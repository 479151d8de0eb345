/*
 * Runs init in a fixed order: refuse the replaced flag, parse the rest, settle the home, project
 * and configuration roots, build a plan, apply it, report it. The plan carries the work between
 * the steps: BuildPlan fills it, Apply writes it out, and the two report forms only read it. A dry
 * run leaves out the project root and Apply but builds its plan with the same call. Reporting
 * comes last, so a step that fails leaves the writer untouched.
 */
#include "cmd/tessarune/init.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cmd/tessarune/roots.h"
#include "spec/secrets.h"

namespace tessarune::cmd {
namespace {

struct initFlags {
  // Empty means not given. The flag defaults are empty too, so an explicit empty value and an
  // absent flag look alike from here on.
  std::string configRoot, model, provider, baseURL;
  bool noTools = false, force = false, dryRun = false, json = false;
};

Result<initFlags> parseInitFlags(std::span<const std::string> args) {
  // The flag set is handed pointers into f, so f must stay in place until parse has filled it.
  initFlags f;
  cli::FlagSet set("init");
  set.string_var(&f.configRoot, "config-root", "",
                 "the config root to write into (default: <tessarune-root>/configs)");
  set.string_var(&f.model, "model", "", "model to use, as <provider>/<model>");
  set.string_var(&f.provider, "provider", "", "provider template to use (default: deepseek)");
  set.string_var(&f.baseURL, "base-url", "", "endpoint for a new provider file");
  set.bool_var(&f.noTools, "no-tools", false,
               "leave the tool configurations under tools/ unwritten (they are written by default)");
  set.bool_var(&f.force, "force", false, "overwrite files that already exist");
  set.bool_var(&f.dryRun, "dry-run", false, "report what would be written, write nothing");
  set.bool_var(&f.json, "json", false, "machine-readable output");
  // A help request leaves through here as the error cli::ErrHelp, which initCmd turns into the
  // usage text and success.
  TRY(set.parse(args));
  // Without this test a bare word, as in "init demo", would be dropped unseen and the defaults
  // used.
  if (!set.args().empty()) {
    return failf("unexpected argument {}; tessarune init takes flags only", text::quote(set.args()[0]));
  }
  return f;
}

// --dir named a project directory once; it is refused before any flag is read, --help included.
Result<void> refuseDir(std::span<const std::string> args) {
  // Looks at every argument, values included, so "--model --dir" is refused as well. "--directory"
  // matches neither form and goes on to the parser.
  for (const std::string& a : args) {
    if (a == "--dir" || a.starts_with("--dir=")) {
      return failf(
          "--dir was replaced by --config-root: it named a project directory, and init writes the config "
          "root itself");
    }
  }
  return ok();
}

// Reads the plan, not the disk: in a dry run these are the paths that would be written. Both
// report forms take their list from here.
std::vector<std::string> created(const initcfg::Plan& plan) {
  std::vector<std::string> out;
  for (const spec::File& f : plan.Files) out.push_back(f.Rel);
  return out;
}

// null for an empty list, as the report's notes and skipped are.
json::Json listOrNull(const std::vector<std::string>& items) {
  return items.empty() ? json::Json(nullptr) : json::Json(items);
}

// The strings env, project_root and secret lose their key when empty, while notes and skipped keep
// theirs with null. Whoever reads the object has to expect both, so moving a key from one group to
// the other changes the format.
void reportJSON(const initcfg::Plan& plan, std::string_view projectRoot, bool dryRun, std::ostream& out) {
  json::Json doc = json::Json::object();  // keys sorted, as written
  doc["created"] = created(plan);
  doc["dir"] = plan.Dir;
  doc["dryRun"] = dryRun;
  if (!plan.EnvHint.empty()) doc["env"] = plan.EnvHint;
  doc["model"] = plan.Model;
  doc["notes"] = listOrNull(plan.Notes);
  if (!projectRoot.empty()) doc["project_root"] = projectRoot;
  if (!plan.SecretHint.empty()) doc["secret"] = plan.SecretHint;
  doc["skipped"] = listOrNull(plan.Skipped);
  out << json::encode(doc, {.indent = 2}) << '\n';
}

void reportText(const initcfg::Plan& plan, std::string_view configRoot, std::string_view projectRoot,
                bool dryRun, std::ostream& out) {
  for (const std::string& n : plan.Notes) out << "note: " << n << '\n';
  for (const std::string& s : plan.Skipped) out << "kept    " << s << " (already exists)\n";
  const std::vector<std::string> files = created(plan);
  for (const std::string& c : files) out << "created " << c << '\n';
  if (!projectRoot.empty()) out << "created " << projectRoot << " (the default project root)\n";
  // Tested before dryRun, so a dry run with no files says there is nothing to do instead of "would
  // write 0 file(s)". Notes, kept files and a new project root have been printed by then.
  if (files.empty()) {
    out << "\nnothing to do: " << configRoot << " is already covered by the existing configuration\n";
    return;
  }
  if (dryRun) {
    out << fmt::format("\ndry run: nothing was written (would write {} file(s) to {})\n", files.size(),
                       plan.Dir);
    return;
  }
  out << "\nconfig written to " << plan.Dir << '\n';
  if (!plan.EnvHint.empty()) {
    out << "the api key is read from " << plan.EnvHint
        << " when the configuration loads, or from the keyring entry " << plan.SecretHint << '\n'
        << "store one with: tessarune secret set llm <provider>\n";
  }
}

}  // namespace

Result<void> initCmd(std::span<const std::string> args, std::ostream& out) {
  TRY(refuseDir(args));
  auto parsed = parseInitFlags(args);
  // Help has to be caught before the TRY below, which would hand it to the caller as a failure.
  if (!parsed && is(parsed.error(), cli::ErrHelp)) {
    printInitUsage(out);
    return ok();
  }
  const initFlags f = TRY(std::move(parsed));

  const std::string home = TRY(resolveTessaruneRoot(""));
  std::string projectRoot;
  // In a dry run projectRoot stays empty, which keeps it out of both report forms. Otherwise the
  // directory is ensured before the plan is built, and nothing here takes it back when a later
  // step fails.
  if (!f.dryRun) {
    auto made = spec::EnsureDefaultProjectRoot(home);
    if (!made) return fail(wrap("tessarune init", made.error()));
    projectRoot = *made;
  }
  // TESSARUNE_CONFIG_ROOT names the root a server reads; init writes where it is told, or to the
  // default root.
  std::string root(text::trim_space(f.configRoot));
  // A path of blanks counts as none: "  " trims to "", and with a home of /srv/t the root becomes
  // /srv/t/configs.
  if (root.empty()) root = path::join(home, "configs");
  auto configRoot = fs::absolute(root);
  if (!configRoot) {
    return fail(wrapf(configRoot.error(), "tessarune init: resolve config root {}", text::quote(root)));
  }
  const std::string workDir = TRY(commandProjectRoot());

  // The plan is built and applied through this one service, so its home and secret store have to
  // be in place before BuildPlan runs.
  auto svc = TRY(spec::NewServiceAt(*configRoot, workDir, {spec::WithHome(home)}));
  svc->SetSecretStore(spec::NewKeyringStore());
  initcfg::Plan plan = TRY(initcfg::BuildPlan(*svc, f.model, f.provider, f.baseURL, f.noTools, f.force));
  // A failed Apply returns here, before the report, so no file is announced as created after a
  // failure.
  if (!f.dryRun) TRY(plan.Apply(*svc));

  reportInit(plan, *configRoot, projectRoot, f.dryRun, f.json, out);
  return ok();
}

void reportInit(const initcfg::Plan& plan, std::string_view configRoot, std::string_view projectRoot,
                bool dryRun, bool json, std::ostream& out) {
  if (json) {
    reportJSON(plan, projectRoot, dryRun, out);
  } else {
    reportText(plan, configRoot, projectRoot, dryRun, out);
  }
}

// The file list is fixed text, not drawn from a plan, so a change in what BuildPlan writes has to
// be carried over by hand.
void printInitUsage(std::ostream& out) {
  out << "usage: tessarune init [--config-root <path>] [--model <provider>/<model>] [--provider <id>]\n"
         "                [--base-url <url>] [--no-tools]\n"
         "                [--force] [--dry-run] [--json]\n"
         "\n"
         "Creates a runnable configuration in the config root: <tessarune-root>/configs\n"
         "by default, which is the one the server reads. Only the files that are\n"
         "actually missing are written; files that already exist are inherited,\n"
         "never replaced.\n"
         "\n"
         "Written: agents/main.md, agents/task.md, agents/agent-expert.md,\n"
         "        agents/skill-expert.md, llm/<provider>.yaml, server/config.yaml,\n"
         "        tools/{filesystem,http,kb,web_search,wikipedia,config}.yaml,\n"
         "        mcps/{fetch,time,deepwiki}.yaml,\n"
         "        skills/tessarune-config-{map,edit,templates,validate}/SKILL.md,\n"
         "        skills/tessarune-agent-authoring/SKILL.md.\n"
         "--no-tools leaves tools/ unwritten; every other partition is always written.\n"
         "\n"
         "The api key is not written to the configuration: the provider's name says\n"
         "where it comes from — LLM_<PROVIDER>_API_KEY, or the keyring entry\n"
         "llm:<provider>. Store one with: tessarune secret set llm <provider>\n";
}

}  // namespace tessarune::cmd
