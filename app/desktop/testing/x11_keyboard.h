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
  // Opens the display named by $DISPLAY (or leaves it to ok()).
  X11Keyboard();
  ~X11Keyboard();
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;

  // Whether the display is open and offers XTest. A display that could not be
  // opened yet (a server busy with the other windows' clients) is tried again
  // for up to ten seconds.
  bool ok();
  // Focuses the window, then presses and releases the key named as an X
  // keysym ("Tab", "Escape", "Return"), with Shift held when shift is set.
  bool Press(unsigned long window, const std::string& keysym, bool shift = false);

 private:
  bool open();

  Display* display_ = nullptr;
  bool noXTest_ = false;  // the server lacks the extension: no point retrying
};

}  // namespace tavro::shell::testing
