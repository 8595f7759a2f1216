/*
 * Tests error wrapping, the kind search through the cause chain, and the ok, value and error forms
 * of Status and Result.
 */
#include "app/internal/base/error.h"

#include <gtest/gtest.h>

namespace vindle {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndJoinsTexts) {
  Error inner("lookup x: no such host", Error::Kind::kNameResolution);
  Error mid = Error::Wrap("Get \"https://x/\": ", inner);
  // Two wraps build a three-deep chain; the outer text is both prefixes followed by the inner
  // text, with no separator added.
  Error outer = Error::Wrap("orvel api call fail ", mid);

  EXPECT_EQ(outer.text(),
            "orvel api call fail Get \"https://x/\": lookup x: no such host");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), mid.text());
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->text(), "lookup x: no such host");
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);

  // outer and mid are kGeneric themselves; kNameResolution is found on inner through the chain.
  EXPECT_TRUE(outer.Is(Error::Kind::kNameResolution));
  EXPECT_FALSE(outer.Is(Error::Kind::kTemporary));
  EXPECT_FALSE(Error("plain").Is(Error::Kind::kNameResolution));
}

TEST(ErrorTest, EmptyTextIsStillAnError) {
  // An empty text still makes a failed Status, because ok() depends on holding an Error and not on
  // its text.
  Status s = Error("");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "");
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Error::Wrap("parse failed: ", Error("")).text(), "parse failed: ");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  EXPECT_TRUE(good.status().ok());

  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
  ASSERT_FALSE(bad.status().ok());
  EXPECT_EQ(bad.status().error().text(), "nope");
}

}  // namespace
}  // namespace vindle
