// Planning the starter tree: the model choice, then the sections copied from the embedded tree.
#include "base/text.h"
#include "initcfg/initcfg.h"
#include "spec/parsers.h"
#include "templates/templates.h"

namespace tessarune::initcfg {
namespace {

// Settles which model the starter tree uses, then gathers the files that would be written, leaving
// the writing to Plan::Apply. BuildPlan reads the current tree, lets chooseModel pick the model,
// and from that choice renders the agent templates and decides whether a provider file is needed.
// Each candidate file passes through Plan::add, which sorts it into Files or Skipped. That test
// rests on force_ and existing_, so both must be set before the first section is copied. An error
// at any step returns no plan at all.
constexpr std::string_view kDefaultProvider = "deepseek";
constexpr std::string_view kGenericTemplate = "llm/_generic.yaml";

// The embedded provider template of provider: its own, else the generic one.
Result<std::string> templateFor(std::string_view provider) {
  const std::string own = fmt::format("llm/{}.yaml", provider);
  if (templates::Has(own)) return own;
  if (templates::Has(kGenericTemplate)) return std::string(kGenericTemplate);
  return failf("init: no provider template for {}", text::quote(provider));
}

Result<std::string> renderOne(std::string_view path, std::string_view text, const templates::Values& values) {
  auto out = templates::Render(text, values);
  if (!out) return fail(wrapf(out.error(), "init: template {}", path));
  return out;
}

Result<std::string> renderTemplate(std::string_view path, const templates::Values& values) {
  const std::string text = TRY(templates::File(path));
  return renderOne(path, text, values);
}

// The model decision.
struct choice {
  std::string ref;  // "<provider>/<model>"
  std::string provider;
  std::string modelID;
  std::string templatePath;
  bool writeProvider = false;  // a provider file must be written
  // Like templatePath, set only by fillTemplate, so it stays empty when a declared model is
  // reused.
  std::string keyVar;

  // Needs provider to be set. A modelID already chosen is kept; otherwise the template's default
  // is taken, which may be empty, so chooseModel checks it afterwards.
  Result<void> fillTemplate() {
    templatePath = TRY(templateFor(provider));
    auto text = templates::File(templatePath);
    if (!text) return fail(wrapf(text.error(), "init: read template {}", templatePath));
    if (modelID.empty()) modelID = templates::Default(*text, "model");
    keyVar = spec::LLMEnvName(provider);
    return ok();
  }
};

// Every declared chat model, ascending.
std::vector<std::string> usableModels(const spec::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& [ref, model] : cfg.Models) {
    if (!model.IsEmbedding()) out.push_back(ref);
  }
  return out;
}

// An explicit model comes first, then the first declared chat model, then the default model of the
// provider's template. Only a choice that is not yet declared sets writeProvider.
Result<choice> chooseModel(const spec::Config& cfg, std::string_view model, std::string_view provider) {
  choice c;
  if (!model.empty()) {
    auto ref = spec::ParseRef(model);
    if (!ref) return fail(wrapf(ref.error(), "init: invalid --model {}", text::quote(model)));
    // Beside an explicit model the provider is just a cross-check: model "a/x" with provider "b"
    // is refused, with provider "a" it passes.
    if (!provider.empty() && provider != ref->ProviderID) {
      return failf("init: --model {} and --provider {} disagree; give one or the other", text::quote(model),
                   text::quote(provider));
    }
    c.provider = ref->ProviderID;
    c.modelID = ref->ModelID;
    c.ref = ref->String();
    // A declared model already has its provider file, so the choice returns without a template or
    // key variable.
    if (cfg.Models.contains(c.ref)) return c;
    c.writeProvider = true;
    TRY(c.fillTemplate());
    return c;
  }
  if (const std::vector<std::string> usable = usableModels(cfg); !usable.empty()) {
    auto ref = spec::ParseRef(usable.front());
    if (!ref) return fail(wrapf(ref.error(), "init: parse model reference {}", text::quote(usable.front())));
    c.provider = ref->ProviderID;
    c.modelID = ref->ModelID;
    c.ref = ref->String();
    return c;
  }
  c.provider = provider.empty() ? std::string(kDefaultProvider) : std::string(provider);
  c.writeProvider = true;
  TRY(c.fillTemplate());  // the template's default model
  if (c.modelID.empty()) {
    return failf("init: --model is required for provider {}: it has no built-in default model",
                 text::quote(c.provider));
  }
  c.ref = c.provider + "/" + c.modelID;
  return c;
}

}  // namespace

