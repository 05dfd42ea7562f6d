// The command dispatchers, generated from the shape of the state tree. They call the reducers
// declared in ostrel/store/reducers.hpp; this is the only place that compiles them.
#include "ostrel/store/gen/dispatch_impl.hpp"
