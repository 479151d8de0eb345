// Templates and skeletons of new files, from the embedded starter tree.
#include "base/text.h"
#include "spec/diagnostics.h"
#include "spec/write.h"
#include "templates/templates.h"

namespace tessarune::spec {
namespace {

// The tool files and what each provides, as the tools skeleton names them.
constexpr std::pair<std::string_view, std::string_view> kToolFiles[] = {
    {"http.yaml", "request_get / request_post / request_put / request_delete"},
    {"web_search.yaml", "duckduckgo_search"},
    {"wikipedia.yaml", "wikipedia_search"},
    {"kb.yaml", "knowledge base"},
    {"filesystem.yaml", "ls / read_file / write_file / edit_file / glob / grep / execute"},
    {"config.yaml",
     "config_get / config_validate / config_template / config_notices / config_tier / config_write"},
};

// Only comments, so a file made from it is empty as YAML until a real key is written.
std::string toolsSkeleton() {
  // The names are padded to 18 columns so the second column lines up: "http.yaml" gets nine spaces
  // after it and "web_search.yaml" three. A file name of 18 characters or more would run into its
  // description.
  std::string out = "# tools/ one file = one tool:\n";
  for (const auto& [file, tools] : kToolFiles) out += fmt::format("#   {:<18}{}\n", file, tools);
  out +=
      "#\n"
      "# ★ The content of the file IS **that tool's own configuration** (no outer wrapper key).\n"
      "#   A provider whose configuration is absent mounts nothing: for those tools the file's\n"
      "#   presence is the switch, and turning a tool off means deleting its file.\n"
      "#   The tools of filesystem.yaml and config.yaml are mounted either way: for those two a\n"
      "#   missing file takes away an exception (allows:), not the tool.\n"
      "#\n"
      "# ★ tools/ is hot-reloaded: the change takes effect on the next turn, no process restart.\n";
  return out;
}

// The model key is left blank for the user to fill in. The references are listed below the closing
// "---", outside the front matter; for "a" and "b" the line reads "# available models: a, b", and
// with no references it is left out.
std::string agentsSkeleton(const std::vector<std::string>& modelRefs) {
  std::string out =
      "---\nmodel: \ndescription: \n"
      "# skills: [name]  the skills this agent may use; the names are the folders under skills/\n"
      "---\n";
  if (!modelRefs.empty()) out += "# available models: " + text::join(modelRefs, ", ") + "\n";
  return out + "\n";
}

}  // namespace

// The result starts as a successful empty map, so a section not named here, such as llm, yields no
// templates. A failed read also ends as an empty map, and callers cannot tell the two apart.
std::map<std::string, std::string> Templates(std::string_view section) {
  Result<templates::Files> files = templates::Files{};
  if (section == "agents" || section == "server" || section == "tools" || section == "mcps") {
    files = templates::Dir(section);
  } else if (section == "skills") {
    // Skills take the nested listing because each one is a folder holding a SKILL.md, not a single
    // file in the section.
    files = templates::Nested(section);
  }
  return files ? std::move(*files) : templates::Files{};
}

// The path is validated first, and its refusal is returned as the error. A template whose key
// equals the whole path wins; any other valid path gets the general skeleton of its section, so a
// new file name still has a starting text.
Result<std::string> TemplateFor(std::string_view p, const std::vector<std::string>& modelRefs) {
  const Category section = TRY(ValidatePath(p));
  const std::map<std::string, std::string> offered = Templates(section.Dir);
  if (const auto it = offered.find(std::string(p)); it != offered.end()) return it->second;
  return Skeleton(section.Dir, modelRefs);
}

// An unknown section gives an empty string, not an error, and so does mcps when its embedded
// example cannot be had.
std::string Skeleton(std::string_view section, const std::vector<std::string>& modelRefs) {
  if (section == "llm") return "type: openai\nbase_url: \nmodels: []\n";
  if (section == "mcps") return templates::File("mcps/_example.yaml").value_or("");
  if (section == "agents") return agentsSkeleton(modelRefs);
  if (section == "skills") {
    return "---\ndescription: \n---\n\n# Instructions\n\nWhat this skill does, and when to use it. The body "
           "is what the agent\nreads when it loads the skill.\n";
  }
  if (section == "tools") return toolsSkeleton();
  return {};
}

}  // namespace tessarune::spec
