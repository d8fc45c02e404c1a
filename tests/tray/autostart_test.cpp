// Launch at login against a real autostart folder in a temporary home:
// the entry's text, quoting, the desktop's own switch, AppImage and packaged
// paths, refreshes and the sandbox; every written entry passes
// desktop-file-validate and its Exec line round-trips through GDesktopAppInfo.
#include "desktop/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.h"
#include "base/strings.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

// The options capture this Rig by pointer, so it must outlive each LaunchAtLogin it makes and must
// not be moved. Changes to env, exe or sandbox after Make are seen by the next call that asks for
// them, while installed is copied at Make.
struct Rig {
  test::TempDir dir;
  std::map<std::string, std::string> env;
  std::string exe;
  tavro::sandbox::SandboxKind sandbox = tavro::sandbox::SandboxKind::kNone;
  std::string installed;

  Rig() {
    env["HOME"] = dir.File("home");
    env["XDG_CONFIG_HOME"] = dir.File("config");
    exe = dir.File("bin/zelmar-vpn");
    installed = dir.File("usr-bin-zelmar-vpn");
  }
  LaunchAtLogin Make() {
    AutostartOptions o;
    // The count check keeps operator[] from inserting the names that are merely asked for. An
    // unset variable and an empty one look the same to the caller.
    o.getenv = [this](const std::string& k) { return env.count(k) ? env[k] : ""; };
    o.executable = [this]() -> base::Result<std::string> { return exe; };
    o.sandboxKind = [this] { return sandbox; };
    o.installedPath = installed;
    return LaunchAtLogin(std::move(o));
  }
  std::string Entry() { return dir.File("config/autostart/zelmar-vpn.desktop"); }
  std::string Read() {
    // The marker keeps a missing entry distinct from an empty one.
    auto r = base::ReadFile(Entry());
    return r ? *r : "<missing>";
  }
  void Write(const std::string& text) {
    std::filesystem::create_directories(dir.File("config/autostart"));
    std::ofstream(Entry()) << text;
  }
};

