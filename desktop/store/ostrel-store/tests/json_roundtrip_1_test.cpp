// Every type of the store schema with a JSON form through every path (round_trip.hpp): the
// generated samples, every field set, optionals present in one and absent in the other, every
// variant of every enum and every command. The second of three parts, which compile in parallel.
#include <gtest/gtest.h>

#include "round_trip.hpp"

namespace ostrel::store {
namespace {

TEST(JsonRoundTrip, EverySampleOfPart1Of3) { EXPECT_GT((test::check_samples_part<1, 3>()), 100u); }

}  // namespace
}  // namespace ostrel::store
