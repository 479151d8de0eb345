// The checkpoint payload: what decodes, and every way a payload is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interrupt_fixture.h"
#include "support/nesting.h"

namespace tessarune::framework {
namespace {

using ::testing::HasSubstr;

// Takes checkpoints through encoding and decoding, and pins both what survives and how each
// refusal is worded. Two tests start from a real run: interrupted_state() stops an agent at an
// approval, and the state it returns is wrapped in a payload, whole or with one part damaged, then
// handed to decode_checkpoint. They register the approval types first, because that state holds
// values tagged with a type name. Other payloads are written as text to an exact nesting depth,
// and the last test exercises the type registry by itself.
std::vector<std::byte> bytes(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

// A run state as an interrupted gated run leaves it.
json::Ordered interrupted_state() {
  // One reply asks for both tools, so a single turn is enough: the run stops before the model
  // would be asked again. The order matters to the tests, which find write at calls[0] and read at
  // calls[1].
  auto model = std::make_shared<FakeChatModel>(std::vector<FakeTurn>{
      FakeTurn::calls({fake_call("c1", "write", R"({"a":1})"), fake_call("c2", "read", "{}")})});
  auto tool = [](std::string name) {
    return FakeTool::invokable(name, [](const Context&, const std::string&) { return std::string("ok"); });
  };
  // The gate names only write, so that call is left with an interrupt while read completes with
  // "ok". The state therefore holds both kinds of call.
  Runner runner({.agent = must_agent(
                     {.name = "main",
                      .model = model,
                      .tools = {tool("write"), tool("read")},
                      .middlewares = {std::make_shared<ApprovalGate>(std::set<std::string>{"write"})}})});
  RunHandle run = runner.run(Context(), {user_message("go")});
  drain(run.events());
  RunOutcome out = run.wait();
  // This has to be EXPECT: the ASSERT macros return without a value, which a function returning a
  // state cannot do.
  EXPECT_EQ(out.kind, RunOutcome::Kind::interrupted);
  return out.run_state;
}

TEST(Checkpoint, RoundTripKeepsItemsAndTheRunWithItsTypedValues) {
  register_approval_types();
  Checkpoint c{
      .interrupted = {{{"query", "hi"}}}, .unhandled = {{{"query", "later"}}}, .run = interrupted_state()};
  auto back = decode_checkpoint(encode_checkpoint(c));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->interrupted, c.interrupted);
  EXPECT_EQ(back->unhandled, c.unhandled);
  EXPECT_EQ(back->run, c.run);
  // The info travels as a type name plus a value. If the name were lost, the decoder could not
  // tell which registered type to rebuild.
  const auto& call = back->run["calls"][0]["interrupt"];
  EXPECT_EQ(call["info"]["type"], "approval.ApprovalInfo");
  EXPECT_EQ(call["info"]["value"]["arguments_in_json"], R"({"a":1})");
  EXPECT_EQ(call["state"]["type"], "string");
  EXPECT_EQ(back->run["calls"][1]["result"], "ok");
}

TEST(Checkpoint, DamagedOrForeignPayloadsAreRefused) {
  register_approval_types();
  json::Ordered run = interrupted_state();
  auto doc = [&](json::Ordered d) { return json::encode(d); };
  // The base document has no "items", and the last check of this test shows that it still decodes,
  // so items are optional while format, version and run each have a refusal below. Every variant
  // is a copy with one thing changed, so a refusal can only come from that change.
  json::Ordered good{{"format", "tessarune-checkpoint"}, {"version", 1}, {"run", run}};
  json::Ordered unknown_type = good;
  unknown_type["run"]["calls"][0]["interrupt"]["info"]["type"] = "mystery.Record";
  json::Ordered bad_nested = good;
  bad_nested["run"]["calls"][0]["interrupt"]["run"] = {{"agent", "sub"}, {"messages", "not a list"}};
  json::Ordered bad_items = good;
  bad_items["items"] = {{"interrupted", "x"}};
  json::Ordered v2 = good;
  v2["version"] = 2;
  json::Ordered other = good;
  other["format"] = "someone-else";
  json::Ordered no_run = good;
  no_run.erase("run");
  json::Ordered no_agent = good;
  no_agent["run"].erase("agent");

  const struct {
    const char* name;
    std::string payload;
    const char* says;
  } cases[] = {
      {"empty", "", "empty payload"},
      {"not JSON", "{\"format\":", "bad checkpoint: "},
      {"not an object", "[1,2]", "not a JSON object"},
      {"another format", doc(other), "not a tessarune-checkpoint payload"},
      {"another version", doc(v2), "version 2 is not supported"},
      {"no run", doc(no_run), "holds no run"},
      {"run without agent", doc(no_agent), "needs its agent's name"},
      {"unknown typed value", doc(unknown_type), "unknown typed value \"mystery.Record\""},
      {"damaged nested run", doc(bad_nested), "messages"},
      {"items not lists", doc(bad_items), "\"items.interrupted\" is not a list"},
  };
  for (const auto& c : cases) {
    // The error is checked twice: by kind, which must be ErrBadCheckpoint for every row, and by
    // text, which tells the rows apart.
    auto got = decode_checkpoint(bytes(c.payload));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(is(got.error(), ErrBadCheckpoint)) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.says)) << c.name;
  }
  // The control case: without it, a decoder that refused everything could pass the kind check
  // above.
  EXPECT_TRUE(decode_checkpoint(bytes(doc(good))));
}

