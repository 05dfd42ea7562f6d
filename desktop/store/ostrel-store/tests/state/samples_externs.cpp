// The samples of this test binary, compiled here once.
#define OSTREL_STORE_SAMPLES_IMPLEMENTATION
#include "ostrel/store/gen/json_samples.hpp"
