// The page's font stacks narrowed to the families this machine has.
//
// The page names its faces in order of preference ("Inter", "Noto Sans", ...)
// and falls back to the system's. The web engine looks every named family up
// for every size and weight it lays out, and a family that is not installed
// costs a full font match each time: on a machine with none of the preferred
// faces that is about half of the first layout. The shell asks fontconfig once,
// off the interface thread while the web process starts, and hands the page
// the installed part of each stack as a custom property; the page's own
// stacks stay its fallback where the shell gives none (a browser, the tests).
#pragma once

#include <functional>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::shell {

// One of the page's font stacks: the custom property the page reads and the
// families it names, most preferred first.
struct FontStack {
  std::string_view property;
  std::vector<std::string_view> families;
};

// The page's stacks: the interface's, the Arabic-script languages' and
// Chinese. They name the families of the page's own fallbacks, in order.
const std::vector<FontStack>& PageFontStacks();

// A style sheet that sets each stack's property to its installed families,
// quoted, followed by the generic "system-ui,sans-serif".
std::string FontStackCSS(const std::vector<FontStack>& stacks, const std::function<bool(std::string_view)>& installed);

// The family names of every face fontconfig lists, lower case (fontconfig
// and the web engine compare family names without case). A configuration of
// its own, let go before it answers: nothing stays behind in the shell.
std::set<std::string, std::less<>> InstalledFamilies();

// Whether a family is among InstalledFamilies (exactly, without substitution).
bool HasFamily(const std::set<std::string, std::less<>>& installed, std::string_view family);

// Works out the page's style sheet on a thread of its own from construction;
// the first Get waits for it (at most the one fontconfig start-up). Get is
// for one thread, the interface thread.
class PageFontProbe {
 public:
  PageFontProbe();
  const std::string& Get();

 private:
  std::future<std::string> pending_;
  std::string css_;
};

}  // namespace tavro::shell
