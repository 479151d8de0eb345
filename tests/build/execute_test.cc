// The execute tool over the file backend's streaming shell: real /bin/sh commands on a temporary tree.
#include "build/execute.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "fsx/fsx.h"
#include "helpers/helpers.h"
#include "support/temp_dir.h"

namespace tessarune::build {
namespace {

using namespace std::chrono_literals;
using tessarune::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the items of each streamed result as they arrived, and can leave a result after its first
// item.
class Items final : public framework::Middleware {
 public:
  // With leave_early set, the endpoint stops after the first item it receives, so a command that
  // prints many lines leaves exactly one recorded.
  explicit Items(bool leave_early = false) : leave_early_(leave_early) {}

  // The returned endpoint captures this as a raw pointer, so the recorder has to outlive the call.
  // The fixture's items member keeps it alive while the chain runs and for the checks that follow.
  Result<framework::StreamableEndpoint> wrap_streamable_tool_call(
      const Context&, framework::StreamableEndpoint next, const framework::ToolCallContext*) override {
    return [this, next](const Context& ctx, std::string args,
                        const framework::ToolOptions& opts) -> Result<StreamReader<std::string>> {
      StreamReader<std::string> in = TRY(next(ctx, std::move(args), opts));
      std::vector<std::string> got;
      std::optional<Error> end;
      // recv has three outcomes: an error ends the loop and is kept, an empty optional is the
      // normal end, and a value is one more item. The error test comes first because the optional
      // can be looked at only when the result holds one.
      while (true) {
        auto item = in.recv();
        if (!item) {
          end = item.error();
          break;
        }
        if (!*item) break;
        got.push_back(**item);
        if (leave_early_) break;  // the reader closes here
      }
      // The copy has to come before the move below, which leaves got without its contents.
      items = got;
      // The outer reader is built from the recorded items with the kept error behind them, so the
      // next middleware meets the same items and then the same failure.
      return StreamReader<std::string>::from(std::move(got), std::move(end));
    };
  }

  std::vector<std::string> items;

 private:
  bool leave_early_;
};

class Execute : public ::testing::Test {
 protected:
  void SetUp() override {
    local = fsx::New(tmp.path(), {}, {}, "", nullptr, nullptr).value();
    // The lambda holds its own shared_ptr to the backend, so the tool stays usable independently
    // of the fixture's local member.
    tool =
        newExecuteTool([l = local](const Context& c,
                                   const framework::ExecuteRequest& r) { return l->execute_streaming(c, r); },
                       executeToolDesc(shell::Shell{.Program = "/bin/sh", .Args = {"-c"}}))
            .value();
  }

  // A call through the items recorder, then the tool-error middleware, as an agent's chain has it.
  Result<std::string> call(const std::string& command, bool leave_early = false) {
    // A fresh recorder per call means items reflects only the latest command.
    items = std::make_shared<Items>(leave_early);
    // The first middleware is the outer one. The recorder sits inside it and sees the raw stream,
    // which is why a failure is missing from items while its text is present in the final string.
    framework::ToolCallChain chain({helpers::NewSafeToolMiddleware(), items});
    return chain.call(Context(), *tool, {"execute", "call_1"}, nlohmann::json{{"command", command}}.dump());
  }

  TempDir tmp;
  std::shared_ptr<fsx::Local> local;
  ToolPtr tool;
  std::shared_ptr<Items> items;
};

TEST_F(Execute, ACommandWithoutOutputSaysSo) {
  EXPECT_EQ(call("true").value(), kNoOutputText);
  EXPECT_THAT(items->items, ElementsAre(std::string(kNoOutputText)));
}

TEST_F(Execute, OutputLinesThenTheFailureWhichBecomesText) {
  // The doubled backslash leaves \n for the shell's printf to expand. Standard output, standard
  // error and the exit code each carry something different, so the checks can tell where each one
  // ends up.
  auto out = call("printf 'one\\ntwo\\n'; echo broken >&2; exit 1");
  ASSERT_TRUE(out) << out.error().message();
  // The text from standard error is not streamed as an item. It shows up only inside the failure
  // message.
  EXPECT_THAT(items->items, ElementsAre("one\n", "two\n"));
  // The two items are joined unchanged, and the error text follows after one extra newline. The
  // call itself succeeds although the command exited with 1.
  EXPECT_EQ(*out, "one\ntwo\n\n[tool error] command exited with non-zero code 1: broken\n");
}

TEST_F(Execute, AShellThatRefusesTheCommandFailsTheCall) {
  EXPECT_EQ(call("").value(), "[tool error] command is required");
  EXPECT_TRUE(items->items.empty());
}

TEST_F(Execute, AReaderThatLeavesEarlyDoesNotHoldTheCommandUp) {
  // Far more lines than the tool's room and the shell's queue hold together.
  auto out = call("i=0; while [ $i -lt 3000 ]; do echo line $i; i=$((i+1)); done; touch finished", true);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "line 0\n");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The command creates the file only after its last echo, so the file's appearance proves that
  // all 3000 lines were written with nobody reading them. Polling ends at the deadline, and the
  // final check then fails instead of hanging.
  while (!fs::exists(tmp / "finished") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(fs::exists(tmp / "finished"));
}

TEST_F(Execute, OneTextParameterAndTheShellsNoteLast) {
  const framework::ToolInfo info = tool->info(Context()).value();
  EXPECT_EQ(info.name, "execute");
  EXPECT_EQ(tool->kind(), framework::ToolKind::streamable);
  EXPECT_EQ(info.params["properties"].size(), 1u);
  EXPECT_EQ(info.params["properties"]["command"]["type"], "string");
  EXPECT_THAT(info.params["required"], ElementsAre("command"));

  const shell::Shell sh{.Program = "/bin/sh", .Args = {"-c"}};
  const std::string desc = executeToolDesc(sh);
  EXPECT_TRUE(desc.starts_with(
      "Executes a given command in the sandbox environment with proper handling and security measures.\n"));
  // The note is compared with what the same Shell value returns, so its wording can change without
  // touching this test.
  EXPECT_TRUE(desc.ends_with("\n\n" + sh.Note()));
  for (const char* heading :
       {"\n1. Directory Verification:\n", "\n2. Command Execution:\n", "\nUsage notes:\n", "\nExamples:\n"}) {
    EXPECT_THAT(desc, HasSubstr(heading));
  }
}

}  // namespace
}  // namespace tessarune::build
