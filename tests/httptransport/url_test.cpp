// The URL module: the one parser, the one loopback rule and the checked path
// segment.
#include "httptransport/url.h"

#include <gtest/gtest.h>

namespace tavro::httptransport {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    const char* in;
    URLRules rules;
    const char* scheme;
    const char* host;
    const char* port;
    int portNumber;
    const char* path;
    bool user;
  } cases[] = {
      {"HTTPS://Api.Example.com/a/b", {}, "https", "Api.Example.com", "", 443, "/a/b", false},
      {"http://127.0.0.1:8080", {}, "http", "127.0.0.1", "8080", 8080, "/", false},
      {"https://[::1]:9443/x", {}, "https", "::1", "9443", 9443, "/x", false},
      {"https://u:p@h.test/", {}, "https", "h.test", "", 443, "/", true},
      {"https://h.test/a/../b", {}, "https", "h.test", "", 443, "/b", false},
      {"https://h.test/a/../b", {.pathAsIs = true}, "https", "h.test", "", 443, "/a/../b", false},
      {"foo://h.test:7/", {.anyScheme = true}, "foo", "h.test", "7", 7, "/", false},
      {"foo://h.test/", {.anyScheme = true}, "foo", "h.test", "", 0, "/", false},
  };
  for (const auto& c : cases) {
    auto got = ParseURL(c.in, c.rules);
    // The fields below are read through got, so a refused row has to stop the test here.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->scheme, c.scheme) << c.in;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
    EXPECT_EQ(got->portNumber, c.portNumber) << c.in;
    EXPECT_EQ(got->path, c.path) << c.in;
    EXPECT_EQ(got->hasUser, c.user) << c.in;
    EXPECT_EQ(got->hasPassword, c.user) << c.in;
  }
}

TEST(ParseURL, RefusalsNameTheText) {
  for (const char* in : {"", "foo://h.test/", "https://h.test:99999/", "no scheme"}) {
    auto got = ParseURL(in);
    ASSERT_FALSE(got) << in;
    // rfind with position 0 can match only at the start, so this is a prefix check; the reason
    // after the colon is left open.
    EXPECT_EQ(got.error().Text().rfind(std::string("parse \"") + in + "\": ", 0), 0u) << got.error().Text();
  }
}

// A name counts only as localhost itself or below it after a dot, which is why "notlocalhost" and
// "localhost.evil" fail.
TEST(IsLoopbackHost, OneRule) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},   {"LocalHost", true},       {"api.localhost", true}, {"127.0.0.1", true},
      {"127.9.8.7", true},   {"::1", true},             {"[::1]", true},         {"[0:0:0:0:0:0:0:1]", true},
      {"128.0.0.1", false},  {"localhost.evil", false}, {"notlocalhost", false}, {"::2", false},
      {"", false},           {"10.0.0.1", false},       {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

TEST(PathSegment, RefusesDotsAndEscapes) {
  for (const char* bad : {"", ".", ".."}) {
    auto got = PathSegment("node id", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidID));
    EXPECT_EQ(got.error().Text(), std::string("invalid node id \"") + bad + "\"");
  }
  // Only a whole segment of one or two dots is refused. Here the slash becomes %2F, so the text
  // stays one segment.
  EXPECT_EQ(PathSegment("node id", "../x").value_or(""), "..%2Fx");
  EXPECT_EQ(PathSegment("node id", "a b").value_or(""), "a%20b");
  EXPECT_EQ(PathSegment("node id", "...").value_or(""), "...");
}

}  // namespace
}  // namespace tavro::httptransport
