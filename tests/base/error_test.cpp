/*
 * Builds small error chains by wrapping, tagging and joining, then checks the text they show and
 * the causes that can still be found in them. Two file-wide sentinels act as the causes. They are
 * matched by identity, so a fresh error with the same words counts as a different one.
 */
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
  // A tag adds a cause that Is finds, while the text stays "stale": the sentinel's words do not
  // show.
  Error tagged = Error::New("stale").Tagged(kSentinel);
  EXPECT_EQ(tagged.Text(), "stale");
  EXPECT_TRUE(Is(Wrap(tagged, "a: "), kSentinel));

  Error withPayload = MakeError("api failed", {}, Payload{7});
  // The given text replaces the old one instead of going in front of it, yet the payload stays
  // reachable by its type.
  Error wrapped = WrapWithText(withPayload, "call: api failed (7)");
  ASSERT_NE(As<Payload>(wrapped), nullptr);
  EXPECT_EQ(As<Payload>(wrapped)->code, 7);
  EXPECT_EQ(As<int>(wrapped), nullptr);

  Error both = WrapAll({kSentinel, kOther}, "two");
  EXPECT_TRUE(Is(both, kSentinel));
  EXPECT_TRUE(Is(both, kOther));
}

TEST(Error, JoinErrorsKeepsEverySetErrorInOrder) {
  const Error third = Error::New("third");
  struct Case {
    const char* name;
    std::vector<Error> errs;
    const char* text;  // nullptr: no error
    std::vector<Error> reachable;
    bool itself;  // the one set error comes back as it is
  };
  const Case cases[] = {
      {"none", {}, nullptr, {}, false},
      {"only empty ones", {Error(), Error()}, nullptr, {}, false},
      {"one among empty ones", {Error(), kSentinel, Error()}, "sentinel", {kSentinel}, true},
      {"two", {kSentinel, kOther}, "sentinel\nother", {kSentinel, kOther}, false},
      {"three, an empty one skipped", {kOther, Error(), kSentinel, third}, "other\nsentinel\nthird",
       {kOther, kSentinel, third}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error joined = JoinErrors(c.errs);
    if (!c.text) {
      EXPECT_FALSE(joined);
      // Rows without an error have an empty reachable list, so front() below must not run for
      // them.
      continue;
    }
    EXPECT_EQ(joined.Text(), c.text);
    for (const Error& e : c.reachable) EXPECT_TRUE(Is(joined, e)) << e.Text();
    // One set error comes back as that very error. Two or more give a new one, in which Is finds
    // the first cause though SameAs is false.
    EXPECT_EQ(joined.SameAs(c.reachable.front()), c.itself);
  }
  EXPECT_FALSE(Is(JoinErrors({kSentinel, kOther}), third));
}

}  // namespace
}  // namespace tavro::base
