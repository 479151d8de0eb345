// Typed tools and the tool-call chain.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/middleware.h"
#include "framework/typed_tool.h"
#include "support/fake_model.h"

namespace tessarune::framework {
namespace {

using ::testing::ElementsAre;
using testing::FakeTool;
using ::testing::StartsWith;

// The initial values are what a key missing from the arguments reads as, because the macro below
// fills gaps from a default-constructed record. The functions it makes are found through the
// type's namespace, so it has to stay in the same one.
struct ForecastArgs {
  std::string city;
  int days = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ForecastArgs, city, days)

const std::vector<ToolField> kForecastFields = {
    {.name = "city", .type = "string", .description = "The city.", .required = true},
    {.name = "days", .type = "integer", .description = "How many days."},
    {.name = "tags", .type = "array", .schema = {{"items", {{"type", "string"}}}}},
};

// The answer spells out both fields, "Oslo/2" for Oslo and 2 days, so a test can see how each was
// decoded. The tags field has no member in the record and matters to the schema alone.
std::shared_ptr<const Tool> forecast_tool() {
  return make_typed_tool<ForecastArgs>("forecast", "The forecast.", kForecastFields,
                                       [](const Context&, ForecastArgs a) -> Result<std::string> {
                                         return a.city + "/" + std::to_string(a.days);
                                       });
}

TEST(TypedTool, SchemaComesFromTheFieldTable) {
  auto info = forecast_tool()->info(Context());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "forecast");
  EXPECT_EQ(info->desc, "The forecast.");
  // A field's own schema entries are merged into its property, as items is for tags, and a field
  // without a description gets no description key. Key order plays no part in the comparison.
  EXPECT_EQ(info->params, nlohmann::json::parse(R"({
    "type": "object",
    "properties": {
      "city": {"type": "string", "description": "The city."},
      "days": {"type": "integer", "description": "How many days."},
      "tags": {"type": "array", "items": {"type": "string"}}
    },
    "required": ["city"]
  })"));
}

TEST(TypedTool, ArgumentsAreDecodedIntoTheRecord) {
  struct Case {
    std::string args;
    std::string result;  // or the error's beginning
    bool ok;
  };
  // Blank arguments run the tool with the defaults and give "/0", even though city is listed as
  // required. A wrong type, cut-off JSON and a value that is no object are errors.
  const Case cases[] = {
      {R"({"city":"Oslo","days":2})", "Oslo/2", true},
      {R"({"city":"Oslo","days":null,"tags":null})", "Oslo/0", true},  // null reads as absent
      {"  ", "/0", true},
      {R"({"city":3})", "tool \"forecast\": invalid arguments: type must be string, but is number", false},
      {R"({"city":)", "tool \"forecast\": invalid arguments: ", false},
      {"[1]", "tool \"forecast\": invalid arguments: ", false},
  };
  const ToolCallChain chain;
  auto tool = forecast_tool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto out = chain.call(Context(), *tool, {"forecast", "c1"}, c.args);
    if (c.ok) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, c.result);
    } else {
      ASSERT_FALSE(out);
      // Only the beginning is compared, since what follows in the syntax errors is the JSON
      // library's own wording.
      EXPECT_THAT(out.error().message(), StartsWith(c.result));
    }
  }
}