// Exec and TryExec are passed separately because they are escaped differently. The flag follows
// the quoted path, outside its quotes.
std::string expectedEntry(const std::string& exec, const std::string& tryExec) {
  return "[Desktop Entry]\nType=Application\nName=Zelmar VPN\nExec=" + exec +
         " --autostart\nTryExec=" + tryExec + "\nIcon=zelmar-vpn\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// desktop-file-validate's verdict: its exit code and what it printed.
std::pair<int, std::string> validate(const std::string& path) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {-1, "pipe"};
  pid_t pid = ::fork();
  // The child sends both output streams into the pipe. It leaves through _exit, so buffers copied
  // from the test process are not flushed a second time, and 127 reports that the validator could
  // not be started.
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::execl("/usr/bin/desktop-file-validate", "desktop-file-validate", path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[512];
  // read returns 0 only once each write end is closed, which is why the parent closed its own
  // first. Draining the pipe before waitpid keeps a child with much output from blocking on a full
  // pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The argument vector GLib starts from the entry: its Exec value (through
// GDesktopAppInfo, or the key file alone), split as a shell would, with the
// "%%" field code expanded in each argument.
std::vector<std::string> launchArgv(const std::string& path, bool appInfo) {
  std::string cmd;
  if (appInfo) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    if (!info) return {"<unloadable>"};
    // The command line belongs to info, so it is copied into cmd before the unref.
    cmd = g_app_info_get_commandline(G_APP_INFO(info));
    g_object_unref(info);
  } else {
    GKeyFile* kf = g_key_file_new();
    if (g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
      // Reading the value undoes the key file's own escaping, and the shell split below undoes the
      // quoting. For a folder named a\b the entry holds four backslashes, this call returns two,
      // and the split leaves one.
      gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
      if (exec) cmd = exec;
      g_free(exec);
    }
    g_key_file_free(kf);
  }
  gchar** argv = nullptr;
  std::vector<std::string> out;
  // An empty command fails here as well. The marker makes the caller's comparison fail and shows
  // the text that could not be split.
  if (!g_shell_parse_argv(cmd.c_str(), nullptr, &argv, nullptr)) return {"<unparsable " + cmd + ">"};
  for (gchar** a = argv; *a; ++a) out.push_back(base::ReplaceAll(*a, "%%", "%"));
  g_strfreev(argv);
  return out;
}

TEST(Autostart, EnablingWritesTheEntry) {
  Rig r;
  auto la = r.Make();
  // Sync returns an Error that is true on failure, so ASSERT_FALSE here means that it succeeded.
  ASSERT_FALSE(la.Sync(true));
  EXPECT_EQ(r.Read(), expectedEntry(r.exe, r.exe));
  struct stat st {};
  ASSERT_EQ(::stat(r.Entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(r.dir.File("config/autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Again: the same text, and no temporary file left behind.
  ASSERT_FALSE(la.Sync(true));
  EXPECT_EQ(r.Read(), expectedEntry(r.exe, r.exe));
  EXPECT_EQ(test::ListDir(r.dir.File("config/autostart")), (std::vector<std::string>{"zelmar-vpn.desktop"}));
  // Disabling removes it; disabling again is fine.
  ASSERT_FALSE(la.Sync(false));
  EXPECT_EQ(r.Read(), "<missing>");
  EXPECT_FALSE(la.Sync(false));
}

// A space, backslash, dollar sign, double quote or parenthesis puts the whole Exec path in quotes,
// while a percent sign is only doubled. Inside the quotes a dollar sign gets a backslash, which
// the key file level doubles, so $x is stored with two in front. TryExec is neither quoted nor has
// its percent signs doubled; only its backslashes are.
TEST(Autostart, QuotingValidatesAndRoundTrips) {
  struct Case {
    std::string path;  // under the temporary folder
    std::string exec, tryExec;
  };
  // The cases' executables live in this Rig's folder, so it must stay alive through the loop. Each
  // round writes its entry into the folder of a Rig of its own.
  Rig probe;
  const std::string d = probe.dir.path();
  const Case cases[] = {
      {d + "/bin/zelmar-vpn", d + "/bin/zelmar-vpn", d + "/bin/zelmar-vpn"},
      {d + "/My Apps/zv", "\"" + d + "/My Apps/zv\"", d + "/My Apps/zv"},
      {d + "/50%/zv", d + "/50%%/zv", d + "/50%/zv"},
      {d + "/a\\b/zv", "\"" + d + "/a\\\\\\\\b/zv\"", d + "/a\\\\b/zv"},
      {d + "/$x/zv", "\"" + d + "/\\\\$x/zv\"", d + "/$x/zv"},
      {d + "/q\"t/zv", "\"" + d + "/q\\\\\"t/zv\"", d + "/q\"t/zv"},
      {d + "/5% (x)/zv", "\"" + d + "/5%% (x)/zv\"", d + "/5% (x)/zv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Rig r;
    r.exe = c.path;
    // GLib loads an entry only when its TryExec names an executable.
    std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
    std::ofstream(c.path) << "#!/bin/sh\n";
    std::filesystem::permissions(c.path, std::filesystem::perms(0755));
    auto la = r.Make();
    ASSERT_FALSE(la.Sync(true));
    EXPECT_EQ(r.Read(), expectedEntry(c.exec, c.tryExec));
    auto [code, out] = validate(r.Entry());
    EXPECT_EQ(code, 0) << out;
    // The validator can print warnings or hints and still exit with 0, so the output has to be
    // empty too.
    EXPECT_EQ(out, "");
    EXPECT_EQ(launchArgv(r.Entry(), false), (std::vector<std::string>{c.path, "--autostart"}));
    // GDesktopAppInfo looks for the program named before "%%" is expanded,
    // so it loads only entries without a percent sign.
    if (c.path.find('%') == std::string::npos) {
      EXPECT_EQ(launchArgv(r.Entry(), true), (std::vector<std::string>{c.path, "--autostart"}));
    }
  }
}

// A raw newline would end the Exec value and start another line of the entry. Byte 0x7f is listed
// because a check for values below 0x20 alone would miss it. A refused path leaves no entry
// behind.
TEST(Autostart, BadExecutablePaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"zelmar-vpn", "autostart executable path is not absolute"},
      {"", "autostart executable path is not absolute"},
      {"/opt/zel\nmar", "autostart executable path contains control characters"},
      {"/opt/zel\x7fmar", "autostart executable path contains control characters"},
  };
  for (const auto& [path, text] : cases) {
    Rig r;
    r.exe = path;
    base::Error e = r.Make().Sync(true);
    EXPECT_EQ(e.Text(), text);
    EXPECT_EQ(r.Read(), "<missing>");
  }
}

// Sync and Refresh report success yet leave even the outdated /old command as it is. Turning the
// setting off still deletes the entry. In the third text the spaces around the key and the value
// are ignored.
TEST(Autostart, AnEntryTheDesktopSwitchedOffIsLeftAlone) {
  const std::string offs[] = {
      "[Desktop Entry]\nExec=/old --autostart\nHidden=true\n",
      "[Desktop Entry]\nExec=/old --autostart\nX-GNOME-Autostart-enabled=false\n",
      "[Desktop Entry]\nExec=/old --autostart\n X-GNOME-Autostart-enabled = false \n",
  };
  for (const std::string& text : offs) {
    Rig r;
    r.Write(text);
    auto la = r.Make();
    EXPECT_FALSE(la.Sync(true));
    EXPECT_FALSE(la.Refresh(true));
    EXPECT_EQ(r.Read(), text);
    EXPECT_FALSE(la.Sync(false));
    EXPECT_EQ(r.Read(), "<missing>");
  }
  // The values are compared exactly: "True" is not "true" and "no" is not "false".
  EXPECT_FALSE(AutostartDisabledBySystem("Hidden=True\nX-GNOME-Autostart-enabled=no\n"));
}

TEST(Autostart, RefreshKeepsTheCommandCurrentButNeverCreates) {
  Rig r;
  auto la = r.Make();
  EXPECT_FALSE(la.Refresh(true));
  EXPECT_EQ(r.Read(), "<missing>");
  ASSERT_FALSE(la.Sync(true));
  // The executable is asked for on each call, so the existing la sees the move without being made
  // again.
  r.exe = r.dir.File("moved/zelmar-vpn");
  EXPECT_FALSE(la.Refresh(false));  // a refresh with the setting off does nothing
  EXPECT_EQ(DesktopEntryValue(r.Read(), "Exec"), r.dir.File("bin/zelmar-vpn") + " --autostart");
  EXPECT_FALSE(la.Refresh(true));
  EXPECT_EQ(r.Read(), expectedEntry(r.exe, r.exe));
}

TEST(Autostart, AppImageAndPackagedPaths) {
  {  // Inside APPDIR: the AppImage file itself.
    // The mount under APPDIR goes away when the AppImage exits, so an entry naming the program
    // inside it would fail at the next login.
    Rig r;
    std::filesystem::create_directories(r.dir.File("mnt/usr/bin"));
    r.env["APPDIR"] = r.dir.File("mnt");
    r.exe = r.dir.File("mnt/usr/bin/zelmar-vpn");
    r.env["APPIMAGE"] = r.dir.File("Zelmar.AppImage");
    ASSERT_FALSE(r.Make().Sync(true));
    EXPECT_EQ(DesktopEntryValue(r.Read(), "Exec"), r.dir.File("Zelmar.AppImage") + " --autostart");
    // An empty or relative APPIMAGE is an error; the path inside the mount is not used in its
    // place.
    for (const char* appimage : {"", "Zelmar.AppImage"}) {
      r.env["APPIMAGE"] = appimage;
      EXPECT_EQ(r.Make().Sync(true).Text(), "AppImage path is unavailable");
    }
    // Outside APPDIR the variables do not matter.
    r.exe = r.dir.File("mntx/zelmar-vpn");
    // "mntx" begins with the text of "mnt" but is a sibling folder, so a plain prefix comparison
    // would wrongly count it as inside APPDIR.
    EXPECT_FALSE(r.Make().Sync(true));
    EXPECT_EQ(DesktopEntryValue(r.Read(), "Exec"), r.exe + " --autostart");
  }
  {  // The packaged install, started through a link: its own path.
    Rig r;
    std::ofstream(r.installed) << "binary";
    std::filesystem::create_directories(r.dir.File("bin"));
    // The link and the packaged file are the same file on disk, so the entry names the packaged
    // path and not the link.
    std::filesystem::create_symlink(r.installed, r.exe);
    ASSERT_FALSE(r.Make().Sync(true));
    EXPECT_EQ(r.Read(), expectedEntry(r.installed, r.installed));
    // Another file at the packaged path is not this executable.
    std::filesystem::remove(r.exe);
    // The link had to be removed first, or this write would have gone through it into the packaged
    // file.
    std::ofstream(r.exe) << "other";
    ASSERT_FALSE(r.Make().Sync(true));
    EXPECT_EQ(r.Read(), expectedEntry(r.exe, r.exe));
  }
}

// In a sandbox the calls succeed without doing anything; not even the configuration folder is
// created. The entry written with the sandbox off then shows that disabling from inside one does
// not delete it either.
TEST(Autostart, SandboxTouchesNothing) {
  Rig r;
  r.sandbox = sandbox::SandboxKind::kFlatpak;
  auto la = r.Make();
  EXPECT_FALSE(la.Sync(true));
  EXPECT_FALSE(la.Refresh(true));
  EXPECT_FALSE(std::filesystem::exists(r.dir.File("config")));
  r.sandbox = sandbox::SandboxKind::kNone;
  ASSERT_FALSE(r.Make().Sync(true));
  r.sandbox = sandbox::SandboxKind::kSnap;
  EXPECT_FALSE(r.Make().Sync(false));
  EXPECT_NE(r.Read(), "<missing>");
}

// A relative XDG_CONFIG_HOME is ignored in favour of .config under HOME. With neither usable, the
// folder is placed under TMPDIR, and under /tmp when that is unset too.
TEST(Autostart, ConfigHome) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg"},
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"TMPDIR", "/var/tmp"}}, "/var/tmp/zelmar-config"},
      {{}, "/tmp/zelmar-config"},
  };
  for (const Case& c : cases) {
    // operator[] needs a map that is not const, hence the copy.
    auto env = c.env;
    EXPECT_EQ(LinuxConfigHome([&](const std::string& k) { return env.count(k) ? env[k] : ""; }), c.want);
  }
}

TEST(Autostart, EntryValue) {
  // The value starts after the first equals sign and is trimmed, so " a=b " gives "a=b". A line
  // without an equals sign gives an empty value.
  const char* text = "[Desktop Entry]\nExec = a=b \n[Other]\nHidden=true\nNoValue\n";
  EXPECT_EQ(DesktopEntryValue(text, "Exec"), "a=b");
  EXPECT_EQ(DesktopEntryValue(text, "Hidden"), "true");  // groups are not told apart
  EXPECT_EQ(DesktopEntryValue(text, "NoValue"), "");
  // Hidden stands under [Other] here and still counts as switched off.
  EXPECT_TRUE(AutostartDisabledBySystem(text));
}

}  // namespace
}  // namespace tavro::desktop
