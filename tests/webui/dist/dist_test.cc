// The front end as the program carries it: index.html and every file it names.
#include "webui/dist/dist.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tessarune::webui::dist {
namespace {

// The site-relative addresses (src="/..." and href="/...") that index.html loads.
std::vector<std::string> assetsOf(const std::string& html) {
  std::vector<std::string> out;
  static const std::regex ref(R"re((?:src|href)="/([^"]+)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(Dist, HoldsIndexAndEveryFileItLoads) {
  auto fs = Files();
  ASSERT_TRUE(Available(*fs));
  auto index = fs->ReadFile("index.html");
  ASSERT_TRUE(index) << index.error().message();
  auto assets = assetsOf(*index);
  ASSERT_FALSE(assets.empty()) << *index;
  bool script = false;
  for (const auto& path : assets) {
    auto bytes = fs->ReadFile(path);
    ASSERT_TRUE(bytes) << path << ": " << bytes.error().message();
    EXPECT_FALSE(bytes->empty()) << path;
    script = script || path.ends_with(".js");
  }
  EXPECT_TRUE(script) << "index.html loads no script: " << *index;
}

TEST(Dist, IndexForbidsLoadingFromElsewhere) {
  auto index = Files()->ReadFile("index.html");
  ASSERT_TRUE(index);
  // Model text is shown on the page; the policy is the last guard if sanitising ever fails.
  EXPECT_NE(index->find("Content-Security-Policy"), std::string::npos);
  EXPECT_NE(index->find("default-src 'self'"), std::string::npos);
  EXPECT_NE(index->find("img-src 'self'"), std::string::npos);
  EXPECT_EQ(index->find("unsafe-inline"), std::string::npos);
}

TEST(Dist, RefusesMissingAndInvalidPaths) {
  auto fs = Files();
  for (const char* path : {"missing.js", "assets", "../index.html", "/index.html", "assets/", ""})
    EXPECT_FALSE(fs->ReadFile(path)) << path;
}

}  // namespace
}  // namespace tessarune::webui::dist
