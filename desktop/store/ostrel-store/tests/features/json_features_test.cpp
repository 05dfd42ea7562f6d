#include <gtest/gtest.h>

#include "ostrel/store/gen/json_samples.hpp"

namespace ostrel::store {
namespace {

TEST(Features, Placeholder) {}

}  // namespace
}  // namespace ostrel::store
