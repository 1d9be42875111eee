#pragma once

// The workspace settings and the lexical path comparison of view.hpp, on the
// texts of the paths: a list as long as the user made it is read and
// compared without a std::filesystem::path built for each entry (each one
// allocates its components). The answers are those of the path forms.

#include "common/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace common::config {

// What workspace_settings_from_json holds, each path as its text.
struct WorkspaceSettingTexts {
  std::string default_workspace;
  std::vector<std::string> workspaces;
};
WorkspaceSettingTexts workspace_setting_texts_from_json(const Json& document);

// paths_equal_lexically of the paths these texts make.
bool texts_equal_lexically(std::string_view a, std::string_view b);
// The text with what the lexical comparison does not count left out (runs of
// separators, a trailing one, "." past the first component): two texts are
// equal lexically exactly when these are. A text with nothing to leave out
// (a canonical path, say) is its own.
std::string lexical_text(std::string_view p);
std::string lexical_text(std::string&& p);

// expand_home's path as text.
std::string expand_home_text(std::string_view text);

}  // namespace common::config
