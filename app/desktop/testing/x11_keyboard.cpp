/*
 * Sends synthetic key events to the X server over one display connection that the object owns. The
 * constructor tries to open it once, ok() retries until a deadline, and Press fails while there is
 * no display.
 */
#include "testing/x11_keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tavro::shell::testing {

X11Keyboard::X11Keyboard() { open(); }

bool X11Keyboard::open() {
  if (display_) return true;
  display_ = XOpenDisplay(nullptr);
  int event = 0, error = 0, major = 0, minor = 0;
  if (display_ && !XTestQueryExtension(display_, &event, &error, &major, &minor)) {
    XCloseDisplay(display_);
    display_ = nullptr;
    noXTest_ = true;
  }
  return display_ != nullptr;
}

bool X11Keyboard::ok() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!open() && !noXTest_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!display_) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "x11 keyboard: %s on display %s\n", noXTest_ ? "no XTest extension" : "cannot open the display",
                 name ? name : "(unset)");
  }
  return display_ != nullptr;
}

X11Keyboard::~X11Keyboard() {
  if (display_) XCloseDisplay(display_);
}

bool X11Keyboard::Press(unsigned long window, const std::string& keysym, bool shift) {
  if (!display_) return false;
  KeySym sym = XStringToKeysym(keysym.c_str());
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
  KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L);
  // Keycode 0 means the keyboard map has no such key. This is checked before any request is sent,
  // so a refused press leaves the focus alone.
  if (code == 0 || (shift && shiftCode == 0)) return false;
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  if (shift) XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  // Shift goes up last, so the whole key press happens under it and it does not stay held for the
  // next key.
  if (shift) XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
  // Xlib buffers requests; this sends them and waits until the server has processed them, though
  // not until the window has reacted.
  XSync(display_, False);
  return true;
}

}  // namespace tavro::shell::testing
