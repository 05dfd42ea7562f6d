#pragma once
// The player service: plays single media files in step for the media player. Each medium of the
// arguments gets a decoder worker (session.hpp); a playback session clocks them, plays the audio
// and reports what it shows. The main process says where each file is (MediaUpdate) and drives
// the playback; the service answers with UpdatePlayer (status, time, duration, speed) and one
// VideoPacket per frame to show, whose pixels stay in the shared-memory pool "player-<scope>".
#include <asio/awaitable.hpp>

#include "ostrel/async/clock.hpp"
#include "ostrel/audio_host/host.hpp"
#include "service/services/context.hpp"
#include "service/types/send.hpp"

namespace ostrel::service::player {

inline constexpr std::string_view kPlayerTarget = "ostrel::service::services::player";

struct PlayerEnvironment {
  audio_host::AudioHostPtr host;  // the process's host when empty
  async::Clock clock = async::Clock::steady();
};

// A start offset that is not a finite number or is negative is refused: it becomes a duration
// that shifts every sample of the medium.
ServiceResult check_player_args(const PlayerArgs& args);

asio::awaitable<ServiceResult> player_service_main(PlayerArgs args, ServiceContext<PlayerMainMessage> context,
                                                   PlayerEnvironment environment);

}  // namespace ostrel::service::player
