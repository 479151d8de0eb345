/*
 * Turns one file backend into six tools that answer in plain text. A from_json overload fills each
 * tool's argument struct, and a lambda hands those arguments to a single backend method. Listings
 * then pass through paths_of, file text through numbered and grep matches through matches_of,
 * while write and edit answer with a short confirmation. A backend error leaves the lambda through
 * TRY, before any text is made. The lambdas hold no state but their shared pointer to the backend.
 */
#include "framework/file_tools.h"

#include <algorithm>
#include <tuple>

#include "base/text.h"
#include "framework/typed_tool.h"

namespace tessarune::framework {

namespace {

struct LsArgs {
  std::string path;
};
struct ReadArgs {
  std::string file_path;
  int offset = 0;
  int limit = 0;
};
struct WriteArgs {
  std::string file_path, content;
};
struct EditArgs {
  std::string file_path, old_string, new_string;
  bool replace_all = false;
};
struct GlobArgs {
  std::string pattern, path;
};
struct GrepArgs {
  std::string pattern, path, glob, type;
  bool case_insensitive = false, multiline = false;
  int after = 0, before = 0;
};

// value() falls back to the default only when the key is absent; a key present with the wrong
// kind, null included, makes the JSON library throw.
void from_json(const nlohmann::json& j, LsArgs& a) {
  a.path = j.value("path", "");
}
void from_json(const nlohmann::json& j, ReadArgs& a) {
  j.at("file_path").get_to(a.file_path);
  a.offset = j.value("offset", 0);
  a.limit = j.value("limit", 0);
}
void from_json(const nlohmann::json& j, WriteArgs& a) {
  j.at("file_path").get_to(a.file_path);
  j.at("content").get_to(a.content);
}
// All three strings must be present, but an empty one passes through here unchanged.
void from_json(const nlohmann::json& j, EditArgs& a) {
  j.at("file_path").get_to(a.file_path);
  j.at("old_string").get_to(a.old_string);
  j.at("new_string").get_to(a.new_string);
  a.replace_all = j.value("replace_all", false);
}
void from_json(const nlohmann::json& j, GlobArgs& a) {
  j.at("pattern").get_to(a.pattern);
  a.path = j.value("path", "");
}
void from_json(const nlohmann::json& j, GrepArgs& a) {
  j.at("pattern").get_to(a.pattern);
  a.path = j.value("path", "");
  a.glob = j.value("glob", "");
  a.type = j.value("type", "");
  a.case_insensitive = j.value("case_insensitive", false);
  a.multiline = j.value("multiline", false);
  a.after = j.value("after", 0);
  a.before = j.value("before", 0);
}

// Only path is read, so a notice entry becomes a line like any other, and the "/" after a
// directory must already be in the path the backend gives.
std::string paths_of(const std::vector<FileInfo>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const FileInfo& e : entries) lines.push_back(e.path);
  return text::join(lines, "\n");
}

// Each line numbered from first, the number right-aligned in 6 columns and a tab before the line; a
// notice the backend put last is left as it is.
std::string numbered(std::string_view content, int first) {
  // An empty read shows no line number at all.
  if (content.empty()) return "";
  std::vector<std::string> lines = text::split(content, "\n");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    // Only the last line can be a notice, and never the sole one. With first = 10, "a\nb\n… more"
    // gives a numbered 10, b numbered 11, and "… more" without a number.
    if (i + 1 == lines.size() && i > 0 && lines[i].starts_with(kNotice)) {
      out += lines[i];
    } else {
      out += fmt::format("{:>6}\t{}", first + static_cast<int>(i), lines[i]);
    }
  }
  return out;
}

// "path:line:content" by path, then line; the notices that rode on the backend's last match close
// the list, wherever that match sorts to.
std::string matches_of(std::vector<GrepMatch> matches) {
  // This must run before the sort, while back() is still the backend's last match. A content of "x
  // = 1\n… 5 more" is cut into "x = 1" and "\n… 5 more"; the line feed stays with the notice to
  // set it on its own line later.
  std::string notices;
  if (!matches.empty()) {
    std::string& last = matches.back().content;
    const size_t at = last.find(fmt::format("\n{}", kNotice));
    if (at != std::string::npos) {
      notices = last.substr(at);
      last.erase(at);
    }
  }
  // Lines compare as numbers, so 9 comes before 10. The stable sort keeps the backend's order for
  // entries with the same path and line.
  std::stable_sort(matches.begin(), matches.end(), [](const GrepMatch& a, const GrepMatch& b) {
    return std::tie(a.path, a.line) < std::tie(b.path, b.line);
  });
  std::vector<std::string> lines;
  lines.reserve(matches.size());
  for (const GrepMatch& m : matches) lines.push_back(fmt::format("{}:{}:{}", m.path, m.line, m.content));
  // No separator is needed: notices is either empty or starts with its own line feed.
  return text::join(lines, "\n") + notices;
}

