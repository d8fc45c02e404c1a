/*
 * Builds a style sheet that lists, for each font stack, just the families fontconfig reports.
 * PageFontProbe runs the whole chain on its own thread: it collects lower-case family names,
 * filters the stacks against them and leaves the finished text in a future. Get moves that text
 * into a member and serves it from there.
 */
#include "page_fonts.h"

#include <fontconfig/fontconfig.h>

#include <memory>

#include "base/strings.h"

namespace tavro::shell {

const std::vector<FontStack>& PageFontStacks() {
  static const std::vector<FontStack> stacks{
      {"--ui-font", {"Inter", "Noto Sans", "DejaVu Sans"}},
      {"--ui-font-arabic", {"Inter", "Noto Sans", "Noto Sans Arabic", "Vazirmatn", "DejaVu Sans"}},
      {"--ui-font-zh", {"Inter", "Noto Sans", "Noto Sans CJK SC", "DejaVu Sans"}},
  };
  return stacks;
}

std::string FontStackCSS(const std::vector<FontStack>& stacks, const std::function<bool(std::string_view)>& installed) {
  std::string css = ":root{";
  for (const FontStack& stack : stacks) {
    css.append(stack.property).append(":");
    for (std::string_view family : stack.families) {
      // Family names come from the table above; a quote or a backslash in one
      // would end the string early, so such a name is never written.
      if (family.find_first_of("\"\\;{}") != std::string_view::npos) continue;
      // Each family brings its own trailing comma, which is valid because the generic names
      // follow. With DejaVu Sans alone installed, the first stack becomes --ui-font:"DejaVu
      // Sans",system-ui,sans-serif; and an empty predicate leaves just the generic names.
      if (installed && installed(family)) css.append("\"").append(family).append("\",");
    }
    css.append("system-ui,sans-serif;");
  }
  css.append("}");
  return css;
}

std::set<std::string, std::less<>> InstalledFamilies() {
  std::set<std::string, std::less<>> families;
  // The caller owns this configuration. Declared first, it is destroyed last, after the font set
  // listed from it.
  std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfigAndFonts(), &FcConfigDestroy);
  if (!config) return families;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> all(FcPatternCreate(), &FcPatternDestroy);
  std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> fields(FcObjectSetBuild(FC_FAMILY, nullptr),
                                                                     &FcObjectSetDestroy);
  if (!all || !fields) return families;
  std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(FcFontList(config.get(), all.get(), fields.get()),
                                                                &FcFontSetDestroy);
  if (!fonts) return families;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* name = nullptr;
    // One face can carry several family names; the index n walks them until fontconfig reports no
    // further match. The name belongs to the pattern, so the set keeps a lower-case copy.
    for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n) {
      families.insert(base::ToLower(reinterpret_cast<const char*>(name)));
    }
  }
  return families;
}

bool HasFamily(const std::set<std::string, std::less<>>& installed, std::string_view family) {
  return installed.count(base::ToLower(family)) > 0;
}

PageFontProbe::PageFontProbe()
    : pending_(std::async(std::launch::async, [] {
        const auto installed = InstalledFamilies();
        return FontStackCSS(PageFontStacks(), [&](std::string_view f) { return HasFamily(installed, f); });
      })) {}

const std::string& PageFontProbe::Get() {
  // A future gives its value once and is invalid afterwards, so later calls skip this and return
  // the stored text.
  if (pending_.valid()) css_ = pending_.get();
  return css_;
}

}  // namespace tavro::shell
