#include "desktop/autostart.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/files.h"
#include "base/strings.h"
#include "sandbox/sandbox.h"

namespace tavro::desktop {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kReserved = " \"'\\><~|&;$*?#()`";

std::string envOf(const AutostartOptions& o, const char* name) { return o.getenv ? o.getenv(name) : ""; }

bool absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string randomPart() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

}  // namespace

AutostartOptions AutostartOptions::Real() {
  AutostartOptions o;
  o.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  o.executable = []() -> Result<std::string> {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return base::Fail(base::PathError("readlink", "/proc/self/exe", errno));
    return std::string(buf, static_cast<size_t>(n));
  };
  o.sandboxKind = [] { return sandbox::Kind(); };
  return o;
}

std::string LinuxConfigHome(const std::function<std::string(const std::string&)>& getenv) {
  const std::string xdg = getenv ? getenv("XDG_CONFIG_HOME") : "";
  if (absolute(xdg)) return xdg;
  const std::string home = getenv ? getenv("HOME") : "";
  if (!home.empty()) return base::JoinPath(home, ".config");
  std::string tmp = getenv ? getenv("TMPDIR") : "";
  if (tmp.empty()) tmp = "/tmp";
  return base::JoinPath(tmp, "zelmar-config");
}

std::string DesktopExecArg(std::string_view path) {
  const std::string escaped = base::ReplaceAll(path, "%", "%%");
  if (escaped.find_first_of(kReserved) == std::string::npos) return escaped;
  std::string quoted;
  for (char c : escaped) {
    if (c == '\\' || c == '"' || c == '`' || c == '$') quoted += '\\';
    quoted += c;
  }
  return "\"" + base::ReplaceAll(quoted, "\\", "\\\\") + "\"";
}

std::string DesktopEntryValue(std::string_view text, std::string_view key) {
  for (const std::string& line : base::Split(text, "\n")) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (base::TrimSpace(std::string_view(line).substr(0, eq)) == key) {
      return std::string(base::TrimSpace(std::string_view(line).substr(eq + 1)));
    }
  }
  return "";
}

bool AutostartDisabledBySystem(std::string_view text) {
  return DesktopEntryValue(text, "Hidden") == "true" || DesktopEntryValue(text, "X-GNOME-Autostart-enabled") == "false";
}

LaunchAtLogin::LaunchAtLogin(AutostartOptions opts) : opts_(std::move(opts)) {}

bool LaunchAtLogin::sandboxed() const {
  return opts_.sandboxKind && opts_.sandboxKind() != sandbox::SandboxKind::kNone;
}

std::string LaunchAtLogin::EntryPath() const {
  return base::JoinPath(base::JoinPath(LinuxConfigHome(opts_.getenv), "autostart"), kAutostartFileName);
}

Result<std::string> LaunchAtLogin::Executable() const {
  if (!opts_.executable) return base::Fail(Error::New("executable path is unavailable"));
  auto exe = opts_.executable();
  if (!exe) return exe;
  const std::string appdir = envOf(opts_, "APPDIR");
  if (absolute(appdir)) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::canonical(appdir, ec);
    if (ec) dir = appdir;
    const std::string rel = std::filesystem::path(*exe).lexically_relative(dir).string();
    if (!rel.empty() && rel != ".." && !base::HasPrefix(rel, "../")) {
      const std::string appimage = envOf(opts_, "APPIMAGE");
      if (!absolute(appimage)) return base::Fail(Error::New("AppImage path is unavailable"));
      return appimage;
    }
  }
  struct stat installed {}, running {};
  if (::stat(opts_.installedPath.c_str(), &installed) == 0 && ::stat(exe->c_str(), &running) == 0 &&
      installed.st_dev == running.st_dev && installed.st_ino == running.st_ino) {
    return opts_.installedPath;
  }
  return exe;
}

Result<std::string> LaunchAtLogin::DesktopEntry(const std::string& executable) {
  if (!absolute(executable)) return base::Fail(Error::New("autostart executable path is not absolute"));
  for (unsigned char c : executable) {
    if (c < 32 || c == 127) return base::Fail(Error::New("autostart executable path contains control characters"));
  }
  return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=Zelmar VPN\n" + "Exec=" +
         DesktopExecArg(executable) + " --autostart\n" + "TryExec=" + base::ReplaceAll(executable, "\\", "\\\\") +
         "\n" + "Icon=zelmar-vpn\n" + "Terminal=false\n" + "X-GNOME-Autostart-enabled=true\n";
}

Error LaunchAtLogin::WriteEntry(const std::string& path) const {
  auto exe = Executable();
  if (!exe) return exe.error();
  auto text = DesktopEntry(*exe);
  if (!text) return text.error();
  const std::string dir = base::DirName(path);
  if (Error e = base::MakeDirs(dir, 0700)) return e;

  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    tmp = base::JoinPath(dir, ".zelmar-vpn-" + randomPart() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::PathError("open", tmp, errno);
  }
  if (fd < 0) return base::PathError("open", tmp, EEXIST);

  std::vector<Error> errs;
  size_t off = 0;
  while (off < text->size()) {
    const ssize_t n = ::write(fd, text->data() + off, text->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      errs.push_back(base::PathError("write", tmp, errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0) errs.push_back(base::PathError("chmod", tmp, errno));
  if (::close(fd) != 0) errs.push_back(base::PathError("close", tmp, errno));
  if (!errs.empty()) {
    ::unlink(tmp.c_str());
    return base::JoinErrors(errs);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = base::PathError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

Error LaunchAtLogin::Sync(bool enabled) const {
  if (sandboxed()) return {};
  const std::string path = EntryPath();
  if (!enabled) return base::RemoveFile(path);
  auto existing = base::ReadFile(path, 1 << 20);
  if (!existing && !base::Is(existing.error(), base::ErrNotExist)) return existing.error();
  if (existing && AutostartDisabledBySystem(*existing)) return {};
  return WriteEntry(path);
}

Error LaunchAtLogin::Refresh(bool enabled) const {
  if (!enabled || sandboxed()) return {};
  const std::string path = EntryPath();
  auto existing = base::ReadFile(path, 1 << 20);
  if (!existing) return base::Is(existing.error(), base::ErrNotExist) ? Error() : existing.error();
  if (AutostartDisabledBySystem(*existing)) return {};
  auto exe = Executable();
  if (!exe) return exe.error();
  if (DesktopEntryValue(*existing, "Exec") == DesktopExecArg(*exe) + " --autostart") return {};
  return WriteEntry(path);
}

}  // namespace tavro::desktop
