#pragma once

#include "common/result.hpp"

namespace hm_test {

// The error `result` holds as an E, or null when it holds a value or an error
// of another type.
template <class E, class T>
const E* error_as(const common::Result<T>& result) {
  return result ? nullptr : dynamic_cast<const E*>(&result.error());
}

}  // namespace hm_test
