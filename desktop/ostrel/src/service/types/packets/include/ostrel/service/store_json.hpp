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

namespace ostrel::service {
using StoreSnapshot = ::ostrel::store::Store;
using StorePatchRecord = ::ostrel::store::GenericPatchRecord;
using StorePlaybackQuality = ::ostrel::store::PlaybackQuality;
using StorePlaybackStatus = ::ostrel::store::PlaybackStatus;
using StoreVideoMetadata = ::ostrel::store::VideoMetadata;
using StorePlayerMedia = ::ostrel::store::PlayerMedia;
using StorePlayerStatus = ::ostrel::store::PlayerStatus;
using StoreMediaAudioStats = ::ostrel::store::MediaAudioStats;
}  // namespace ostrel::service
