#include "ipc/reply.h"

#include "base/strings.h"

namespace tavro::ipc {

namespace {
// Most replies are plain ASCII, which needs no UTF-8 check.
bool isASCII(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}
}  // namespace

base::Error ParseReply(std::string_view text, Response& out) {
  std::string clean;
  if (!isASCII(text) && !base::ValidUTF8(text)) {
    clean = base::SanitizeUTF8(text);
    text = clean;
  }
  json::Value value;
  if (!json::ParseValue(text, value)) return base::Wrap(json::SyntaxError(text), "decode reply: ");
  // The result is moved out rather than copied; the rest decodes by the table.
  json::Value result;
  if (value.is_object()) {
    if (const json::Value* r = json::FindMember(value, "result")) {
      result = std::move(*const_cast<json::Value*>(r));
      *const_cast<json::Value*>(r) = nullptr;
    }
  }
  if (base::Error e = json::DecodeValue(value, out)) return base::Wrap(e, "decode reply: ");
  out.result = std::move(result);
  return {};
}

}  // namespace tavro::ipc