TEST(TypedTool, StreamedResultIsJoinedInOrder) {
  auto tool = make_typed_stream_tool<ForecastArgs>(
      "forecast", "", kForecastFields,
      [](const Context&, ForecastArgs a) -> Result<StreamReader<std::string>> {
        std::vector<std::string> parts;
        for (int i = 0; i < a.days; ++i) parts.push_back(a.city + std::to_string(i) + ";");
        return StreamReader<std::string>::from(std::move(parts));
      });
  EXPECT_EQ(tool->kind(), ToolKind::streamable);
  // Three days make the parts x0; x1; and x2; and the call returns them as one string, so its
  // caller gets the same kind of result as from a tool that doesn't stream.
  auto out = ToolCallChain().call(Context(), *tool, {"forecast", "c1"}, R"({"city":"x","days":3})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "x0;x1;x2;");
}

// Logs its way in and out of every call, and can change or answer it.
class Wrapper : public Middleware {
 public:
  // The log and the mutex are held by reference and shared between wrappers and tool, so that
  // their lines fall into one order. Both must outlive the wrapper.
  Wrapper(std::string name, std::vector<std::string>& log, std::mutex& mu)
      : name_(std::move(name)), log_(log), mu_(mu) {}

  // Left empty, the call is passed on unchanged. When set, it decides whether next runs and with
  // which arguments; it isn't handed the call's options.
  std::function<Result<std::string>(const InvokableEndpoint&, const Context&, std::string)> around;

  Result<InvokableEndpoint> wrap_invokable_tool_call(const Context&, InvokableEndpoint next,
                                                     const ToolCallContext* call) override {
    // Name and call id are copied into a string now, so the endpoint doesn't depend on the call
    // pointer later. It does keep a plain this, so the wrapper has to outlive it.
    const std::string who = name_ + "(" + call->name + "," + call->call_id + ")";
    return [this, next, who](const Context& ctx, std::string args,
                             const ToolOptions& opts) -> Result<std::string> {
      add("> " + who + " " + args);
      auto out = around ? around(next, ctx, args) : next(ctx, args, opts);
      add("< " + who);
      return out;
    };
  }

 private:
  // The lock covers one line only. Holding it while next runs would deadlock, since an inner
  // wrapper or the tool takes the same non-recursive mutex to log.
  void add(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

TEST(ToolCallChain, FirstMiddlewareIsOutermost) {
  std::vector<std::string> log;
  std::mutex mu;
  auto outer = std::make_shared<Wrapper>("outer", log, mu);
  auto inner = std::make_shared<Wrapper>("inner", log, mu);
  // The outer wrapper swaps "{}" for other arguments, and both the inner wrapper and the tool must
  // then see the changed ones.
  outer->around = [](const InvokableEndpoint& next, const Context& ctx, std::string) {
    return next(ctx, R"({"changed":true})", {});
  };
  auto echo =
      FakeTool::invokable("echo", [&](const Context&, const std::string& args) -> Result<std::string> {
        std::lock_guard lock(mu);
        log.push_back("tool " + args);
        return "echo " + args;
      });
  ToolCallChain chain({outer, inner});

  auto out = chain.call(Context(), *echo, {"echo", "c7"}, "{}");

  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"(echo {"changed":true})");
  EXPECT_THAT(log, ElementsAre("> outer(echo,c7) {}", R"(> inner(echo,c7) {"changed":true})",
                               R"(tool {"changed":true})", "< inner(echo,c7)", "< outer(echo,c7)"));
}

TEST(ToolCallChain, WrapperMayAnswerOrFailWithoutTheTool) {
  std::vector<std::string> log;
  std::mutex mu;
  int ran = 0;
  auto tool = FakeTool::invokable("t", [&](const Context&, const std::string&) {
    ++ran;
    return std::string("ran");
  });
  auto refuse = std::make_shared<Wrapper>("refuse", log, mu);
  refuse->around = [](const InvokableEndpoint&, const Context&, std::string) -> Result<std::string> {
    return std::string("refused");
  };
  auto broken = std::make_shared<Wrapper>("broken", log, mu);
  broken->around = [](const InvokableEndpoint&, const Context&, std::string) -> Result<std::string> {
    return failf("gate down");
  };
  // Neither wrapper calls next, so the tool's counter stays 0, and the answer or the error comes
  // back just as the wrapper gave it.
  EXPECT_EQ(ToolCallChain({refuse}).call(Context(), *tool, {"t", "1"}, "{}").value(), "refused");
  auto failed = ToolCallChain({broken}).call(Context(), *tool, {"t", "2"}, "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "gate down");
  EXPECT_EQ(ran, 0);
}

TEST(ToolCallChain, StreamErrorAndExceptionAreTheCallsError) {
  auto stream_fails =
      FakeTool::streamable("s", [](const Context&, const std::string&) -> Result<StreamReader<std::string>> {
        // The part read before the error is dropped and the call gives the error alone, with its
        // text unchanged. The exception below gets the tool's name in front.
        return StreamReader<std::string>::from({"part"}, Error("pipe broke"));
      });
  auto throws = FakeTool::invokable("boom", [](const Context&, const std::string&) -> Result<std::string> {
    throw std::runtime_error("kaboom");
  });
  const ToolCallChain chain;
  auto a = chain.call(Context(), *stream_fails, {"s", "1"}, "{}");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "pipe broke");
  auto b = chain.call(Context(), *throws, {"boom", "2"}, "{}");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "tool \"boom\": unexpected exception: kaboom");
}

TEST(ToolCallChain, CancellationEndsAStreamedResult) {
  // The writer stays in scope and is not closed, so after "a" the stream neither delivers nor
  // ends, and only the cancellation can finish the read.
  auto [reader, writer] = make_stream<std::string>(0);
  writer.send("a");
  // A reader captured by value would be const inside the lambda and couldn't be moved out; through
  // the pointer it can. It is moved out once, so this tool serves a single call.
  auto shared = std::make_shared<StreamReader<std::string>>(std::move(reader));
  auto hangs = FakeTool::streamable(
      "h", [shared](const Context&, const std::string&) -> Result<StreamReader<std::string>> {
        return std::move(*shared);
      });
  auto [ctx, cancel] = with_cancel(Context());
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto out = ToolCallChain().call(ctx, *hangs, {"h", "1"}, "{}");
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(is(out.error(), ErrCanceled));
}

// A middleware whose wrap hook itself fails.
class BrokenWrap : public Middleware {
  // Here no endpoint is built at all, while the "broken" wrapper above returns one that fails when
  // called. The override can be private because the call goes through the base class.
  Result<InvokableEndpoint> wrap_invokable_tool_call(const Context&, InvokableEndpoint,
                                                     const ToolCallContext*) override {
    return failf("cannot wrap");
  }
};

TEST(ToolCallChain, AWrapHookFailureIsTheCallsError) {
  int ran = 0;
  auto tool = FakeTool::invokable("t", [&](const Context&, const std::string&) {
    ++ran;
    return std::string("ran");
  });
  auto out = ToolCallChain({std::make_shared<BrokenWrap>()}).call(Context(), *tool, {"t", "1"}, "{}");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "cannot wrap");
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace tessarune::framework
