#pragma once

// Codex configuration values as the desktop program writes them: a text as
// a TOML string literal, and one "-c key=value" override.

#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::profiles::launcher::codex {

// Between single quotes as it is when the text holds no single quote;
// otherwise between double quotes with tab, line feed, carriage return,
// double quote and backslash escaped, and nothing else.
std::string toml_string(std::string_view text);

// Appends "-c" and "<key>=<value>"; the value is used as given.
void push_config_arg(std::vector<std::string>& args, std::string_view key, std::string_view value);

}  // namespace hollowmere_desktop::profiles::launcher::codex
