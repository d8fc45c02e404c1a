/*
 * Checks how the app channel, version and User-Agent texts are derived from the build values
 * behind detail::Values(), shared mutable state that the fixture copies before each test and puts
 * back afterwards.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace tavro::version {
namespace {

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = detail::Values(); }
  void TearDown() override { detail::Values() = saved_; }
  detail::BuildValues saved_;
};

TEST_F(VersionTest, ChannelMapping) {
  struct Case {
    const char* raw;
    const char* channel;
  };
  // Surrounding blanks and letter case do not count, so " Release " gives release, while beta and
  // the empty text fall to dev.
  for (const Case& c : {Case{" Release ", "release"}, Case{"TEST", "test"}, Case{"beta", "dev"}, Case{"", "dev"},
                        Case{"dev", "dev"}}) {
    detail::Values().channel = c.raw;
    EXPECT_EQ(AppChannel(), c.channel) << c.raw;
  }
}

TEST_F(VersionTest, UserAgentWithAndWithoutBuildNumber) {
  detail::Values() = {"1.1.7", "117.d2c3a2be", "release"};
  EXPECT_EQ(UserAgent(), "Tavro-Linux/1.1.7 (release; build 117.d2c3a2be)");
  detail::Values().build_number = "   ";
  EXPECT_EQ(UserAgent(), "Tavro-Linux/1.1.7 (release)");
  // An empty version still reads as 1.1.7, and the User-Agent uses that same fallback.
  detail::Values().version = "";
  detail::Values().channel = "test";
  EXPECT_EQ(AppVersion(), "1.1.7");
  EXPECT_EQ(UserAgent(), "Tavro-Linux/1.1.7 (test)");
  EXPECT_TRUE(IsTest());
}

}  // namespace
}  // namespace tavro::version
