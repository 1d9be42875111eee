#include "common/resources/catalog.hpp"

#include "common/logging.hpp"

#include <fmt/format.h>

namespace common::resources::detail {

void rethrow_unreadable(std::string_view name) { rethrow_with_context(fmt::format("Failed to parse {}", name)); }

void log_unreadable(const std::exception_ptr& failure) {
  logging::get("common::resources")->critical("[catalog] {}", describe(failure));
}

}  // namespace common::resources::detail
