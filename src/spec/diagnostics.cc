// Diagnostics: the load and validation of the tree with one pending change, as issues with lines.
#include <re2/re2.h>

#include <charconv>

#include "base/path.h"
#include "base/text.h"
#include "spec/service.h"
#include "yaml/yaml.h"

namespace tessarune::spec {
namespace {

// The segment of a reader's message that names a line: "line N: rest", at the start or after
// white space, with the rest running to the end.
const RE2& linePattern() {
  static const RE2 pattern(R"((?:^|\s)line (\d+): (.*)$)");
  return pattern;
}

// Follows the causes down to the last one, whose message lacks the context added by the outer
// errors.
Error innermost(Error e) {
  while (auto cause = e.cause()) e = *cause;
  return e;
}

}  // namespace

Issue yamlIssue(std::string_view path, std::string_view message, int shift) {
  const std::string_view t = text::trim_space(message);
  int line = 0;
  std::string number, rest;
  if (RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), linePattern(), &number, &rest)) {
    // A number too large for int fails to convert and counts as no line.
    if (std::from_chars(number.data(), number.data() + number.size(), line).ec != std::errc()) line = 0;
  } else {
    rest = std::string(t);
  }
  std::string_view r = rest;
  if (r.starts_with("yaml: ")) r.remove_prefix(6);
  r = text::trim_space(r);
  return Issue{std::string(path), shift + line, std::string(SeverityError),
               r.empty() ? "the file could not be read as YAML" : std::string(r)};
}

std::vector<Issue> parseIssues(std::string_view p, const Error& err) {
  // The shift and the file are looked up on the whole error, because the innermost cause alone no
  // longer carries these wrappers.
  const parseShift* shift = as<parseShift>(err);
  const int lines = shift != nullptr ? shift->lines : 0;
  const FileError* file = as<FileError>(err);
  const std::string at = file != nullptr && !file->Path.empty() ? file->Path : std::string(p);
  const Error inner = innermost(err);
  std::vector<Issue> out;
  if (const yaml::TypeError* type = as<yaml::TypeError>(inner)) {
    // A type error can hold several problems, and each becomes an issue with its own line.
    for (const std::string& problem : type->problems) out.push_back(yamlIssue(at, problem, lines));
  } else {
    out.push_back(yamlIssue(at, inner.message(), lines));
  }
  return out;
}

// Loads, then validates, and stops at the first stage that fails. The returned configuration is
// null unless both succeed; notices become hints and leave OK true.
std::pair<ConfigPtr, spec::Diagnostics> Service::diagnose(std::string_view p, const Pending& pending) const {
  spec::Diagnostics d;
  ConfigPtr kept;
  auto loaded = loadOnly(pending);
  if (!loaded) {
    d.OK = false;
    d.Issues = parseIssues(p, loaded.error());
  } else if (auto valid = loaded->validate(); !valid) {
    d.OK = false;
    const FileError* file = as<FileError>(valid.error());
    d.Issues.push_back(Issue{file != nullptr ? file->Path : std::string(), 0, std::string(SeverityError),
                             valid.error().message()});
  } else {
    for (const Notice& n : loaded->Notices()) {
      d.Issues.push_back(Issue{n.Path, 0, std::string(SeverityHint), n.Message});
    }
    // The move comes after the notices are read, since it empties the loaded configuration.
    kept = std::make_shared<const Config>(std::move(*loaded));
  }
  d.ConfigVersion = Fingerprint();
  return {kept, d};
}

spec::Diagnostics Service::Check() const {
  return diagnose("", {}).second;
}

Result<spec::Diagnostics> Service::Diagnostics(std::string_view p, std::string_view content,
                                               DraftGate gate) const {
  // A refused path returns here, before anything is loaded.
  const Category section = TRY(gate == DraftGate::write ? ValidatePath(p) : ValidateReadPath(p));
  const std::string key = path::clean(p);
  auto [kept, d] = diagnose(p, Pending{{key, mutation{key, false, std::string(content)}}});
  if (section.Dir == "llm") {
    if (const int line = apiKeyLine(content); line > 0) {
      d.OK = false;
      // Put in front so that the retired key is the first issue shown, ahead of any load errors.
      d.Issues.insert(d.Issues.begin(),
                      Issue{std::string(p), line, std::string(SeverityError), apiKeyRetiredMessage(p)});
    }
  }
  // kept is null after a failed load or validation and the body dereferences it, so a null
  // configuration must yield no ids.
  for (const std::string& id : agentsLostByChange(kept.get(), {})) {
    d.OK = false;
    d.Issues.push_back(Issue{std::string(p), 0, std::string(SeverityError), lostAgentMessage(id, *kept)});
  }
  return d;
}

void to_json(json::Ordered& j, const Issue& v) {
  j = json::Ordered::object();
  if (!v.Path.empty()) j["path"] = v.Path;
  // Written even when 0, unlike an empty path.
  j["line"] = v.Line;
  j["severity"] = v.Severity;
  j["message"] = v.Message;
}

void to_json(json::Ordered& j, const spec::Diagnostics& v) {
  j = json::Ordered::object();
  j["ok"] = v.OK;
  // Created up front so that a result without issues has an empty array instead of a missing
  // member.
  j["issues"] = json::Ordered::array();
  for (const Issue& i : v.Issues) j["issues"].push_back(i);
  j["configVersion"] = v.ConfigVersion;
}

}  // namespace tessarune::spec
