#include <gtest/gtest.h>
TEST(WindowManagerCore, Placeholder) {}
