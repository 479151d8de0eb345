// An API server on 127.0.0.1 over the real run runtime, the file store, the lease table and a
// loaded configuration tree (agents main and helper), for the session and activity routes. Turns
// run the run package's test agents over a scripted model.
#pragma once

#include <memory>
#include <string>

#include "config_tree.h"
#include "projects/projects.h"
#include "run/runtime_fixture.h"

namespace tessarune::api::testing {

struct SessionServer {
  explicit SessionServer(run::testing::FixtureOptions o = {}, const std::function<void(Server&)>& setup = {})
      : fx(std::move(o)), registry(projects::Open(path::join(fx.base, "projects.json")).value()) {
    // As start-up wires it: deleting a session runs the runtime's cleanup first.
    fx.files->SetTeardown(fx.rt);
    server = std::make_unique<ApiServer>(
        [&](Server& api, httpserver::Server&) {
          api.SetConfigSource([cfg = tree.load()] { return cfg; });
          api.SetProjectsRegistry(registry);
          if (setup) setup(api);
        },
        fx.manager, fx.rt);
  }
  ~SessionServer() {
    server.reset();
    fx.files->SetTeardown(nullptr);  // the hook holds the runtime, which holds the store
  }

  JsonAnswer call(std::string_view method, std::string_view target, std::string_view body = "") const {
    return testing::call(*server, method, target, body);
  }
  // A new session through the API; its id.
  std::string create(std::string_view body = "{}") const {
    const JsonAnswer a = call("POST", "/v2/sessions", body);
    EXPECT_EQ(a.status, 201) << a.text;
    return a.body.value("threadId", "");
  }
  std::string project(std::string_view name) {
    return registry->Create(Context(), name, path::join(fx.base, name)).value().ID;
  }

  ConfigTree tree;
  run::testing::RuntimeFixture fx;
  std::shared_ptr<projects::Registry> registry;
  std::unique_ptr<ApiServer> server;
};

}  // namespace tessarune::api::testing
