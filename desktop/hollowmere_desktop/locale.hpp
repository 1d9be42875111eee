#pragma once

// The window's and the tray's interface language.

#include <optional>
#include <string_view>

namespace hollowmere_desktop {

enum class UiLocale { English, SimplifiedChinese };

// White space trimmed, ASCII lower-cased; "en", "en-us", "en_us" and "zh",
// "zh-cn", "zh_cn", "zh-hans", "zh_hans". Anything else is nothing.
std::optional<UiLocale> parse_ui_locale(std::string_view text);
// What settings.json keeps under "ui_locale": "en" or "zh-CN".
std::string_view stored_form(UiLocale locale);

}  // namespace hollowmere_desktop
