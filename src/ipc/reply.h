// The reply of one exchange: where its JSON value ends in the bytes read so
// far, and how it becomes the envelope.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "ipc/protocol.h"

namespace tavro::ipc {

// Deepest nesting accepted in a reply; records of the protocol go four deep.
inline constexpr size_t kMaxReplyDepth = 64;

// Finds where the first JSON value in a growing buffer ends, so that the
// reply is parsed once, as soon as it is complete, without waiting for the
// daemon to close. This only follows strings and brackets; the parser checks
// the syntax afterwards.
class ReplyFrame {
 public:
  enum class State { kMore, kComplete, kTooDeep };

  // Looks at the bytes from where the previous call stopped.
  State Scan(std::string_view buf) {
    for (; pos_ < buf.size(); ++pos_) {
      const char c = buf[pos_];
      switch (mode_) {
        case Mode::kLeading:
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            begin_ = pos_ + 1;
            continue;
          }
          begin_ = pos_;
          if (c == '{' || c == '[') {
            mode_ = Mode::kContainer;
            depth_ = 1;
          } else if (c == '"') {
            mode_ = Mode::kString;
          } else {
            mode_ = Mode::kScalar;
          }
          continue;
        case Mode::kScalar:
          if (isScalarChar(c)) continue;
          end_ = pos_;
          return State::kComplete;
        case Mode::kString:
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            if (depth_ == 0) {
              end_ = pos_ + 1;
              return State::kComplete;
            }
            mode_ = Mode::kContainer;
          } else {
            // Plain text, most of a reply: go to the next quote or backslash at once.
            pos_ = skipPlainText(buf, pos_ + 1) - 1;
          }
          continue;
        case Mode::kContainer:
          if (c == '"') {
            mode_ = Mode::kString;
          } else if (c == '{' || c == '[') {
            if (++depth_ > kMaxReplyDepth) return State::kTooDeep;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0) {
              end_ = pos_ + 1;
              return State::kComplete;
            }
          }
          continue;
      }
    }
    return State::kMore;
  }

  // At the end of input: a bare number or word ends there.
  bool CompleteAtEnd(size_t size) {
    if (mode_ != Mode::kScalar) return false;
    end_ = size;
    return true;
  }
  bool Started() const { return mode_ != Mode::kLeading; }
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }

 private:
  enum class Mode { kLeading, kScalar, kString, kContainer };
  // The first quote or backslash in buf from pos on, else buf.size().
  static size_t skipPlainText(std::string_view buf, size_t pos) {
    while (pos < buf.size() && buf[pos] != '"' && buf[pos] != '\\') ++pos;
    return pos;
  }
  static bool isScalarChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
  }

  Mode mode_ = Mode::kLeading;
  size_t pos_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t depth_ = 0;
  bool escaped_ = false;
};

// Parses the text of one reply value (invalid UTF-8 replaced) into the
// envelope; the result member is moved, not copied.
base::Error ParseReply(std::string_view text, Response& out);

}  // namespace tavro::ipc
