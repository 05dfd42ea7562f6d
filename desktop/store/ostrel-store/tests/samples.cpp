// The generated samples of the store types, compiled once for all the tests that use them.
#define OSTREL_STORE_SAMPLES_IMPLEMENTATION
#include "ostrel/store/gen/json_samples.hpp"
