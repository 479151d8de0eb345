// The manifest: the sections, the files with their revisions, the templates, the declared models.
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/path.h"
#include "spec/service.h"

namespace tessarune::spec {
namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

// Does not follow links, so a symlink to a directory gives false, and so does a path that lstat
// cannot read.
bool lstat_dir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows links, unlike lstat_dir. exists is written on each call and is false for a dangling link
// as well as for a missing path.
bool stat_dir(const std::string& p, bool& exists) {
  struct stat st {};
  exists = ::stat(p.c_str(), &st) == 0;
  return exists && S_ISDIR(st.st_mode);
}

// The skill folders that hold a SKILL.md, as "<folder>/SKILL.md".
std::vector<std::string> listNested(const std::string& dir, const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& name : entries) {
    // A symlinked skill folder is skipped along with the dot names, because lstat sees the link
    // and not the directory behind it.
    if (name.starts_with('.') || !lstat_dir(path::join(dir, name))) continue;
    const std::string file = path::join(name, kSkillFile);
    bool exists = false;
    // SKILL.md itself may be a link, since stat follows it. A dangling link and a directory of
    // that name are both left out.
    if (!stat_dir(path::join(dir, file), exists) && exists) out.push_back(file);
  }
  return out;
}

// Starts from the category's own flags. The skills checks run last, so their note replaces the
// hot-reload one where both apply.
ManifestCategory categoryOf(const Category& c, const Service& svc) {
  ManifestCategory out{c.Dir, c.Editable, c.Hot(), {}};
  if (!c.Editable) out.Note = "not hot-reloaded; changes apply on restart";
  if (c.Dir == "skills") {
    if (const std::string elsewhere = svc.skillsElsewhere(); !elsewhere.empty()) {
      // The category's own flag is overridden: a file written under this root would not be read by
      // this process.
      out.Editable = false;
      out.Note = "this process reads skills from " + elsewhere + "; files under this root's " + "skills" +
                 "/ are not loaded";
    } else if (svc.SkillsDir().empty()) {
      out.Note = "no skills directory is loaded yet; a skill written here is read on the next start";
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Config::ModelRefs() const {
  std::vector<std::string> out;
  for (const auto& [ref, model] : Models) out.push_back(ref);
  return out;
}

// A model without levels gets no key at all, so a reader must take a missing ref to mean that it
// has none.
std::map<std::string, std::vector<std::string>> Config::ReasoningLevels() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [ref, model] : Models) {
    if (model.Reasoning.empty()) continue;
    std::vector<std::string>& levels = out[ref];
    for (const auto& [level, fields] : model.Reasoning) levels.push_back(level);
  }
  return out;
}

Result<std::vector<std::string>> Service::ListFiles(const Category& section) const {
  if (root_.empty()) return std::vector<std::string>{};
  const std::string dir = path::join(root_, section.Dir);
  auto entries = fs::list_dir(dir);
  // A directory that is not there counts as an empty section. This has to be tested before the
  // general failure below, or a tree lacking one section would make Manifest fail as a whole.
  if (!entries && fs::is_not_exist(entries.error())) return std::vector<std::string>{};
  if (!entries) return fail(entries.error());
  std::vector<std::string> out;
  if (section.Nested) {
    out = listNested(dir, *entries);
  } else {
    for (const std::string& name : *entries) {
      // With Ext ".yaml", "a.yaml" is kept and a directory named "b.yaml" is dropped. A link with
      // a matching name is kept whatever it points to, as lstat_dir does not follow it.
      if (name.ends_with(section.Ext) && !lstat_dir(path::join(dir, name))) out.push_back(name);
    }
  }
  std::ranges::sort(out);
  return out;
}

// The name must have the form ListFiles gives, so a nested section needs "<folder>/SKILL.md" and
// not the folder alone. An unknown section and a failed listing both answer false.
bool Service::Has(std::string_view section, std::string_view name) const {
  const auto c = CategoryByDir(section);
  if (!c) return false;
  auto files = ListFiles(*c);
  return files && std::ranges::find(*files, name) != files->end();
}

Result<spec::Manifest> Service::Manifest(const Config* live) const {
  spec::Manifest m;
  // Without a live configuration the files and templates are still listed; only the model refs and
  // levels stay empty.
  if (live != nullptr) {
    m.ModelRefs = live->ModelRefs();
    m.ReasoningLevels = live->ReasoningLevels();
  }
  m.ConfigVersion = Fingerprint();
  for (const Category& c : Categories()) {
    m.Categories.push_back(categoryOf(c, *this));
    // Skeleton is given the model refs, so they must be filled in before this loop. Skeletons are
    // keyed by directory in the same map as the templates, where a later text with an equal key
    // replaces the earlier one.
    m.Templates[c.Dir] = Skeleton(c.Dir, m.ModelRefs);
    for (auto& [p, text] : Templates(c.Dir)) m.Templates[p] = std::move(text);
    for (const std::string& name : TRY(ListFiles(c))) {
      ManifestItem item{c.Dir + "/" + name, true, c.Hot(), {}};
      // A file that cannot be read keeps its item with an empty Revision, which to_json then
      // leaves out. A section that cannot be listed, by contrast, ends the whole call with its
      // error.
      if (auto read = ReadFile(item.Path)) item.Revision = read->Revision;
      m.Items.push_back(std::move(item));
    }
  }
  return m;
}

void to_json(json::Ordered& j, const ManifestCategory& v) {
  j = json::Ordered{{"id", v.ID}, {"editable", v.Editable}, {"hot", v.Hot}};
  if (!v.Note.empty()) j["note"] = v.Note;
}

void to_json(json::Ordered& j, const ManifestItem& v) {
  j = json::Ordered{{"path", v.Path}, {"exists", v.Exists}, {"hot", v.Hot}};
  if (!v.Revision.empty()) j["revision"] = v.Revision;
}

void to_json(json::Ordered& j, const spec::Manifest& v) {
  j = json::Ordered::object();
  // Each list and map is set before its loop, so its key is present even when the loop adds
  // nothing.
  j["categories"] = json::Ordered::array();
  for (const ManifestCategory& c : v.Categories) j["categories"].push_back(c);
  j["items"] = json::Ordered::array();
  for (const ManifestItem& i : v.Items) j["items"].push_back(i);
  j["templates"] = json::Ordered::object();
  for (const auto& [p, text] : v.Templates) j["templates"][p] = text;
  j["modelRefs"] = v.ModelRefs;
  j["reasoningLevels"] = json::Ordered::object();
  for (const auto& [ref, levels] : v.ReasoningLevels) j["reasoningLevels"][ref] = levels;
  j["configVersion"] = v.ConfigVersion;
}

}  // namespace tessarune::spec
