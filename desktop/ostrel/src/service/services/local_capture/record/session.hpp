#pragma once
// One recorded take: an encode worker per recorded source and a cursor encoder per source with a
// cursor file. A take holds what was captured from its start on: a sample captured before it
// (a microphone's first half second arrives in one burst, up to half a second old) is left out,
// or cut at the start when it spans it. Samples are rebased over the pauses of the take (a
// sample's time minus the pause time so far), the first rebased time of each source is its
// start, and once every source has started the start offsets are sent on the media-updates
// channel. Finalising sends Finalize to every worker and returns each source's duration and
// audio statistics.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/capture/types.hpp"
#include "ostrel/service/gen/local_capture.hpp"
#include "service/services/local_capture/level_meter.hpp"
#include "service/services/local_capture/record/cursor_encoder.hpp"
#include "service/services/local_capture/record/encoder.hpp"
#include "service/services/local_capture/recording_clock.hpp"

namespace ostrel::service::local_capture {

struct CachedFrame {
  sample::VideoSamplePtr sample;
  async::TimePoint at;
};
using CachedFrames = std::map<std::string, CachedFrame>;

struct RecordingMetrics {
  std::map<std::string, uint64_t> total, paused, out_of_order, encoder_skipped;
  // The most commands seen waiting in each worker's queue right after an offer.
  std::map<std::string, uint64_t> queue_high_water;
};

using SessionResult = std::expected<void, app::ContextError>;

class RecordingSession {
 public:
  struct Start {
    LocalCaptureRecordingOptions options;
    std::vector<capture::SharedSource> sources;
    async::Sender<MediaUpdate> media_updates;
    async::Clock clock;
    asio::any_io_executor executor;
    EncoderFactory encoders = default_encoder_factory();
    // The take's start on the capture clock: the time of the capture clock when the session has
    // started, unless given (tests give the times of their own samples).
    std::optional<time::Time> capture_start = std::nullopt;
  };
  // A start that fails part-way ends the workers it had started and removes the files it had made.
  // The cached frames of the recorded screens jump-start their files at the capture time of now.
  static asio::awaitable<std::expected<std::unique_ptr<RecordingSession>, app::ContextError>> start(
      Start start, const CachedFrames& cached);

  SessionResult handle_video_sample(const std::string& source, sample::VideoSamplePtr sample);
  SessionResult handle_audio_sample(const std::string& source, sample::AudioSamplePtr sample);
  SessionResult handle_cursor_event(const capture::CursorEvent& event);

  // A frame held for the take's start (see from_start) is recorded before the pause begins.
  void pause();
  void resume() { clock_.resume(time_.now()); }
  bool paused() const { return clock_.paused_since.has_value(); }
  double recorded_secs() const;

  // A recorded screen that has sent no frame for `interval` sends its cached frame again at the
  // capture time of now: the back end delivers frames only when the picture changes, and the
  // encoder needs frames to close a fragment, so a still screen keeps its file recoverable so.
  SessionResult repeat_still_frames(const CachedFrames& cached, async::Duration interval);

  void log_metrics() const;
  const LocalCaptureRecordingContext& context() const { return options_.context; }
  const RecordingMetrics& metrics() const { return metrics_; }
  // The samples of a source lost on their way into its file: those a full queue refused and
  // those its encoder dropped.
  uint64_t skipped(const std::string& source) const;
  // The samples of a source left out, or cut, because they were captured before the take.
  uint64_t before_start(const std::string& source) const;
  const std::vector<EncodeWorker>& workers() const { return workers_; }

  // Consumes the workers; the session is spent afterwards.
  asio::awaitable<std::expected<std::vector<MediaUpdate>, app::ContextError>> finalize(
      const CachedFrames& cached, const std::map<std::string, AudioStats>& stats);

 private:
  RecordingSession(Start start);
  asio::awaitable<SessionResult> open_outputs(const std::vector<capture::SharedSource>& sources,
                                              const EncoderFactory& encoders, std::vector<std::filesystem::path>& created);
  SessionResult jump_start(const std::vector<capture::SharedSource>& sources, const CachedFrames& cached);
  // Sends the cached frame at the capture time of this instant: its own time plus its age.
  SessionResult send_cached_frame(const std::string& source, const CachedFrame& frame);
  asio::awaitable<void> abandon(const std::vector<std::filesystem::path>& created);
  SessionResult record_start(const std::string& source, time::Time rebased);
  SessionResult send_media_start_times();
  SessionResult send_synthetic_last_samples(const CachedFrames& cached);
  // The sample time minus the pause time so far; nothing when that does not fit.
  std::optional<time::Time> rebase(const std::string& source, time::Time t) const;
  // What of a sample belongs to the take; nothing when none of it does. Sound captured before
  // the take's start is left out, and a chunk that spans the start keeps its frames from the
  // start on. A picture stays on screen until the next one: of a video source's frames captured
  // before the start, the latest is held, and recorded at the start's time when the source's
  // first frame of the take comes (or the take pauses or stops first); the others are left out.
  sample::AudioSamplePtr from_start(const std::string& source, sample::AudioSamplePtr sample);
  sample::VideoSamplePtr from_start(const std::string& source, sample::VideoSamplePtr sample);
  // A video sample of the take, rebased over the pauses, noted and offered to its worker.
  SessionResult record_video(const std::string& source, size_t worker, sample::VideoSamplePtr sample);
  // Records a frame held for the start (see from_start) at the start's time.
  SessionResult record_held(const std::string& source, size_t worker, sample::VideoSamplePtr frame);
  // Records every frame still held for the start.
  SessionResult send_held_frames();
  SessionResult note_sample(const std::string& source, time::Time rebased, double duration_secs);
  // Notes the worker's queue depth; a full queue drops the sample (counted), a closed one fails.
  SessionResult after_offer(const std::string& source, std::string_view kind, const EncodeWorker& worker,
                            const std::expected<void, EncodeWorkerError>& offered);

  LocalCaptureRecordingOptions options_;
  async::Sender<MediaUpdate> media_updates_;
  async::Clock time_;
  asio::any_io_executor executor_;
  std::vector<EncodeWorker> workers_;
  std::vector<CursorEncoder> cursor_encoders_;
  RecordingClock clock_;
  std::map<std::string, size_t> worker_index_;
  std::map<std::string, std::string> media_ids_;
  std::map<std::string, uint32_t> frame_rates_;
  std::map<std::string, size_t> cursor_index_;
  std::map<std::string, time::Time> start_times_, last_capture_times_, last_rebased_times_, end_times_;
  std::map<std::string, uint32_t> received_logs_;
  // The instant each video source last sent a frame to its worker.
  std::map<std::string, async::TimePoint> last_sent_;
  RecordingMetrics metrics_;
  std::map<std::string, uint64_t> before_start_;
  // Per video source that has not started: its latest frame captured before the take's start.
  std::map<std::string, sample::VideoSamplePtr> held_first_;
  std::optional<time::Time> requested_capture_start_;
  time::Time capture_start_{};  // set when the take starts
  bool offsets_sent_ = false;
};

// The audio statistics of a medium as the main process takes them.
MediaAudioStats media_audio_stats(const AudioStats& stats);
double seconds_of(time::Time t);

}  // namespace ostrel::service::local_capture
