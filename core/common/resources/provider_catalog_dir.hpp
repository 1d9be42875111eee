#pragma once

#include <span>

#include "common/resources/embedded_file.hpp"

namespace common::resources {

// The compiled-in folder of provider catalog documents, from data/providers:
// "manifest.json" first, then the twelve provider documents in file-name order.
// The folder is flat; a document is found by its exact file name.
std::span<const EmbeddedFile> provider_catalog_dir() noexcept;

}  // namespace common::resources
