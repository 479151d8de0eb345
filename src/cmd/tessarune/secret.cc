/*
 * Stores, prints, lists and deletes keys through a secret store handed in by the caller. The entry
 * function parses the flags, takes the first remaining word as the action and passes the words
 * after it to one handler. Setting, getting and removing a single entry work from the group and
 * name alone; listing and removing a whole group first load the configuration, because it says
 * which entities exist. Results go to the output stream, while failures travel back as errors for
 * the caller to report.
 */
#include "cmd/tessarune/secret.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cmd/tessarune/roots.h"
#include "spec/secret_groups.h"

namespace tessarune::cmd {
namespace {

using Args = std::span<const std::string>;
using Store = std::shared_ptr<spec::SecretStore>;

// Holds both the current and the previous name of each root flag; newerOr picks between them at
// the point of use, so listing and group removal must pass each pair in the same order.
struct secretFlags {
  std::string configRoot, configDir, defaultProjectRoot, projectRoot;
  bool json = false;
};

// The newer flag when it is not blank, else the older one; both trimmed.
std::string newerOr(std::string_view newer, std::string_view older) {
  const std::string_view n = text::trim_space(newer);
  return std::string(n.empty() ? text::trim_space(older) : n);
}

// The flag set is given the addresses of f's fields, so the parse has to run before f is returned.
// Afterwards the caller uses the set for its remaining arguments, not to parse again.
Result<secretFlags> parseSecretFlags(cli::FlagSet& set, Args args) {
  secretFlags f;
  set.string_var(&f.configRoot, "config-root", "",
                 "the config root to read (default: <tessarune-root>/configs)");
  set.string_var(&f.configDir, "config-dir", "", "deprecated: the previous name of --config-root");
  set.string_var(&f.defaultProjectRoot, "default-project-root", "",
                 "the project root (default: the current directory)");
  set.string_var(&f.projectRoot, "project-root", "",
                 "deprecated: the previous name of --default-project-root");
  set.bool_var(&f.json, "json", false, "machine-readable output");
  TRY(set.parse(args));
  return f;
}

// A checked group and name, from which both places a key can live are derived. By the usage text,
// llm with the name demo gives the variable LLM_DEMO_API_KEY and the keyring entry llm:demo. The
// group is borrowed from the lookup, not owned.
struct secretTargetArgs {
  const spec::SecretGroup* group;
  std::string name;
  std::string envVar() const { return group->EnvVar(name); }
  std::string user() const { return group->User(name); }
};

Result<secretTargetArgs> secretTarget(Args args) {
  if (args.size() < 2) {
    return failf("tessarune secret: a group and a name are required (llm or mcp, then the entity)");
  }
  const std::string group(text::trim_space(args[0]));
  const spec::SecretGroup* g = spec::FindSecretGroup(group);
  if (g == nullptr)
    return failf("tessarune secret: the group must be llm or mcp, not {}", text::quote(group));
  std::string name(text::trim_space(args[1]));
  // The name becomes part of a variable name and of a keyring entry, so it must pass the group's
  // own check before either is built.
  if (!g->ValidName(name)) {
    return failf("tessarune secret: {} is not a usable name for the {} group", text::quote(name), g->ID);
  }
  return secretTargetArgs{g, std::move(name)};
}

// The whole input, trimmed; no prompt, so a terminal user ends it with the end-of-file key.
Result<std::string> readSecretValue(int in) {
  auto all = fs::read_all(in, "standard input");
  if (!all) return fail(wrap("tessarune secret set: read the value", all.error()));
  // Trimming drops the line break that a piped echo adds: "abc\n" is stored as "abc". Line breaks
  // inside the value stay.
  std::string value(text::trim_space(*all));
  if (value.empty()) return failf("tessarune secret set: the value is empty");
  return value;
}

Result<spec::Config> loadSecretConfig(std::string_view configRoot, std::string_view projectRoot) {
  std::string project(text::trim_space(projectRoot));
  // A blank project root falls back to the working directory, which is looked up just in that
  // case; an unreadable working directory does no harm when the flag is given.
  if (project.empty()) {
    auto wd = commandProjectRoot();
    if (!wd) return fail(wrap("tessarune secret", wd.error()));
    project = *wd;
  }
  auto svc = TRY(newConfigService(configRoot, project));
  auto cfg = svc->loadOnly({});
  if (!cfg) return fail(wrap("tessarune secret: read the configuration", cfg.error()));
  return cfg;
}

// --- Actions ---------------------------------------------------------------------------------------

Result<void> secretSet(Args args, int in, std::ostream& out, const Store& store) {
  // The target is checked before the input is read, so a mistyped group fails at once instead of
  // waiting for the user to finish typing a key.
  const secretTargetArgs t = TRY(secretTarget(args));
  const std::string value = TRY(readSecretValue(in));
  if (auto set = store->Set(t.user(), value); !set) {
    return fail(wrap("tessarune secret set: the keyring refused the value", set.error()));
  }
  // Storing a key does not mean it is used: a set environment variable wins. The status is
  // therefore asked for after the write and reported with it.
  const spec::SecretStatus st = spec::StatusFor(store, t.envVar());
  out << "stored " << t.user() << '\n' << "in force: " << st.Effective << '\n';
  if (st.Shadowed)
    out << "the environment variable " << st.EnvName << " wins; the stored key is not in effect\n";
  return ok();
}

Result<void> secretGet(Args args, std::ostream& out, const Store& store) {
  const secretTargetArgs t = TRY(secretTarget(args));
  auto r = spec::ResolveSecretFrom(store, t.envVar());
  if (!r) return fail(wrap("tessarune secret get", r.error()));
  // A lookup that worked but found nothing is kept apart from one that failed above; this message
  // names both places that were searched.
  if (!r->found) {
    return failf(
        "tessarune secret get: there is no key for {}: neither {} nor the keyring entry {} holds one", t.name,
        t.envVar(), t.user());
  }
  out << r->value << '\n';
  return ok();
}

struct secretItem {
  std::string name;
  spec::SecretStatus status;
};

// Shared by the JSON and the text listing, so both show the same entities in the same order. It
// gathers a status for each name, and the writers print no key values.
std::vector<secretItem> secretItems(const std::vector<std::string>& names, const spec::SecretGroup& g,
                                    const Store& store) {
  std::vector<secretItem> items;
  for (const std::string& n : names) items.push_back({n, spec::StatusFor(store, g.EnvVar(n))});
  return items;
}

void writeSecretJSON(const spec::Config& cfg, const Store& store, std::ostream& out) {
  json::Ordered groups = json::Ordered::array();
  for (const spec::SecretGroup& g : spec::SecretGroups()) {
    // The array is made before the entities are known, so a group without entities still appears,
    // with an empty items list.
    json::Ordered items = json::Ordered::array();
    for (const secretItem& it : secretItems(g.Entities(cfg), g, store)) {
      items.push_back({{"name", it.name},
                       {"stored", it.status.Stored},
                       {"effective", it.status.Effective},
                       {"shadowed", it.status.Shadowed},
                       {"envVar", it.status.EnvName}});
    }
    groups.push_back({{"id", g.ID}, {"label", g.Label}, {"items", std::move(items)}});
  }
  json::Ordered doc = json::Ordered::object();
  doc["groups"] = std::move(groups);
  out << json::encode(doc, {.indent = 2}) << '\n';
}

void writeSecretText(const spec::Config& cfg, const Store& store, std::ostream& out) {
  for (const spec::SecretGroup& g : spec::SecretGroups()) {
    out << g.Label << '\n';
    const std::vector<secretItem> items = secretItems(g.Entities(cfg), g, store);
    if (items.empty()) out << "  (none)\n";
    for (const secretItem& it : items) {
      // The widths are minimums: "demo" is padded with 16 spaces to fill 20 columns, while a
      // longer name is printed whole and pushes the rest to the right.
      out << fmt::format("  {:<20} {:<8} in force: {}\n", it.name, it.status.Stored ? "stored" : "not set",
                         it.status.Effective);
      if (it.status.Shadowed) {
        // The empty first argument fills the name column with 20 spaces, which puts the note under
        // the state column of the line above.
        out << fmt::format("  {:<20} the environment variable {} wins; the stored key is not in effect\n", "",
                           it.status.EnvName);
      }
    }
  }
}

Result<void> secretList(const secretFlags& f, std::ostream& out, const Store& store) {
  const spec::Config cfg =
      TRY(loadSecretConfig(newerOr(f.configRoot, f.configDir), newerOr(f.defaultProjectRoot, f.projectRoot)));
  if (f.json) {
    writeSecretJSON(cfg, store, out);
  } else {
    writeSecretText(cfg, store, out);
  }
  return ok();
}

// Deletes one entry; false when the keyring held none.
Result<bool> deleteEntry(const Store& store, const std::string& user) {
  auto gone = store->Delete(user);
  if (gone) return true;
  // A missing entry is an answer, not a failure; without this case, removing a group would stop at
  // the first declared entity that has no stored key.
  if (is(gone.error(), spec::ErrSecretNotFound)) return false;
  return fail(wrap("tessarune secret remove: the keyring refused the deletion", gone.error()));
}

// With a name it deletes that one entry and does not load the configuration, so it also works for
// an entity that is no longer declared. Without a name it walks the declared entities of the
// group.
Result<void> secretRemove(Args args, const secretFlags& f, std::ostream& out, const Store& store) {
  if (args.empty()) return failf("tessarune secret remove: a group is required (llm or mcp)");
  const std::string group(text::trim_space(args[0]));
  const spec::SecretGroup* g = spec::FindSecretGroup(group);
  if (g == nullptr) {
    return failf("tessarune secret remove: the group must be llm or mcp, not {}", text::quote(group));
  }
  if (args.size() >= 2) {
    const std::string name(text::trim_space(args[1]));
    if (!g->ValidName(name)) {
      return failf("tessarune secret remove: {} is not a usable name for the {} group", text::quote(name),
                   g->ID);
    }
    const std::string user = g->User(name);
    // The deletion runs before anything is written, so a refusal by the keyring returns its error
    // and leaves no half-finished line.
    out << (TRY(deleteEntry(store, user)) ? "removed " : "there was no ") << user << '\n';
    return ok();
  }
  // Only the entities the configuration declares; other entries of the group stay.
  const spec::Config cfg =
      TRY(loadSecretConfig(newerOr(f.configRoot, f.configDir), newerOr(f.defaultProjectRoot, f.projectRoot)));
  int removed = 0;
  for (const std::string& name : g->Entities(cfg)) {
    // Entities without a stored key are not counted: three declared, one of them without an entry,
    // reports 2. A keyring failure returns at once; entries already deleted stay deleted and no
    // total is printed.
    if (TRY(deleteEntry(store, g->User(name)))) ++removed;
  }
  out << "removed " << removed << ' ' << g->ID << " secret(s)\n";
  return ok();
}

}  // namespace

Result<void> secretCmdWith(Args args, int in, std::ostream& out, std::ostream&, Store store) {
  cli::FlagSet set("secret");
  auto parsed = parseSecretFlags(set, args);
  // Help arrives as an error from the parser. It is caught before the TRY below, which would
  // otherwise turn a help request into a failed command.
  if (!parsed && is(parsed.error(), cli::ErrHelp)) {
    printSecretUsage(out);
    return ok();
  }
  const secretFlags f = TRY(std::move(parsed));
  // This refers to the flag set's own list, and the span below points into the same strings, so
  // the set must live until the handler returns.
  const std::vector<std::string>& rest = set.args();
  if (rest.empty()) {
    printSecretUsage(out);
    return failf("tessarune secret: an action is required");
  }
  const std::string& action = rest[0];
  // The empty case has returned by now, so dropping the first element is valid. `remove llm demo`
  // leaves "llm" and "demo"; a bare `list` leaves an empty span.
  const Args more = Args(rest).subspan(1);
  if (action == "set") return secretSet(more, in, out, store);
  if (action == "get") return secretGet(more, out, store);
  if (action == "list") return secretList(f, out, store);
  if (action == "remove") return secretRemove(more, f, out, store);
  return failf("tessarune secret: unknown action {}; it is set, get, list or remove", text::quote(action));
}

void printSecretUsage(std::ostream& out) {
  out << "usage: tessarune secret set <llm|mcp> <name>     # the value is read from stdin\n"
         "       tessarune secret get <llm|mcp> <name>     # the value is written to stdout\n"
         "       tessarune secret list\n"
         "       tessarune secret remove <llm|mcp> <name>  # one entry\n"
         "       tessarune secret remove <llm|mcp>         # the whole group\n"
         "\n"
         "Flags: --config-root <path> --default-project-root <path> --json\n"
         "       (--config-dir and --project-root are the previous names and still work)\n"
         "\n"
         "The name says where the key comes from: llm/<name> is LLM_<NAME>_API_KEY\n"
         "and the keyring entry llm:<name>; mcp/<name> is MCP_<NAME>_TOKEN and\n"
         "the keyring entry mcp:<name>. The environment wins over the keyring.\n"
         "\n"
         "`get` prints a secret — do not run it on a shared terminal.\n";
}

}  // namespace tessarune::cmd
