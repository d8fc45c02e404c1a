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
  bool parsed = false;
  try {
    parsed = json::ParseValue(text, value);
  } catch (const std::exception& e) {
    return base::MakeError(std::string("decode reply: ") + e.what(), {json::ErrSyntax});
  }
  if (!parsed) {
    // Parse again with exceptions for the parser's account of what is wrong.
    try {
      json::Value again = json::Value::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
      std::string what = e.what();
      if (size_t pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
      return base::MakeError("decode reply: invalid JSON: " + what, {json::ErrSyntax});
    }
    return base::MakeError("decode reply: invalid JSON", {json::ErrSyntax});
  }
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
