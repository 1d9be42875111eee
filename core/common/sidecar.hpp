#pragma once

// Finding the system's other programs (hm-launch, hm-tui) beside the running
// one, in an application bundle's resources, or in the build tree.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::sidecar {

// The program file. When the environment variable `override_var` is set (even
// to ""), only its value is tried. Throws common::Error "{var} is not a file:
// {value}" or the one sentence of detail::not_found_message, with the searched
// places in the log. Nothing is cached.
std::filesystem::path find(std::string_view name, std::string_view override_var);

// Appends `path` unless an equal one is listed; equal means the same
// components ("a/b/" and "a/./b" equal "a/b"; ".." is not resolved).
void push_unique(std::vector<std::filesystem::path>& paths, const std::filesystem::path& path);

// Every directory joined with every name; directories outer, names inner.
std::vector<std::filesystem::path> candidate_paths(const std::vector<std::filesystem::path>& dirs,
                                                   const std::vector<std::string>& names);

namespace detail {

// What a person is told when the program is in none of the places: which
// program, and how to get it.
std::string not_found_message(std::string_view name, std::string_view override_var);

// The search of find() without the override, for a given path of the
// running program and source directory of the core library.
std::vector<std::filesystem::path> search_candidates(std::string_view name,
                                                     const std::optional<std::filesystem::path>& running_program,
                                                     const std::filesystem::path& core_source_dir);
std::filesystem::path find_in(std::string_view name, std::string_view override_var,
                              const std::optional<std::filesystem::path>& running_program,
                              const std::filesystem::path& core_source_dir);

}  // namespace detail

}  // namespace common::sidecar
