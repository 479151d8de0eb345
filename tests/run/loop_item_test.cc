/*
 * Proves that queued turn items survive storage. The first test drives a real turn loop into an
 * interrupt, then reads the checkpoint back from the session's store and decodes its items with
 * the same loopItemCodec() the loop was given. The second test hands malformed JSON straight to
 * that codec. The stored bytes are final only once the loop is done, so the wait comes before the
 * read.
 */
#include "run/loop_item.h"

#include <gtest/gtest.h>

#include "framework/agent.h"
#include "framework/checkpoint.h"
#include "framework/interrupt.h"
#include "run/helpers.h"
#include "support/fake_model.h"

namespace tessarune::run {
namespace {

// A turn loop over the session's own checkpoint store: the query item runs, its tool asks for
// approval, and the checkpoint the framework stores holds the query as the interrupted item and
// the queued resume item, with its two decisions, as unhandled.
TEST(LoopItem, TwoDecisionsRoundTripInsideARealCheckpoint) {
  ASSERT_TRUE(approval::RegisterTypedValues());
  testing::SessionFixture fx;
  using Loop = framework::TurnLoop<loopItem>;

  auto model = std::make_shared<tessarune::testing::FakeChatModel>(
      std::vector<tessarune::testing::FakeTurn>{tessarune::testing::FakeTurn::calls(
          {tessarune::testing::fake_call("c1", "write", R"({"path":"x"})")})});
  auto tool =
      tessarune::testing::FakeTool::invokable("write", [](const Context& ctx, const std::string& args) {
        // The interrupt travels as the error of the tool call, so the tool yields no result string
        // and the one scripted model reply is enough.
        return Result<std::string>(fail(
            framework::interrupt(ctx, framework::TypedValue::of(approval::ApprovalInfo{"write", args}))));
      });
  auto agent = framework::new_chat_model_agent(Context(), {.name = "main", .model = model, .tools = {tool}});
  ASSERT_TRUE(agent) << agent.error().message();

  Loop::Callbacks cb;
  // Takes one item per turn. With query and resume queued, consumed is {query} and remaining is
  // {resume}, which later gives one interrupted and one unhandled item. The queue must not be
  // empty, since front() is read unconditionally.
  cb.gen_input = [](const Context&, Loop&, std::vector<loopItem> queued) -> Result<Loop::GenInput> {
    Loop::GenInput in{.messages = {message::NewUser(queued.front().Query)}};
    in.consumed.push_back(queued.front());
    in.remaining.assign(queued.begin() + 1, queued.end());
    return in;
  };
  cb.prepare_agent = [&](const Context&, Loop&,
                         const std::vector<loopItem>&) -> Result<std::shared_ptr<const framework::Agent>> {
    return std::shared_ptr<const framework::Agent>(*agent);
  };
  cb.on_agent_events = [](const Context&, Loop::TurnContext&,
                          framework::AgentEventIterator& events) -> Result<void> {
    while (events.next()) {
    }
    return ok();
  };
  const loopItem query{
      .Query = "write <x> & more",
      .Attachments = {{.Name = "notes.md", .Path = "up/notes.md", .Size = 12, .MIME = "text/markdown"}}};
  const loopItem resume{.Approvals = {{"int_a", {.Approved = true, .Reason = "fine"}}, {"int_b", {}}}};

  auto loop = Loop::make({.cb = cb,
                          .store = fx.session->GetCheckPointStore(),
                          .checkpoint_id = fx.session->ID(),
                          .codec = loopItemCodec()});
  // Both items are pushed before start(), otherwise the loop could take the query before the
  // resume item is queued.
  ASSERT_TRUE(loop->push(query));
  ASSERT_TRUE(loop->push(resume));
  loop->start(Context());
  ASSERT_TRUE(loop->done().wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(loop->exit_state().reason.has_value());

  auto stored = fx.session->GetCheckPointStore()->get(Context(), fx.session->ID());
  ASSERT_TRUE(stored && stored->has_value()) << "no checkpoint was stored";
  auto cp = framework::decode_checkpoint(**stored);
  ASSERT_TRUE(cp) << cp.error().message();
  ASSERT_EQ(cp->interrupted.size(), 1u);
  ASSERT_EQ(cp->unhandled.size(), 1u);
  // Unset fields leave no key: the item has no query or attachments, and int_b, all defaults,
  // keeps only its approved flag.
  EXPECT_EQ(json::encode(cp->unhandled[0]),
            R"({"approvals":{"int_a":{"approved":true,"reason":"fine"},"int_b":{"approved":false}}})");

  const framework::ItemCodec<loopItem> codec = loopItemCodec();
  auto q = codec.decode(cp->interrupted[0]);
  auto r = codec.decode(cp->unhandled[0]);
  ASSERT_TRUE(q && r);
  EXPECT_EQ(*q, query);
  EXPECT_EQ(*r, resume);
  // And the bytes the framework wrote read back the same after a second encoding.
  EXPECT_EQ(framework::encode_checkpoint(*cp), **stored);
}

TEST(LoopItem, DamagedItemsAreRefused) {
  const framework::ItemCodec<loopItem> codec = loopItemCodec();
  // Each text parses as JSON, so the dereference below holds; what the codec must refuse is a
  // wrong type, at the top level, in a field or inside a nested entry.
  for (const char* text : {
           R"([1])",
           R"({"query":7})",
           R"({"attachments":{"name":"x"}})",
           R"({"attachments":[{"size":"big"}]})",
           R"({"approvals":[true]})",
           R"({"approvals":{"int_a":{"approved":"yes"}}})",
       }) {
    auto item = codec.decode(*json::parse_ordered(text));
    EXPECT_FALSE(item) << text;
  }
  // Missing fields are no damage: an empty object decodes to a default item.
  auto empty = codec.decode(json::Ordered::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, loopItem{});
}

}  // namespace
}  // namespace tessarune::run
