#pragma once
// Recordings cut short as a take killed in its first seconds leaves them: a fragmented MP4 of
// the media library's own encoder (screen video and microphone audio, as a live capture writes
// it), cut at points up to and inside its first fragment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/encode/encoder.hpp"
#include "synthetic.hpp"

namespace ostrel::media_test {

struct CutRecording {
  std::string name;  // where it was cut
  std::filesystem::path path;
  // Whether a whole frame survived the cut: without one the video stream's pixel format is
  // unknown (no frame could be looked at) and opening a video decoder is refused.
  bool holds_frames = false;
};

// Writes "whole.mp4" (2 s, a fragment a second) into `dir` and the cut copies beside it.
inline std::vector<CutRecording> write_cut_recordings(const std::filesystem::path& dir) {
  const auto whole = dir / "whole.mp4";
  {
    auto e = encode::create_encoder({.path = whole,
                                     .video = encode::VideoCodec::H264,
                                     .fragmented = true,
                                     .audio = encode::AudioCodec::Aac,
                                     .realtime = true});
    EXPECT_TRUE(e.has_value());
    if (!e) return {};
    for (int i = 0; i < 60; ++i) {
      EXPECT_TRUE((*e)->write_video_sample(nv12_frame(320, 240, ns(i / 30.0), uint32_t(i))).has_value());
      for (int a = i * 10 / 3; a < (i + 1) * 10 / 3; ++a) {
        EXPECT_TRUE((*e)->write_audio_sample(tone(48000, 2, uint64_t(a) * 480, 480, ns(a * 0.01))).has_value());
      }
    }
    EXPECT_TRUE((*e)->finish().has_value());
  }
  const auto fragments = fragment_offsets(whole);
  EXPECT_GE(fragments.size(), 2u);
  if (fragments.size() < 2) return {};
  const size_t first = fragments[0], second = fragments[1];
  struct Cut {
    const char* name;
    size_t length;
    bool holds_frames;
  };
  const Cut cuts[] = {
      {"inside the header", first / 2, false},
      {"at the first fragment", first, false},
      {"inside the first fragment's index", first + 24, false},
      {"early in the first fragment's data", first + (second - first) / 4, true},
      {"late in the first fragment's data", second - 16, true},
  };
  std::vector<CutRecording> out;
  int n = 0;
  for (const auto& c : cuts) {
    out.push_back({c.name, cut_copy(whole, dir / ("cut" + std::to_string(n++) + ".mp4"), c.length), c.holds_frames});
  }
  return out;
}

}  // namespace ostrel::media_test