// A payload nesting `levels` deep through a value in a message's extra.
std::string deep_extra(size_t levels) {
  // The payload, its run, the messages, a message and its extra hold the value.
  return R"({"format":"tessarune-checkpoint","version":1,"run":{"agent":"main","messages":[)"
         R"({"role":"user","content":"q","extra":{"deep":)" +
         testing::nested_arrays(levels - 5) + "}}]}}";
}

// A payload nesting `levels` deep through runs nested in runs (a call, its interrupt, the run under
// it: four levels a run), padded to the exact depth by the innermost run's message extra.
std::string deep_runs(size_t levels) {
  // Levels add up as 1 for the payload, 4 for each outer run, 4 for the innermost run down to its
  // extra, and the rest as arrays. For 100 levels: runs = 94 / 4 = 23, padding = 100 - 5 - 92 = 3,
  // and 1 + 92 + 4 + 3 = 100. The padding is thus 1 to 4 arrays. Levels must be at least 6, or the
  // unsigned subtraction wraps.
  const size_t runs = (levels - 6) / 4;
  std::string doc = R"({"format":"tessarune-checkpoint","version":1,"run":)";
  for (size_t i = 0; i < runs; ++i)
    doc += R"({"agent":"main","calls":[{"id":"c","name":"t","interrupt":{"id":"i","run":)";
  doc += R"({"agent":"main","messages":[{"role":"user","content":"q","extra":{"pad":)" +
         testing::nested_arrays(levels - 5 - 4 * runs) + "}}]}";
  // Each suffix closes, from the inside out, the interrupt, the call, the calls list and the run
  // opened by one pass of the loop above.
  for (size_t i = 0; i < runs; ++i) doc += "}}]}";
  return doc + "}";
}

// Both shapes reach the same depth by different routes, so the bound must hold for plain values
// and for nested runs alike. The payloads carry no typed values, so no type is registered here.
TEST(Checkpoint, NestingPastTheReadersBoundIsRefusedAsDamage) {
  for (const auto& n : testing::kNestings) {
    for (const auto& [what, payload] :
         {std::pair{"a deep extra", deep_extra(n.levels)}, std::pair{"nested runs", deep_runs(n.levels)}}) {
      SCOPED_TRACE(std::string(what) + " at " + std::to_string(n.levels));
      auto got = decode_checkpoint(bytes(payload));
      if (n.accepted) {
        EXPECT_TRUE(got) << got.error().message();
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), ErrBadCheckpoint));
      // The whole message is compared, not a part of it: decoding directly adds no key, unlike
      // load_checkpoint below.
      EXPECT_EQ(got.error().message(), std::string("bad checkpoint: ") + testing::kTooDeep);
    }
  }
}

TEST(Checkpoint, LoadNamesTheKeyAndTellsAbsenceFromDamage) {
  register_approval_types();
  MemoryCheckpointStore store;
  auto none = load_checkpoint(Context(), store, "k");
  ASSERT_TRUE(none);
  // Two layers: the load succeeded, and the optional inside it is empty. A missing key is not an
  // error.
  EXPECT_FALSE(*none);
  store.put_text("k", "garbage");
  auto damaged = load_checkpoint(Context(), store, "k");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(is(damaged.error(), ErrBadCheckpoint));
  // The key is put in front of the decoder's message, and the error still matches ErrBadCheckpoint
  // after that wrapping.
  EXPECT_THAT(damaged.error().message(), HasSubstr("load checkpoint \"k\": bad checkpoint"));
}

TEST(TypedValues, RegistrationIsOncePerNameAndType) {
  struct Mine {
    int n = 0;
  };
  auto to = [](const Mine& m) { return json::Ordered(m.n); };
  auto from = [](const json::Ordered& j) -> Result<Mine> {
    if (!j.is_number_integer()) return failf("not a number");
    return Mine{j.get<int>()};
  };
  ASSERT_TRUE(register_type<Mine>("test.Mine", to, from));
  EXPECT_TRUE(register_type<Mine>("test.Mine", to, from));  // the same pair again
  // The pairing is one to one: a type cannot take a second name, nor, in the next check, can a
  // name take a second type.
  EXPECT_FALSE(register_type<Mine>("test.Other", to, from));
  EXPECT_FALSE(register_type<std::string>(
      "test.Mine", [](const std::string& s) { return json::Ordered(s); },
      [](const json::Ordered&) -> Result<std::string> { return std::string(); }));

  auto j = encode_typed_value(TypedValue::of(Mine{7}));
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, (json::Ordered{{"type", "test.Mine"}, {"value", 7}}));
  auto back = decode_typed_value(*j);
  ASSERT_TRUE(back && back->get<Mine>());
  EXPECT_EQ(back->get<Mine>()->n, 7);
  // Asking for a type other than the held one gives an empty result, not a conversion.
  EXPECT_FALSE(back->get<std::string>());
  // The name is known but the value does not fit, so the error from the type's own reader must
  // come through.
  auto refused = decode_typed_value(json::Ordered{{"type", "test.Mine"}, {"value", "seven"}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("not a number"));

  struct Unknown {};
  // An unregistered type has no name to write, so encoding fails at once and no payload is made
  // that could not be read back.
  EXPECT_FALSE(encode_typed_value(TypedValue::of(Unknown{})));
}

}  // namespace
}  // namespace tessarune::framework
