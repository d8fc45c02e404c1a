// Where a reply's JSON value ends when its bytes arrive a few at a time.
#include <gtest/gtest.h>

#include <string>

#include "ipc/reply.h"

namespace tavro::ipc {
namespace {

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
        EXPECT_TRUE(!complete || c.needs_end) << c.bytes;
      }
      if (!c.value) {
        EXPECT_FALSE(complete) << c.bytes << " step " << step;
        continue;
      }
      ASSERT_TRUE(complete) << c.bytes << " step " << step;
      EXPECT_EQ(buf.substr(frame.begin(), frame.end() - frame.begin()), c.value) << c.bytes << " step " << step;
    }
  }
}

TEST(ReplyFrame, RefusesNestingBeyondTheLimit) {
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

}  // namespace
}  // namespace tavro::ipc
