/*
 * Checks error values that match by identity and not by text. Errors are wrapped into chains, and
 * is and as search the chain for a given error or payload type, while the message gains a prefix
 * per level. half and quarter exercise TRY, which returns early with the first failure.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tessarune {
namespace {

const Error ErrBusy("session is busy");
const Error ErrOther("session is busy");  // same text, other identity

struct WriteError {
  std::string kind;
};

TEST(Error, WrapChainKeepsIdentityThroughThreeLevels) {
  const Error inner = wrap("store: append", ErrBusy);
  const Error middle = wrapf(inner, "run {}", "r1");
  const Error outer = wrap("api", middle);
  EXPECT_EQ(outer.message(), "api: run r1: store: append: session is busy");
  EXPECT_TRUE(is(outer, ErrBusy));
  EXPECT_TRUE(is(outer, middle));
  EXPECT_FALSE(is(outer, ErrOther)) << "identity, not text";
  // The search runs from the wrapper inwards, so an inner error does not match its wrapper.
  EXPECT_FALSE(is(ErrBusy, outer));
}

TEST(Error, TypedPayloadFoundAnywhereInChain) {
  const Error typed = Error::typed(WriteError{"stale"}, "write refused", ErrBusy);
  const Error outer = wrap("settings", wrap("write", typed));
  const WriteError* w = as<WriteError>(outer);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->kind, "stale");
  EXPECT_TRUE(is(outer, ErrBusy)) << "a typed error wraps its cause too";
  EXPECT_EQ(as<WriteError>(ErrBusy), nullptr);
}

TEST(Error, JoinedErrorIsEachCause) {
  const Error cause("the event consumer returned");
  // The joined text is passed separately from the causes, so ErrBusy is found although the message
  // does not mention it.
  const Error joined = Error::join(cause.message(), {cause, ErrBusy});
  EXPECT_EQ(joined.message(), "the event consumer returned");
  EXPECT_TRUE(is(wrap("turn", joined), cause));
  EXPECT_TRUE(is(wrap("turn", joined), ErrBusy));
}

TEST(Error, ErrnoTextAndCode) {
  const Error e = wrapf(Error::from_errno(ENOENT), "open {}", "/x");
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  EXPECT_EQ(errno_of(e), ENOENT);
  EXPECT_EQ(errno_of(ErrBusy), std::nullopt);
}

Result<int> half(int v) {
  if (v % 2 != 0) return failf("{} is odd", v);
  return v / 2;
}

Result<int> quarter(int v) {
  const int h = TRY(half(v));
  return TRY(half(h));
}

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  // half(6) gives 3 and half(3) then fails inside the second TRY, so the message names 3 and not
  // 6.
  EXPECT_EQ(quarter(6).error().message(), "3 is odd");
}

}  // namespace
}  // namespace tessarune
