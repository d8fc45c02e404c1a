/*
 * Checks the making, recognising and formatting of UUIDs, with a working random source and with a
 * failing one. The failing source is installed for the whole process, so the test that sets it
 * must also put the default back.
 */
#include "ids/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace tavro::ids {
namespace {

TEST(Ids, NewUUIDHasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUUID();
    ASSERT_TRUE(IsUUID(id)) << id;
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version.
    // Index 19 starts the fourth group and holds the variant.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, IsUUIDAcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Only the shape counts: hex digits in either case with dashes in their places. Version 7 and
  // variant c pass, and surrounding white space is ignored, but braces are not.
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"  123e4567-e89b-72d3-c456-426614174000\n", true},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"123e4567e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e4567-e89b-12d3-a456--26614174000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUID(c.text), c.ok) << c.text;
  std::array<uint8_t, 16> zero{};
  EXPECT_EQ(Format(zero), "00000000-0000-0000-0000-000000000000");
}

TEST(Ids, FailingRandomSourceFallsBack) {
  SetRandomSourceForTesting([](std::span<uint8_t>) { return false; });
  const std::string a = NewUUID();
  const std::string b = NewUUID();
  // Restored before the checks, so that a failing one cannot leave the source broken for later
  // tests.
  SetRandomSourceForTesting(nullptr);
  EXPECT_TRUE(IsUUID(a));
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, b) << "the counter changes between fallbacks";

  std::array<uint8_t, 20> longer;
  longer.fill(0xEE);
  // One call fills at most 16 bytes, so the last four of the 20 keep their 0xEE.
  fallbackFill(longer);
  for (size_t i = 16; i < 20; ++i) EXPECT_EQ(longer[i], 0xEE);
  std::array<uint8_t, 4> shorter{};
  fallbackFill(shorter);  // fills only four bytes
}

}  // namespace
}  // namespace tavro::ids