// The required flag has to agree with from_json: the fields read there with at() are the ones
// marked required below.
ToolField text_field(std::string name, std::string desc, bool required = false) {
  return {.name = std::move(name), .type = "string", .description = std::move(desc), .required = required};
}
ToolField int_field(std::string name, std::string desc) {
  return {.name = std::move(name), .type = "integer", .description = std::move(desc)};
}
ToolField bool_field(std::string name, std::string desc) {
  return {.name = std::move(name), .type = "boolean", .description = std::move(desc)};
}

}  // namespace

// Each lambda copies fs, so the backend lives on with the tools after the caller drops its
// pointer. fs must not be null, since every tool dereferences it when called.
std::vector<std::shared_ptr<const Tool>> new_file_tools(std::shared_ptr<const FsBackend> fs) {
  std::vector<std::shared_ptr<const Tool>> tools;
  tools.push_back(make_typed_tool<LsArgs>(
      "ls", "List the entries of a directory, one per line; directories end with \"/\".",
      {text_field("path", "the directory; absolute paths are best")},
      [fs](const Context& ctx, LsArgs a) -> Result<std::string> {
        return paths_of(TRY(fs->ls_info(ctx, {.path = a.path})));
      }));
  tools.push_back(make_typed_tool<ReadArgs>(
      "read_file",
      "Read a text file. Lines come numbered, from the first line asked for; read long files in parts "
      "with offset and limit.",
      {text_field("file_path", "the file; absolute paths are best", true),
       int_field("offset", "the first line to read, counted from 1"),
       int_field("limit", "how many lines to read at most")},
      [fs](const Context& ctx, ReadArgs a) -> Result<std::string> {
        ReadResult r =
            TRY(fs->read(ctx, {.file_path = a.file_path, .first_line = a.offset, .limit = a.limit}));
        // The clamp mirrors the backend's rule that a first line below 1 means 1, so the numbers
        // match the text: offset 0 numbers from 1, offset 40 from 40.
        return numbered(r.content, std::max(a.offset, 1));
      }));
  tools.push_back(make_typed_tool<WriteArgs>(
      "write_file", "Write a file whole, creating it or replacing what it held.",
      {text_field("file_path", "the file; absolute paths are best", true),
       text_field("content", "the file's new content", true)},
      [fs](const Context& ctx, WriteArgs a) -> Result<std::string> {
        // content is moved because it is not needed again; file_path is copied because the reply
        // below still uses it.
        TRY(fs->write(ctx, {.file_path = a.file_path, .content = std::move(a.content)}));
        return "Wrote " + a.file_path;
      }));
  tools.push_back(make_typed_tool<EditArgs>(
      "edit_file",
      "Replace a string in a file. old_string must appear exactly once unless replace_all is set; read "
      "the file first so it matches exactly.",
      {text_field("file_path", "the file; absolute paths are best", true),
       text_field("old_string", "the text to replace", true),
       text_field("new_string", "the text to put in its place", true),
       bool_field("replace_all", "replace every occurrence")},
      [fs](const Context& ctx, EditArgs a) -> Result<std::string> {
        // The single-occurrence rule is not checked here; replace_all goes along with the strings
        // and the backend decides. Its error returns at this point, so "Edited" is reported only
        // after a successful edit.
        TRY(fs->edit(ctx, {.file_path = a.file_path,
                           .old_string = std::move(a.old_string),
                           .new_string = std::move(a.new_string),
                           .replace_all = a.replace_all}));
        return "Edited " + a.file_path;
      }));
  tools.push_back(make_typed_tool<GlobArgs>(
      "glob", "Find files by a glob pattern (\"**\" matches any depth), one path per line.",
      {text_field("pattern", "the pattern, such as **/*.md", true),
       text_field("path", "the directory to search in")},
      [fs](const Context& ctx, GlobArgs a) -> Result<std::string> {
        // An absent path arrives as an empty string; choosing a directory for it is left to the
        // backend.
        return paths_of(TRY(fs->glob_info(ctx, {.pattern = a.pattern, .path = a.path})));
      }));
  tools.push_back(make_typed_tool<GrepArgs>(
      "grep", "Search file contents for a regular expression; matches come as path:line:content.",
      {text_field("pattern", "the regular expression", true),
       text_field("path", "the file or directory to search"),
       text_field("glob", "only files whose names match this glob"),
       text_field("type", "only files of this type, such as go or py"),
       bool_field("case_insensitive", "ignore case"), bool_field("multiline", "let matches span lines"),
       int_field("after", "lines of context after each match"),
       int_field("before", "lines of context before each match")},
      [fs](const Context& ctx, GrepArgs a) -> Result<std::string> {
        // type and glob are both forwarded even when both are set; GrepRequest lets file_type win.
        return matches_of(TRY(fs->grep_raw(ctx, {.pattern = a.pattern,
                                                 .path = a.path,
                                                 .glob = a.glob,
                                                 .file_type = a.type,
                                                 .case_insensitive = a.case_insensitive,
                                                 .multiline = a.multiline,
                                                 .after = a.after,
                                                 .before = a.before})));
      }));
  return tools;
}

}  // namespace tessarune::framework