// Under force an existing path goes into Files and will be overwritten; otherwise it is only
// recorded as skipped.
void Plan::add(std::string rel, std::string content) {
  if (!existing_.contains(rel) || force_) {
    Files.push_back(spec::File{std::move(rel), std::move(content)});
  } else {
    Skipped.push_back(std::move(rel));
  }
}

Result<Plan> BuildPlan(const spec::Service& svc, std::string_view model, std::string_view provider,
                       std::string_view baseURL, bool noTools, bool force) {
  Plan plan;
  plan.Dir = svc.Root();
  plan.force_ = force;

  // The unchecked load lets a tree that fails validation still be planned; the full load further
  // down only adds a note.
  auto cfg = svc.LoadUnchecked();
  if (!cfg) return fail(wrap("init: read the configuration", cfg.error()));
  // A reference into what cfg holds, so cfg must stay in scope for as long as tree is read.
  const spec::Config& tree = **cfg;
  auto manifest = svc.Manifest(&tree);
  if (!manifest) return fail(wrap("init: read the configuration tree", manifest.error()));
  for (const spec::ManifestItem& item : manifest->Items) plan.existing_.insert(item.Path);
  const bool hasMain = tree.Agents.contains("main");
  if (auto full = svc.Load(); !full && hasMain) {
    plan.Notes.push_back(fmt::format(
        "the current configuration does not load ({}); the files below are the ones that are clearly missing",
        full.error()));
  }

  const choice c = TRY(chooseModel(tree, model, provider));
  plan.Model = c.ref;
  const auto& offered = manifest->Templates;
  if (hasMain) {
    plan.Notes.push_back(fmt::format("agent {} is already declared; it is kept as is", text::quote("main")));
  } else {
    // Agents name the model by its full reference, "<provider>/<model>", while the provider
    // template below gets the bare model ID.
    TRY(plan.copySection(offered, "agents", {{"model", c.ref}}));
  }
  TRY(plan.copySection(offered, "skills", {}));
  if (c.writeProvider) {
    // Refused even under force. Skipping the file would leave the chosen model undeclared, and
    // replacing it would drop whatever else it declares.
    if (svc.Has("llm", c.provider + ".yaml")) {
      return failf(
          "init: llm/{}.yaml already exists and does not declare {}; writing it here would replace it "
          "wholesale "
          "— pick a model that file already declares, or rename that file",
          c.provider, c.modelID);
    }
    plan.add("llm/" + c.provider + ".yaml",
             TRY(renderTemplate(c.templatePath, {{"model", c.modelID}, {"base_url", std::string(baseURL)}})));
    // The hints are set only along with a provider file; a reused model leaves both empty.
    plan.EnvHint = c.keyVar;
    plan.SecretHint = spec::LLMSecretUser(c.provider);
  } else {
    plan.Notes.push_back(fmt::format("model {} is already declared; it is reused as is", text::quote(c.ref)));
  }
  if (noTools) {
    plan.Notes.push_back("tools/ was skipped (--no-tools leaves the tool configurations unwritten)");
  } else {
    TRY(plan.copySection(offered, "tools", {}));
  }
  TRY(plan.copySection(offered, "mcps", {}));
  TRY(plan.copySection(offered, "server", {}));
  plan.Notes.push_back(
      "server/ is not hot-reloaded — it configures the process, so it takes effect on the next start");
  return plan;
}

// The map is ordered, so the paths of a section lie next to each other: the loop starts at the
// first key not below the prefix and stops at the first without it. The slash in the prefix keeps
// "skills/" from matching a path such as "skillset/a".
Result<void> Plan::copySection(const std::map<std::string, std::string>& offered, std::string_view section,
                               const templates::Values& values) {
  const std::string prefix = std::string(section) + "/";
  bool any = false;
  for (auto it = offered.lower_bound(prefix); it != offered.end() && it->first.starts_with(prefix); ++it) {
    // Set before add, so a section whose files were all skipped still counts as found; only one
    // with no template at all is an error.
    any = true;
    add(it->first, TRY(renderOne(it->first, it->second, values)));
  }
  if (!any) return failf("init: the manifest ships no template for {}/", section);
  return ok();
}

}  // namespace tessarune::initcfg
