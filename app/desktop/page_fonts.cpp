#include "page_fonts.h"

#include <fontconfig/fontconfig.h>

#include <memory>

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
      if (installed && installed(family)) css.append("\"").append(family).append("\",");
    }
    css.append("system-ui,sans-serif;");
  }
  css.append("}");
  return css;
}

bool FontconfigHasFamily(std::string_view family) {
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), &FcPatternDestroy);
  if (!pattern) return false;
  const std::string name(family);
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> fields(FcObjectSetBuild(FC_FAMILY, nullptr),
                                                                     &FcObjectSetDestroy);
  if (!fields) return false;
  std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(FcFontList(nullptr, pattern.get(), fields.get()),
                                                                &FcFontSetDestroy);
  return fonts && fonts->nfont > 0;
}

PageFontProbe::PageFontProbe()
    : pending_(std::async(std::launch::async, [] { return FontStackCSS(PageFontStacks(), &FontconfigHasFamily); })) {}

const std::string& PageFontProbe::Get() {
  if (pending_.valid()) css_ = pending_.get();
  return css_;
}

}  // namespace tavro::shell
