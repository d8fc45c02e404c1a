#include "page_fonts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace tavro::shell {
namespace {

TEST(PageFonts, OnlyInstalledFamiliesAreNamedInTheirOrder) {
  const std::vector<FontStack> stacks{{"--a", {"One", "Two", "Three"}}, {"--b", {"Two"}}, {"--c", {"Bad\"Name", "One"}}};
  struct Case {
    std::set<std::string_view> installed;
    std::string css;
  } cases[] = {
      {{"One", "Two", "Three"},
       ":root{--a:\"One\",\"Two\",\"Three\",system-ui,sans-serif;--b:\"Two\",system-ui,sans-serif;"
       "--c:\"One\",system-ui,sans-serif;}"},
      {{"Three"}, ":root{--a:\"Three\",system-ui,sans-serif;--b:system-ui,sans-serif;--c:system-ui,sans-serif;}"},
      // A name that would end the quoted string is never written, installed or not.
      {{"Bad\"Name"}, ":root{--a:system-ui,sans-serif;--b:system-ui,sans-serif;--c:system-ui,sans-serif;}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FontStackCSS(stacks, [&](std::string_view f) { return c.installed.count(f) > 0; }), c.css);
  }
  EXPECT_EQ(FontStackCSS({{"--a", {"One"}}}, nullptr), ":root{--a:system-ui,sans-serif;}");
}

// The shell's stacks name the families of the page's own fallbacks, in order,
// so the page looks the same with and without the shell's narrowing.
TEST(PageFonts, StacksMatchThePageStyleSheet) {
  const char* src = std::getenv("TAVRO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/frontend/src/styles.css");
  ASSERT_TRUE(in) << "no styles.css";
  std::stringstream text;
  text << in.rdbuf();
  const std::string css = text.str();
  for (const FontStack& stack : PageFontStacks()) {
    const std::regex use("var\\(" + std::string(stack.property) + ",\\s*([^)]*)\\)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(css, m, use)) << stack.property;
    std::string expected;
    for (std::string_view f : stack.families) expected += "\"" + std::string(f) + "\", ";
    EXPECT_EQ(m[1].str(), expected + "system-ui, sans-serif") << stack.property;
  }
}

TEST(PageFonts, FontconfigKnowsInstalledFamiliesWithoutCaseAndWithoutSubstitutes) {
  const auto installed = InstalledFamilies();
  // Installed with the client's dependencies (fonts-dejavu-core).
  EXPECT_TRUE(HasFamily(installed, "DejaVu Sans"));
  EXPECT_TRUE(HasFamily(installed, "dejavu SANS"));
  // Fontconfig would match these to some face; the family itself is not there.
  EXPECT_FALSE(HasFamily(installed, "Zelmar No Such Face"));
  EXPECT_FALSE(HasFamily(installed, "sans-serif"));

  PageFontProbe probe;
  const std::string css =
      FontStackCSS(PageFontStacks(), [&](std::string_view f) { return HasFamily(installed, f); });
  EXPECT_EQ(probe.Get(), css);
  EXPECT_EQ(probe.Get(), css);  // asked again (a window built again): the same sheet
  EXPECT_NE(css.find("--ui-font:\"DejaVu Sans\""), std::string::npos) << css;
}

}  // namespace
}  // namespace tavro::shell
