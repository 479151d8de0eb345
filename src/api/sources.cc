/*
 * Turns a skill into ordered JSON: the name is always written, the other four keys only when not
 * empty.
 */
#include "api/sources.h"

#include "base/json_record.h"

namespace tessarune::api {

json::Ordered to_json(const SkillView& s) {
  json::Ordered o{{"name", s.name}};
  json::put_nonempty(o, "description", s.description);
  json::put_nonempty(o, "context", s.context);
  json::put_nonempty(o, "agent", s.agent);
  json::put_nonempty(o, "model", s.model);
  return o;
}

}  // namespace tessarune::api
