#include "url_opener.h"

#include <glib.h>

#include "base/strings.h"

namespace tavro::shell {

base::Result<std::string> CheckOpenableURL(std::string_view text) {
  std::string url(base::TrimSpace(text));
  if (url.empty()) return base::Fail(base::Error::New("missing URL"));
  if (url.rfind("https://", 0) != 0) return base::Fail(base::Error::New("refusing to open a non-HTTPS URL"));
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7F) return base::Fail(base::Error::New("refusing to open a malformed URL"));
  }
  GError* err = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &err);
  if (!uri) {
    g_clear_error(&err);
    return base::Fail(base::Error::New("refusing to open a malformed URL"));
  }
  const char* host = g_uri_get_host(uri);
  bool ok = host && *host && !g_uri_get_userinfo(uri);
  g_uri_unref(uri);
  if (!ok) return base::Fail(base::Error::New("refusing to open a malformed URL"));
  return url;
}

base::Error OpenExternalURL(const UrlOpenerOptions& opts, std::string_view text) {
  auto url = CheckOpenableURL(text);
  if (!url) return url.error();
  if (opts.program.empty() || opts.program[0] != '/') return base::Error::New("opener is not an absolute path");
  gchar* argv[] = {const_cast<gchar*>(opts.program.c_str()), const_cast<gchar*>(url->c_str()), nullptr};
  GError* err = nullptr;
  // Without DO_NOT_REAP_CHILD GLib reaps the child itself.
  if (!g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                     nullptr, &err)) {
    std::string msg = err ? err->message : "spawn failed";
    g_clear_error(&err);
    return base::Error::New("open URL: " + msg);
  }
  return {};
}

}  // namespace tavro::shell
