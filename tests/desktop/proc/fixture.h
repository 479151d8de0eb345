// The fake server under a supervisor, for the tests of the proc package.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "desktop/health/health.h"
#include "desktop/logging/logging.h"
#include "desktop/port/port.h"
#include "desktop/proc/supervisor.h"
#include "support/eventually.h"
#include "support/fake_tessarune.h"
#include "support/temp_dir.h"

namespace tessarune::desktop::proc {

// A supervisor of the fake server with a log in a fresh directory.
struct Fixture {
  explicit Fixture(const std::string& switches = "", std::string bin = testing::FakeTessarune::program())
      : fake(switches), log(*logging::New(dir / "logs/desktop.log")) {
    opts = Options{.Bin = std::move(bin),
                   .Base = dir / "base",
                   .ConfigRoot = dir / "base/configs",
                   .ExtraPath = {"/opt/extra"},
                   .Log = log};
  }

  std::string log_text() const { return dir.read("logs/desktop.log"); }
  bool logged(const std::string& part) const { return text::contains(log_text(), part); }

  // Starts the supervisor on a free port and waits until the server answers.
  int start_ready(Supervisor& sup) const {
    const int port = *port::Free();
    EXPECT_TRUE(sup.Start(port));
    auto ready = health::Default().Wait(Context(), addr(port), [&] { return sup.Alive(); });
    EXPECT_TRUE(ready) << ready.error().message() << "\n" << log_text();
    return port;
  }

  static std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

  testing::TempDir dir;
  testing::FakeTessarune fake;
  logging::Logger log;
  Options opts;
};

// The fake server running under a supervisor, ready.
struct Running : Fixture {
  explicit Running(const std::string& switches = "") : Fixture(switches), sup(opts) {
    port = start_ready(sup);
  }

  Supervisor sup;
  int port = 0;
};

}  // namespace tessarune::desktop::proc
