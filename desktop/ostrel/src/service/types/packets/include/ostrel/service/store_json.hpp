#pragma once
// The store's types that travel inside service messages, with their JSON codecs (the store's own
// forms: tagged on "kind", patches on "__patch_kind").
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/json_patches.hpp"
#include "ostrel/store/gen/types.hpp"

namespace ostrel::service {
// The names under which the service schema refers to them.
using StoreVideoEncoderKind = ::ostrel::store::VideoEncoderKind;
}  // namespace ostrel::service
