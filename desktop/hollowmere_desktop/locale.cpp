/*
 * Maps the accepted spellings of a language name to a UiLocale and each UiLocale to its one stored
 * spelling.
 */
#include "hollowmere_desktop/locale.hpp"

#include "common/unicode.hpp"

#include <array>
#include <string>

namespace hollowmere_desktop {

std::optional<UiLocale> parse_ui_locale(std::string_view text) {
  std::string folded(common::unicode::trim(text));
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 3> kEnglish{"en", "en-us", "en_us"};
  static constexpr std::array<std::string_view, 5> kChinese{"zh", "zh-cn", "zh_cn", "zh-hans", "zh_hans"};
  for (auto name : kEnglish)
    if (folded == name) return UiLocale::English;
  for (auto name : kChinese)
    if (folded == name) return UiLocale::SimplifiedChinese;
  return std::nullopt;
}

// Each form must stay readable by parse_ui_locale: "zh-CN" is folded to "zh-cn", which is in its
// Chinese list.
std::string_view stored_form(UiLocale locale) { return locale == UiLocale::English ? "en" : "zh-CN"; }

}  // namespace hollowmere_desktop
