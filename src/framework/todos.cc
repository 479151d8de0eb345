#include "framework/todos.h"

#include "base/text.h"
#include "framework/run_scope.h"
#include "framework/typed_tool.h"

namespace tessarune::framework {

// Returns a copy made under the lock, so the caller can read it while another call replaces the
// list.
std::vector<Todo> TodoList::get() const {
  std::lock_guard lock(mu_);
  return todos_;
}

void TodoList::set(std::vector<Todo> todos) {
  std::lock_guard lock(mu_);
  todos_ = std::move(todos);
}

// Found by the argument decoder through Todo's namespace.
void from_json(const nlohmann::json& j, Todo& t) {
  j.at("content").get_to(t.content);
  j.at("status").get_to(t.status);
}

namespace {

struct WriteTodosArgs {
  std::vector<Todo> todos;
};

void from_json(const nlohmann::json& j, WriteTodosArgs& a) {
  j.at("todos").get_to(a.todos);
}

// Exact, case-sensitive match; keep it in step with the enum in the tool's schema below.
bool known_status(std::string_view s) {
  return s == "pending" || s == "in_progress" || s == "completed";
}

std::string render(const std::vector<Todo>& todos) {
  if (todos.empty()) return "The todo list is empty.";
  std::string out = "The todo list now reads:";
  // Numbers start at 1: a first item "test" that is pending reads "1. [pending] test".
  for (size_t i = 0; i < todos.size(); ++i) {
    out += fmt::format("\n{}. [{}] {}", i + 1, todos[i].status, todos[i].content);
  }
  return out;
}

}  // namespace

std::shared_ptr<const Tool> new_write_todos_tool() {
  const nlohmann::json item = {
      {"type", "object"},
      {"properties",
       {{"content", {{"type", "string"}, {"description", "what to do"}}},
        {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed"}}}}}},
      {"required", {"content", "status"}}};
  return make_typed_tool<WriteTodosArgs>(
      "write_todos",
      "Replace your todo list for this task with the given items. Use it to plan work of several "
      "steps and to mark each step in_progress when you start it and completed when it is done.",
      {{.name = "todos",
        .type = "array",
        .description = "the whole list, in order",
        .required = true,
        .schema = {{"items", item}}}},
      [](const Context& ctx, WriteTodosArgs args) -> Result<std::string> {
        for (const Todo& t : args.todos) {
          if (!known_status(t.status)) {
            return fail(detail::invalid_tool_args(
                "write_todos",
                fmt::format("status {} is not pending, in_progress or completed", text::quote(t.status))));
          }
        }
        const detail::RunScope* scope = detail::run_scope(ctx);
        if (scope == nullptr || !scope->todos)
          return failf("tool \"write_todos\": no agent run holds a todo list");
        std::string answer = render(args.todos);
        scope->todos->set(std::move(args.todos));
        return answer;
      });
}

}  // namespace tessarune::framework
