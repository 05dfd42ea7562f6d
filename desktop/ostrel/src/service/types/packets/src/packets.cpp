#include "ostrel/service/packets.hpp"

#include "ostrel/log/log.hpp"

namespace ostrel::sample {

void append_debug_text(std::string& out, const VideoSamplePacket& p) {
  out += "VideoSamplePacket { width: " + std::to_string(p.width) + ", height: " + std::to_string(p.height) +
         ", time: Time { value: " + std::to_string(p.time.value) + ", timescale: " + std::to_string(p.time.timescale) +
         " }, rotation: " + std::to_string(p.rotation) + ", metadata: ";
  out += p.metadata ? "Some(" + metadata_debug(*p.metadata) + ")" : std::string("None");
  out += ", data: ";
  if (const auto* owned = std::get_if<VideoSamplePacketOwned>(&p.data)) {
    out += "Owned { format: " + std::string(pixel_format_text(owned->format)) +
           ", planes: " + std::to_string(owned->planes.size()) + " }";
  } else {
    const auto& s = std::get<VideoSamplePacketShared>(p.data);
    out += "Shared { format: " + std::string(pixel_format_text(s.format)) + ", scope: \"" + s.shared_ref.scope +
           "\", size: " + std::to_string(s.shared_ref.size) + ", index: " + std::to_string(s.shared_ref.index) +
           ", version: " + std::to_string(s.shared_ref.version) + ", planes: " + std::to_string(s.planes.size()) + " }";
  }
  out += " }";
}

}  // namespace ostrel::sample

namespace ostrel::service {

sample::MediaResult<sample::VideoSamplePtr> VideoPacketReceiver::receive(sample::VideoSamplePacket packet) {
  if (std::holds_alternative<sample::VideoSamplePacketOwned>(packet.data) && !owned_warned_.exchange(true)) {
    log::warn("ostrel::service::types::packets", "{}", kInefficientOwnedData);
  }
  return sample::video_sample_from_packet(std::move(packet), consumer_, /*warn_owned=*/false);
}

}  // namespace ostrel::service
