// The lines of a stdio server that are not JSON: a few logged whole, then a count a minute.
#include "mcp/noise.h"

#include <gtest/gtest.h>

#include "support/log_records.h"

namespace tessarune::mcp {
namespace {

using namespace std::chrono_literals;

// Feeds NoiseLog lines with made-up times, so a minute passes without waiting, and checks which
// records come out.
TEST(NoiseLog, FirstLinesWholeThenOneCountAMinute) {
  auto records = std::make_shared<testing::LogRecords>();
  NoiseLog noise{logging::Logger(records)};
  const NoiseLog::Clock::time_point t0{};
  auto counts = [&] {
    std::vector<int64_t> out;
    for (const auto& r : records->with_message("the server wrote more lines that are not JSON")) {
      out.push_back(r.attrs.at(0).value.int64());
    }
    return out;
  };

  for (int i = 0; i < 10; ++i) noise.line("line " + std::to_string(i), t0);
  const auto whole = records->with_message("the server wrote a line that is not JSON");
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(testing::attr_text(whole[4], "line"), "line 4");
  // Five of the first ten lines were only counted; these bring the count to 1005.
  for (int i = 0; i < 1000; ++i) noise.line("more", t0 + 59s);
  EXPECT_TRUE(counts().empty()) << "nothing more within the minute";
  // The minute is over at exactly 60 s, and the line that ends it is counted too: 1006.
  noise.line("more", t0 + 60s);
  EXPECT_EQ(counts(), (std::vector<int64_t>{1006}));

  // Nine minutes after the last count this line logs nothing; it starts a new count.
  noise.line("later", t0 + 10min);
  noise.line("later", t0 + 10min + 1s);
  EXPECT_EQ(counts().size(), 1u);
  noise.flush();
  EXPECT_EQ(counts(), (std::vector<int64_t>{1006, 2}));
  noise.flush();
  EXPECT_EQ(counts().size(), 2u) << "a flush with nothing counted logs nothing";
  // Five whole lines and two counts.
  EXPECT_EQ(records->all().size(), 7u);

  // Neither a count nor a flush renews the allowance of five.
  noise.line(std::string(300, 'x'), t0);
  EXPECT_EQ(records->all().size(), 7u) << "lines are never logged whole again";
}

}  // namespace
}  // namespace tessarune::mcp
