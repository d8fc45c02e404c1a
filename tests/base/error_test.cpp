#include "base/error.h"

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

const Error kSentinel = Error::New("sentinel");
const Error kOther = Error::New("other");

struct Payload {
  int code;
};

TEST(Error, WrapKeepsIdentityAndText) {
  Error e = Wrap(Wrap(kSentinel, "inner: "), "outer: ");
  EXPECT_EQ(e.Text(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_FALSE(Is(e, kOther));
  EXPECT_FALSE(Is(Error::New("sentinel"), kSentinel)) << "identity, not text";
  EXPECT_FALSE(Wrap(Error(), "x: ")) << "wrapping nothing gives nothing";
  EXPECT_EQ(Error().Text(), "<nil>");
}

TEST(Error, TagsPayloadsAndJoinedCauses) {
  Error tagged = Error::New("stale").Tagged(kSentinel);
  EXPECT_EQ(tagged.Text(), "stale");
  EXPECT_TRUE(Is(Wrap(tagged, "a: "), kSentinel));

  Error withPayload = MakeError("api failed", {}, Payload{7});
  Error wrapped = WrapWithText(withPayload, "call: api failed (7)");
  ASSERT_NE(As<Payload>(wrapped), nullptr);
  EXPECT_EQ(As<Payload>(wrapped)->code, 7);
  EXPECT_EQ(As<int>(wrapped), nullptr);

  Error both = WrapAll({kSentinel, kOther}, "two");
  EXPECT_TRUE(Is(both, kSentinel));
  EXPECT_TRUE(Is(both, kOther));
}

}  // namespace
}  // namespace tavro::base
