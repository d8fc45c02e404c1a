// Small helpers shared by many concerns.
#include "desktop/helpers.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "desktop/app.h"
#include "httptransport/url.h"

extern char** environ;

namespace tavro::desktop {

bool isCaptivePortalProbeURL(std::string_view url) {
  const std::string text(url);
  // Anything the parser would have to repair or that carries more than a
  // plain address is refused: "?", "#", "@" and blanks.
  if (text.find_first_of("?#@ \t\r\n\\") != std::string::npos) return false;
  auto u = httptransport::ParseURL(text);
  if (!u) return false;
  if (!base::HasPrefix(text, "http://")) return false;  // the scheme exactly, lower case
  if (u->scheme != "http" || u->hasUser || u->hasPassword || !u->port.empty()) return false;
  return u->host == kCaptivePortalProbeHost && u->path == "/connecttest.txt";
}

base::Error checkExternalURL(std::string_view url) {
  if (url.empty()) return base::Error::New("missing URL");
  if (isCaptivePortalProbeURL(url)) return {};
  if (base::HasPrefix(base::ToLower(url), "https://")) return {};
  return base::Error::New("refusing to open a non-HTTPS URL");
}

std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    const std::string_view v = base::TrimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::vector<std::string> compactStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    const std::string_view v = base::TrimSpace(t);
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

base::Result<pid_t> spawnProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0].front() != '/') {
    return base::Fail(base::Error::New("refusing to start a program without an absolute path"));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return base::Fail(base::Error::New("exec: \"" + argv[0] + "\": " + std::strerror(rc)));
  return pid;
}

base::Error App::startDetached(const std::vector<std::string>& argv) {
  if (options_.opener) return options_.opener(argv);
  auto pid = spawnProgram(argv);
  if (!pid) return pid.error();
  // Reaped in the background: the caller does not wait for the program.
  const pid_t child = *pid;
  background_.Go([child](const base::Context&) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

base::Error App::openExternalURL(const std::string& url) {
  const std::string trimmed(base::TrimSpace(url));
  if (base::Error e = checkExternalURL(trimmed)) return e;
  // The address is one argument of its own: it can never become an option
  // or a command.
  return startDetached({"/usr/bin/xdg-open", trimmed});
}

}  // namespace tavro::desktop
