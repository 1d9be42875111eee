/*
 * Checks that ampersands, angle brackets and double quotes become entities, that an existing
 * entity is escaped again, and that single quotes stay.
 */
#include "common/html.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EscapeHtml, EntitiesForTextAndDoubleQuotedAttributes) {
  EXPECT_EQ(common::escape_html("&lt;a href=\"x\">'"), "&amp;lt;a href=&quot;x&quot;&gt;'");
  EXPECT_EQ(common::escape_html(""), "");
}

}  // namespace
