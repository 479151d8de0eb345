// The skill backend over a file backend.
#include <algorithm>
#include <functional>
#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "framework/skill.h"
#include "yaml/yaml.h"

namespace tessarune::framework {

void yaml_keys(yaml::Fields<SkillFrontMatter>& f) {
  f("name", &SkillFrontMatter::name)("description", &SkillFrontMatter::description)(
      "context", &SkillFrontMatter::context)("agent", &SkillFrontMatter::agent)("model",
                                                                                &SkillFrontMatter::model);
}

namespace {

// Read SKILL.md whole: the backend's own default stops at 2000 lines.
constexpr int kReadAllLines = 1'000'000;

// The first line of s and the rest after its line feed.
std::pair<std::string_view, std::string_view> first_line(std::string_view s) {
  const size_t nl = s.find('\n');
  // Without a line feed s is the last line, and the empty rest ends the caller's loop.
  if (nl == std::string_view::npos) return {s, {}};
  return {s.substr(0, nl), s.substr(nl + 1)};
}

bool is_fence(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return text::trim_space(line) == "---";
}

// The front matter and the body of a SKILL.md; nullopt when it has no front matter.
std::optional<std::pair<std::string, std::string>> split_front_matter(std::string_view content) {
  // In blank content the search gives npos, which min turns into the full size: everything is
  // removed, and the empty first line is then no fence.
  content.remove_prefix(std::min(content.size(), content.find_first_not_of(" \t\r\n")));
  auto [opening, rest] = first_line(content);
  if (!is_fence(opening)) return std::nullopt;
  std::string front;
  // Collects lines up to the closing fence. "---\nname: a\n---\nDo it\n" gives the front matter
  // "name: a\n" and the body "Do it". A closing fence at the very end, without a line feed, still
  // counts and leaves an empty body; front matter that is not closed falls through to nullopt.
  while (!rest.empty()) {
    auto [line, after] = first_line(rest);
    if (is_fence(line)) return std::pair{front, std::string(text::trim_space(after))};
    front.append(line).push_back('\n');
    rest = after;
  }
  return std::nullopt;
}

// Keeps no cache: list and get both go through scan, which reads the folders again on each call,
// so an edited SKILL.md shows up at the next one.
class FsSkillBackend final : public SkillBackend {
 public:
  FsSkillBackend(std::shared_ptr<const FsBackend> fs, std::string base)
      : fs_(std::move(fs)), base_(std::move(base)) {}

  Result<std::vector<SkillFrontMatter>> list(const Context& ctx) override {
    std::vector<SkillFrontMatter> out;
    TRY(scan(ctx, [&](Skill& s) {
      out.push_back(std::move(s.front));
      // False keeps scan going to the last folder.
      return false;
    }));
    return out;
  }

  Result<Skill> get(const Context& ctx, std::string_view name) override {
    std::optional<Skill> found;
    TRY(scan(ctx, [&](Skill& s) {
      // When two folders use the same name, the first one listed wins here, though list returns
      // both.
      if (s.front.name == name) found = std::move(s);
      return found.has_value();
    }));
    if (!found) return failf("skill {} not found", text::quote(name));
    return std::move(*found);
  }

 private:
  // Hands each readable skill, in listing order, to visit until it returns true.
  Result<void> scan(const Context& ctx, const std::function<bool(Skill&)>& visit) const {
    auto entries = fs_->ls_info(ctx, {.path = base_});
    if (!entries) return fail(wrapf(entries.error(), "list the skills in {}", base_));
    for (const FileInfo& e : *entries) {
      if (!e.is_dir || e.path.starts_with(kNotice)) continue;
      // Brings the entry to one form: trailing slashes go, except that a lone "/" stays, and a
      // relative path is placed under base_. With base "/skills", the entry "a/" becomes
      // "/skills/a".
      std::string folder = e.path;
      while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
      if (!folder.starts_with('/')) folder = path::join(base_, folder);
      std::optional<Skill> skill = read(ctx, folder);
      // read gives nullopt for a failed read of whatever cause, so a cancelled one looks like a
      // folder without a skill. Without this check a listing cut short would pass for a complete
      // one, and get would report a skill as not found.
      if (ctx.done()) return fail(context_error(ctx));
      if (skill && visit(*skill)) return ok();
    }
    return ok();
  }

  // Folds each failure into nullopt, so one broken folder does not hide the skills beside it.
  std::optional<Skill> read(const Context& ctx, const std::string& folder) const {
    auto file = fs_->read(
        ctx, {.file_path = path::join(folder, "SKILL.md"), .first_line = 1, .limit = kReadAllLines});
    if (!file) return std::nullopt;
    auto parts = split_front_matter(file->content);
    if (!parts) return std::nullopt;
    Skill s{.text = std::move(parts->second), .folder = folder};
    // The name is looked at only after decoding succeeded; a skill without one could not be asked
    // for through get.
    if (!yaml::decode_strict(parts->first, s.front) || s.front.name.empty()) return std::nullopt;
    return s;
  }

  std::shared_ptr<const FsBackend> fs_;
  std::string base_;
};

}  // namespace

Result<std::shared_ptr<SkillBackend>> new_fs_skill_backend(std::shared_ptr<const FsBackend> fs,
                                                           std::string base_dir) {
  if (!fs) return failf("skill backend: no file backend");
  // Trimmed for this test only; the directory is stored as given.
  if (text::trim_space(base_dir).empty()) return failf("skill backend: no skills directory");
  return std::shared_ptr<SkillBackend>(std::make_shared<FsSkillBackend>(std::move(fs), std::move(base_dir)));
}

}  // namespace tessarune::framework
