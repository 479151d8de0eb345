// The JSON form of projects.json.
#include "base/json.h"
#include "base/json_record.h"
#include "projects/internal.h"

namespace tessarune::projects {
namespace {

// Each change rewrites the whole file from these fields, so a field has to be both written here
// and read in read_project, or the next change drops it from the file.
json::Ordered to_json(const Project& p) {
  json::Ordered o = json::Ordered::object();
  o["id"] = p.ID;
  o["name"] = p.Name;
  o["root"] = p.Root;
  o["order"] = p.Order;
  o["sessions"] = p.Sessions;
  json::put_nonempty(o, "configDir", p.ConfigDir);
  return o;
}

Result<void> read_project(const json::Json& v, std::string_view where, Project& p) {
  return json::read_fields(v, where, [&](json::FieldReader& r) {
    r.get("id", p.ID);
    r.get("name", p.Name);
    r.get("root", p.Root);
    r.get("order", p.Order);
    r.get("sessions", p.Sessions);
    r.get("configDir", p.ConfigDir);
  });
}

}  // namespace

std::string encodeTable(const Table& table) {
  json::Ordered o = json::Ordered::object();
  o["version"] = table.Version;
  o["projects"] = json::Ordered::array();
  for (const Project& p : table.Projects) o["projects"].push_back(to_json(p));
  return json::encode(o, {.indent = 2, .escape_html = true}) + "\n";
}

Result<Table> decodeTable(std::string_view text) {
  const json::Json v = TRY(json::parse(text));
  Table t;
  // Zero stands for a version the file does not give; it becomes 1 once the fields are read.
  t.Version = 0;
  TRY(json::read_fields(v, "table", [&](json::FieldReader& r) {
    r.get("version", t.Version);
    r.array("projects", [&](const json::Json& item, std::string_view where) -> Result<void> {
      Project p;
      // One project that cannot be read fails the whole table. Skipping it would let the next
      // change write the file back without it.
      TRY(read_project(item, where, p));
      t.Projects.push_back(std::move(p));
      return ok();
    });
  }));
  if (t.Version == 0) t.Version = 1;
  return t;
}

}  // namespace tessarune::projects
