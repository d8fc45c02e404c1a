// Typing into a window through the X server (the XTest extension), the way a
// keyboard's presses arrive: the window takes the input focus and each key is
// pressed and released. For the window tests under Xvfb; never part of the
// shipped client.
#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace tavro::shell::testing {

class X11Keyboard {
 public:
  // Opens the display named by $DISPLAY.
  X11Keyboard();
  ~X11Keyboard();
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;

  // Whether the display is open and offers XTest.
  bool ok() const { return display_ != nullptr; }
  // Focuses the window, then presses and releases the key named as an X
  // keysym ("Tab", "Escape", "Return"), with Shift held when shift is set.
  bool Press(unsigned long window, const std::string& keysym, bool shift = false);

 private:
  Display* display_ = nullptr;
};

}  // namespace tavro::shell::testing
