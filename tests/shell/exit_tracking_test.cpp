// Exit reasons, exit records and the stack-text rules behind exit sites.
#include <gtest/gtest.h>

#include "exit_tracking.h"

namespace tavro::shell {
namespace {

// Hints and marks settle in opposite ways. While nothing is marked the newest hint supplies the
// reason, so system_end_session replaces wm_close. Once marked, the first mark stays, so tray_quit
// can't displace signal_interrupt.
TEST(ExitTracker, FirstMarkWinsAndTheHintFillsIn) {
  ExitTracker t;
  auto c = t.current();
  EXPECT_FALSE(c.marked);
  EXPECT_EQ(c.reason, "");
  EXPECT_EQ(c.site, "wndproc");
  t.markHint("wm_close");
  t.markHint("system_end_session");
  EXPECT_EQ(t.current().reason, "system_end_session");
  t.mark("signal_interrupt", "");
  t.mark("tray_quit", "tray");
  c = t.current();
  EXPECT_TRUE(c.marked);
  EXPECT_EQ(c.reason, "signal_interrupt");
  // The empty site belongs to the winning mark: it replaces the default "wndproc" and isn't filled
  // in from the later "tray".
  EXPECT_EQ(c.site, "");
}

TEST(ExitRecords, TruncateOnCharacterBoundaries) {
  std::string twoByte;
  for (int i = 0; i < 125; ++i) twoByte += "é";  // 250 bytes
  // Each é takes two bytes, so 200 bytes hold exactly 100 whole characters and the cut needs no
  // step back.
  std::string cut = truncateDiagnostic(twoByte, 200);
  EXPECT_EQ(cut, twoByte.substr(0, 200) + "…");
  std::string odd = "a" + twoByte;  // the limit falls inside a character
  // The leading "a" moves every é to an odd offset. The one at bytes 199 and 200 straddles the
  // limit, so the cut falls back to 199 bytes; the ellipsis comes on top of the limit.
  EXPECT_EQ(truncateDiagnostic(odd, 200), odd.substr(0, 199) + "…");
  EXPECT_EQ(truncateDiagnostic("  short \n", 200), "short");
  EXPECT_EQ(truncateDiagnostic("exactly", 7), "exactly");
}

TEST(ExitRecords, PanicFramesKeepNamesOnly) {
  const std::string stack =
      "thread 7 [running]:\n"
      "std::terminate()\n\tlibstdc++\n"
      "panic(boom)\n"
      "thread 7 [running]:\n"
      "__cxa_throw(void*)\n\tlibstdc++\n"
      "tavro::shell::Bridge::Handle(tavro::base::Context const&, std::basic_string_view<char>) const\n\tzelmar-vpn\n"
      "(anonymous namespace)::worker(std::function<void ()>)\n\tzelmar-vpn\n"
      "(bare)\n\tzelmar-vpn\n"
      "0x55d0c0ffee10()\n\tzelmar-vpn\n"
      "std::thread::_State_impl::_M_run()\n\tlibstdc++\n"
      "panicking::helper()\n"
      "start_thread\n";
  // Frames above the panic line, runtime frames, bare addresses and panicking:: helpers drop out.
  // Only the argument list is cut from a name, so a leading "(anonymous namespace)" or "(bare)"
  // survives, and start_thread counts without parentheses.
  EXPECT_EQ(PanicFrames(stack, 12),
            (std::vector<std::string>{"tavro::shell::Bridge::Handle", "(anonymous namespace)::worker", "(bare)",
                                      "start_thread"}));
  EXPECT_EQ(PanicFrames(stack, 2).size(), 2u);
  // Without a panic line every frame counts.
  EXPECT_EQ(PanicFrames("main()\n\tx\nfoo(int)\n", 12), (std::vector<std::string>{"main", "foo"}));
}

TEST(ExitRecords, QuitCallersFollowTheQuitOperation) {
  const std::string dump =
      "thread 1 [running]:\n"
      "other::thing()\n\tx\n"
      "\n"
      "thread 2 [running]:\n"
      "tavro::shell::CurrentStack(std::basic_string_view<char>)\n\tx\n"
      "tavro::shell::Shell::Quit()\n\tx\n"
      "tavro::shell::trayQuit()\n\tx\n"
      "tavro::shell::menuActivated(int)\n\tx\n"
      "g_main_dispatch\n";
  // Only the thread that holds the quit call is read, from the frame below Shell::Quit() down, so
  // other::thing in thread 1 is left out. A dump with no quit call gives an empty list.
  EXPECT_EQ(QuitCallers(dump, 6),
            (std::vector<std::string>{"tavro::shell::trayQuit", "tavro::shell::menuActivated", "g_main_dispatch"}));
  EXPECT_EQ(QuitCallers(dump, 1).size(), 1u);
  EXPECT_TRUE(QuitCallers("thread 1 [running]:\nfoo()\n", 6).empty());
  EXPECT_EQ(JoinFrames({"a", "b", "c"}, 2), "a < b");
}

TEST(ExitRecords, CurrentStackReadsAsFrames) {
  auto frames = PanicFrames(CurrentStack(), 64);
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) EXPECT_EQ(f.find("CurrentStack"), std::string::npos);
}

TEST(ExitRecords, JournalFieldsAndConnectionContext) {
  std::vector<json::Value> records;
  ExitRecordSink sink;
  sink.journal = [&](std::string_view level, std::string_view category, std::string_view event,
                     const json::Value& fields) {
    records.push_back({{"level", level}, {"category", category}, {"event", event}, {"fields", fields}});
  };
  testing::internal::CaptureStderr();
  // A sink with no journal still writes the stderr line, which is why four calls leave three
  // records.
  RecordAppExit(ExitRecordSink{}, "signal_terminate", "");
  // No connection_context is set yet, so this record says "unknown"; the panic recorded after it
  // is set says "active".
  RecordAppExit(sink, "quit_unknown", std::string(500, 's'));
  sink.connection_context = [] { return std::string("active"); };
  RecordUIPanic(sink, std::string(300, 'e'), "panic(x)\nfoo()\n\tloc\n", true);
  RecordShellError(sink, "lost the display");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("app exit: reason=signal_terminate site= connection=unknown\n"), std::string::npos);
  EXPECT_NE(err.find("ui panic (recovered=true): "), std::string::npos);
  EXPECT_NE(err.find("gtkshell error: lost the display\n"), std::string::npos);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["category"], "ui");
  EXPECT_EQ(records[0]["event"], "app_exit");
  EXPECT_EQ(records[0]["fields"]["connection"], "unknown");
  // The limit of 400 counts the text alone, so 500 bytes become 400 plus the ellipsis.
  EXPECT_EQ(records[0]["fields"]["site"].get<std::string>().size(), 400u + std::string("…").size());
  EXPECT_EQ(records[1]["event"], "ui_panic");
  EXPECT_EQ(records[1]["fields"]["frames"], json::Value::array({"foo"}));
  EXPECT_EQ(records[1]["fields"]["recovered"], true);
  EXPECT_EQ(records[1]["fields"]["connection"], "active");
  EXPECT_EQ(records[2]["event"], "gtkshell_error");
  EXPECT_EQ(records[2]["level"], "error");
}

}  // namespace
}  // namespace tavro::shell
