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

base::Error OpenExternalURL(const UrlOpenerOptions& opts, std::string_view text,
                            std::function<void(const base::Error&)> failed) {
  auto url = CheckOpenableURL(text);
  if (!url) return url.error();
  if (opts.program.empty() || opts.program[0] != '/') return base::Error::New("opener is not an absolute path");
  gchar* argv[] = {const_cast<gchar*>(opts.program.c_str()), const_cast<gchar*>(url->c_str()), nullptr};
  GError* err = nullptr;
  // The child is reaped by a watch on the main loop, which also reads how it ended.
  GPid pid = 0;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL |
                                              G_SPAWN_DO_NOT_REAP_CHILD);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &err)) {
    std::string msg = err ? err->message : "spawn failed";
    g_clear_error(&err);
    return base::Error::New("open URL: " + msg);
  }
  auto* report = new std::function<void(const base::Error&)>(std::move(failed));
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      [](GPid child, gint status, gpointer data) {
        auto* report = static_cast<std::function<void(const base::Error&)>*>(data);
        GError* exitErr = nullptr;
        if (!g_spawn_check_wait_status(status, &exitErr) && *report) {
          (*report)(base::Error::New(std::string("the browser could not be opened: ") +
                                     (exitErr ? exitErr->message : "the opener failed")));
        }
        g_clear_error(&exitErr);
        g_spawn_close_pid(child);
      },
      report, [](gpointer data) { delete static_cast<std::function<void(const base::Error&)>*>(data); });
  return {};
}

}  // namespace tavro::shell
