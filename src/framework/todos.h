// The todo list of an agent run and the write_todos tool that replaces it. The list lives in the
// run (and so in its checkpoint); the tool reaches it through the call's context.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/tool.h"

namespace tessarune::framework {

struct Todo {
  std::string content;
  std::string status;  // "pending", "in_progress" or "completed"
  friend bool operator==(const Todo&, const Todo&) = default;
};

// One run's list; the calls of a reply run concurrently, so it guards itself.
class TodoList {
 public:
  std::vector<Todo> get() const;
  void set(std::vector<Todo> todos);

 private:
  mutable std::mutex mu_;
  std::vector<Todo> todos_;
};

// write_todos{todos: [{content, status}]}: replaces the run's list and answers it as text.
std::shared_ptr<const Tool> new_write_todos_tool();

}  // namespace tessarune::framework
