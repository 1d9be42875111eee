#pragma once

// Laying out the data directory and the process-wide set-up of the TLS layer.
// Apart from the path functions of config.hpp because laying out writes the
// default settings.json through the settings store, which the paths must not
// depend on (logging needs the paths, the store needs logging).

#include <filesystem>
#include <optional>

namespace common::config {

// Creates the data directory, a default settings.json when there is none, and
// the folders "workspaces" and "state" (all folders 0700). Never throws:
// failures, a refused data directory too, are logged. An existing
// settings.json is never read or rewritten.
void init_data_dir();

// Initialises the TLS layer (OpenSSL) and libcurl once per process; later
// calls do nothing. Thread-safe.
void ensure_tls_provider();

namespace detail {

// init_data_dir() on a folder that data_dir() gave.
void init_data_dir_in(const std::filesystem::path& dir);

// init_data_dir() that gives the folder it laid out; nothing when data_dir()
// refused it (logged). Throws only when logging fails.
std::optional<std::filesystem::path> laid_out_data_dir();

}  // namespace detail

}  // namespace common::config
