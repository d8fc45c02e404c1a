// Where a reply's JSON value ends when its bytes arrive a few at a time.
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "ipc/records.h"
#include "ipc/reply.h"

namespace tavro::ipc {
namespace {

// Checks how ReplyFrame finds one JSON value in a growing buffer, and how ParseReply decodes reply
// text. Scan gets the whole buffer so far, not just the new bytes, and returns kMore until it sees
// the value end; begin() and end() then mark the value inside that buffer. A bare number or
// literal has no closing mark, so CompleteAtEnd settles it once the bytes run out.
struct FrameCase {
  const char* bytes;
  const char* value;  // the framed value; nullptr when the value is never complete
  bool needs_end;     // complete only once the peer closes
};

TEST(ReplyFrame, FindsTheEndOfTheFirstValueWhateverTheReadSizes) {
  const FrameCase cases[] = {
      {R"({"ok":true})", R"({"ok":true})", false},
      {" \r\n\t{\"ok\":true}\n", R"({"ok":true})", false},
      {R"({"a":"}"} trailing)", R"({"a":"}"})", false},
      {R"({"a":"\"}"}{"b":1})", R"({"a":"\"}"})", false},
      {R"({"a":"\\"}x)", R"({"a":"\\"})", false},
      {R"([1,[2,{"c":[]}]]])", R"([1,[2,{"c":[]}]])", false},
      {R"("top \" level"rest)", R"("top \" level")", false},
      {"12345\n", "12345", false},
      {"-1.5e3", "-1.5e3", true},
      {"true", "true", true},
      {R"({"ok":tr)", nullptr, false},
      {R"({"a":"never closed})", nullptr, false},
      {"   ", nullptr, false},
  };
  for (const FrameCase& c : cases) {
    const std::string all = c.bytes;
    // A step of 1 parts a backslash from the quote it escapes, so the frame must carry its string
    // state from one Scan to the next. The last size delivers everything in one call.
    for (size_t step : {size_t{1}, size_t{2}, size_t{7}, all.size() ? all.size() : 1}) {
      ReplyFrame frame;
      std::string buf;
      ReplyFrame::State st = ReplyFrame::State::kMore;
      for (size_t i = 0; i < all.size() && st == ReplyFrame::State::kMore; i += step) {
        buf += all.substr(i, step);
        st = frame.Scan(buf);
      }
      bool complete = st == ReplyFrame::State::kComplete;
      if (!complete && st == ReplyFrame::State::kMore) {
        complete = frame.CompleteAtEnd(buf.size());
        // Finishing here is allowed just for rows marked needs_end, such as "true". A bracketed
        // value must already have been found by Scan, or a client would wait for the peer to
        // close.
        EXPECT_TRUE(!complete || c.needs_end) << c.bytes;
      }
      if (!c.value) {
        EXPECT_FALSE(complete) << c.bytes << " step " << step;
        continue;
      }
      ASSERT_TRUE(complete) << c.bytes << " step " << step;
      // The range leaves out leading whitespace and trailing bytes: for the row that opens with "
      // \r\n\t" the value begins at offset 4.
      EXPECT_EQ(buf.substr(frame.begin(), frame.end() - frame.begin()), c.value) << c.bytes << " step " << step;
    }
  }
}

TEST(ReplyFrame, RefusesNestingBeyondTheLimit) {
  // The limit itself is still accepted; one level more is refused.
  for (size_t depth : {kMaxReplyDepth, kMaxReplyDepth + 1}) {
    ReplyFrame frame;
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    const ReplyFrame::State st = frame.Scan(text);
    EXPECT_EQ(st, depth > kMaxReplyDepth ? ReplyFrame::State::kTooDeep : ReplyFrame::State::kComplete) << depth;
  }
  // Brackets inside strings do not count.
  ReplyFrame frame;
  EXPECT_EQ(frame.Scan("{\"a\":\"" + std::string(500, '[') + "\"}"), ReplyFrame::State::kComplete);
}

// Peers write forms the parser alone refuses: a number beyond a double and a
// lone surrogate escape. Only a member that receives such a number fails.
TEST(ParseReply, ReadsWhatOtherProgramsWrite) {
  Response r;
  const base::Error err =
      ParseReply(R"({"ok":true,"extra":1e400,"result":{"downlinkIdleSeconds":-1e999,"note":"a\ud800b"}})", r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(r.ok);
  // The lone surrogate becomes U+FFFD, whose UTF-8 bytes are EF BF BD. The literal is split
  // because b is a hex digit and would otherwise be read as part of the \xBD escape.
  EXPECT_EQ(r.result["note"], "a\xEF\xBF\xBD"
                              "b");
  EXPECT_TRUE(json::IsOutOfRangeNumber(r.result["downlinkIdleSeconds"]));
  StatusResult status;
  const base::Error typed = json::DecodeValue(r.result, status);
  ASSERT_TRUE(typed);
  EXPECT_TRUE(base::Is(typed, json::ErrType));
  EXPECT_NE(typed.Text().find("downlinkIdleSeconds"), std::string::npos) << typed.Text();
  // The message names the field but leaves out the number that did not fit.
  EXPECT_EQ(typed.Text().find("999"), std::string::npos) << typed.Text();
}

TEST(ParseReply, SyntaxErrorsQuoteNothingOfTheReply) {
  // The texts break in three places: after a finished member, where a value should start, and at
  // the first byte.
  for (const char* text : {R"({"ok":true,"token":"secret"x})", R"({"ok":secret})", "secret"}) {
    Response r;
    const base::Error err = ParseReply(text, r);
    ASSERT_TRUE(err) << text;
    EXPECT_TRUE(base::Is(err, json::ErrSyntax)) << err.Text();
    EXPECT_TRUE(base::HasPrefix(err.Text(), "decode reply: invalid JSON")) << err.Text();
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("last read"), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace tavro::ipc
