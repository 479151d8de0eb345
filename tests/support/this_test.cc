/*
 * Works out how to start this same program again for just the running test.
 */
#include "support/this_test.h"

#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

namespace tessarune::testing {

std::string SelfPath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the length comes from n; a failure gives "".
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ThisTestFilter() {
  // Null outside a running test, so call this from within one.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
}

}  // namespace tessarune::testing
