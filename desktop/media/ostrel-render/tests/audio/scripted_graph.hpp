#pragma once
// A clip audio chain whose stream is a function of the frame index, read in chunks of a fixed
// size, recording every seek (position and settings) and read; and a graph builder that makes
// one per source and keeps their scripts for the test to look at.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/render/audio_graph.hpp"

namespace ostrel::render::audio::testing {

struct GraphScript {
  int64_t length = 10'000'000;  // frames in the stream
  size_t chunk = 1000;          // frames per read
  std::function<float(int64_t)> value = [](int64_t frame) { return float(frame % 4096) / 8192.0F; };
  std::optional<std::chrono::nanoseconds> warm_up;  // answered by every seek
  std::optional<std::string> fail_seek;
  std::optional<std::string> fail_read;
  std::optional<int64_t> repeat_at;  // the chunk starting here is delivered twice

  std::vector<std::pair<int64_t, AudioSegmentFilters>> seeks;
  size_t reads = 0;
  uint64_t frames_read = 0;

  std::vector<int64_t> seek_positions() const {
    std::vector<int64_t> out;
    for (const auto& s : seeks) out.push_back(s.first);
    return out;
  }
};

class ScriptedGraph final : public ClipAudioGraph {
 public:
  explicit ScriptedGraph(std::shared_ptr<GraphScript> script) : script_(std::move(script)) {}

  RenderResult<std::optional<std::chrono::nanoseconds>> seek(int64_t position,
                                                             const AudioSegmentFilters& filters) override {
    script_->seeks.emplace_back(position, filters);
    if (script_->fail_seek) return sample::media_fail(*script_->fail_seek);
    position_ = position;
    return script_->warm_up;
  }
  audio_filters::ReadResult read(size_t channels, std::span<float> buffer) override {
    script_->reads += 1;
    if (script_->fail_read) return sample::media_fail(*script_->fail_read);
    if (position_ >= script_->length) return std::optional<audio_filters::AudioSpan>{};
    const auto frames = std::min<int64_t>({int64_t(script_->chunk), script_->length - position_,
                                           int64_t(buffer.size() / channels)});
    for (int64_t i = 0; i < frames; ++i) {
      for (size_t c = 0; c < channels; ++c) buffer[size_t(i) * channels + c] = script_->value(position_ + i);
    }
    const audio_filters::AudioSpan span{uint64_t(position_), size_t(frames)};
    script_->frames_read += uint64_t(frames);
    if (script_->repeat_at && *script_->repeat_at == position_ && !repeated_) {
      repeated_ = true;  // the same chunk comes again with the next read
    } else {
      position_ += frames;
    }
    return std::optional<audio_filters::AudioSpan>{span};
  }
  size_t channels() const override { return 1; }

 private:
  std::shared_ptr<GraphScript> script_;
  int64_t position_ = 0;
  bool repeated_ = false;
};

// Builds a scripted graph per source from a copy of `pattern`; `fail` fails the builds.
struct BuilderScript {
  GraphScript pattern;
  std::optional<std::string> fail;
  std::vector<ClipGraphRequest> requests;
  std::vector<std::shared_ptr<GraphScript>> graphs;
};

inline ClipGraphBuilder scripted_builder(std::shared_ptr<BuilderScript> script) {
  return [script](const ClipGraphRequest& request) -> RenderResult<std::unique_ptr<ClipAudioGraph>> {
    script->requests.push_back(request);
    if (script->fail) return sample::media_fail(*script->fail);
    auto graph = std::make_shared<GraphScript>(script->pattern);
    script->graphs.push_back(graph);
    return std::unique_ptr<ClipAudioGraph>(std::make_unique<ScriptedGraph>(graph));
  };
}

}  // namespace ostrel::render::audio::testing
