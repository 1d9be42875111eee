#include <gtest/gtest.h>
TEST(DesktopShell, Placeholder) {}
