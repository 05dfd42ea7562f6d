/*
 * Runs one recorded take, from opening the output files to reporting each source's duration.
 * Starting opens an encode worker per source, then fixes the take's start on the capture clock.
 * Samples then pass through a chain: they are counted, turned away while paused, trimmed against
 * the start, rebased over the pauses, noted as start and end times, and offered to the worker's
 * queue. Pausing and finalising first flush the frames held for the start, since these must be
 * rebased and queued before the clock stops or the workers close. The per-source maps share the
 * source id as key, and two of them index into the worker and cursor vectors.
 */
#include "service/services/local_capture/record/session.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/sample_metadata_codec/codec.hpp"
#include "service/services/local_capture/record/start_times.hpp"

namespace ostrel::service::local_capture {

namespace {

constexpr std::string_view kSessionTarget = "ostrel::service::services::local_capture::record";
// Nominal rates, used for how long a frame is taken to last when a source's end time is worked
// out. They do not pace or limit the frames that are recorded.
constexpr uint32_t kCameraFrameRate = 30;
constexpr uint32_t kScreenFrameRate = 60;
// The video encoder's time step: two frames less than a step apart may land on one step, where
// the encoder moves the second one on (with a warning) or drops it.
constexpr double kEncoderStepSeconds = 1.0 / encode::kVideoStepsPerSecond;

// Anything that is not one of the two sound kinds counts as video, so a kind added later would get
// an H264 worker unless it is listed here.
bool is_video_kind(capture::NativeSourceKind kind) {
  return kind != capture::NativeSourceKind::Microphone && kind != capture::NativeSourceKind::SystemSound;
}
// Narrower than is_video_kind: a camera is video but not a screen, so it gets the lower nominal
// rate and no cached frame at the start.
bool is_screen_kind(capture::NativeSourceKind kind) {
  return kind == capture::NativeSourceKind::Display || kind == capture::NativeSourceKind::Window;
}

// A negative count is clamped to zero, because the cast to unsigned would turn it into a span of
// centuries.
time::Duration to_duration(std::chrono::nanoseconds ns) { return time::Duration::from_nanos(uint64_t(std::max<int64_t>(0, ns.count()))); }

// Written as !(secs > 0) so that NaN also gives the empty duration, as zero and negative values
// do. One frame at 60 per second, 0.016666..., rounds to 16666667 ns.
time::Duration secs_duration(double secs) {
  if (!(secs > 0)) return {};
  return time::Duration::from_nanos(uint64_t(std::llround(secs * 1e9)));
}

std::string encoder_kind_text(const StoreVideoEncoderKind& kind) {
  return kind == StoreVideoEncoderKind::HardwareLegacy ? "HardwareLegacy" : "Hardware";
}

// Takes its arguments by value because it runs detached and outlives the call that spawned it.
// Nobody awaits the result, so a failed send can only be logged.
asio::awaitable<void> send_media_start_offset_task(async::Sender<MediaUpdate> sender, MediaUpdate update) {
  if (auto sent = co_await sender.send(std::move(update)); !sent) {
    log::error(kSessionTarget, "Failed to send media start time: {}", sent.error().text());
  }
}

cursor::CursorEvent to_file_event(const capture::CursorEvent& event, time::Time relative) {
  cursor::CursorEvent out;
  out.time = relative;
  out.x = event.x;
  out.y = event.y;
  out.width = event.width;
  out.height = event.height;
  // A shape outside the file's range is written as the arrow rather than as a record that
  // cannot be read back.
  out.shape = event.shape < cursor::kCursorShapeCount ? cursor::CursorShape(event.shape) : cursor::CursorShape::Arrow;
  out.kind = event.kind <= uint8_t(cursor::CursorEventKind::Move) ? cursor::CursorEventKind(event.kind)
                                                                   : cursor::CursorEventKind::Move;
  return out;
}

}  // namespace

// For comparing, logging and reporting; time arithmetic stays in time::Time. A zero time scale
// gives 0 instead of a division by zero, and 90000 at scale 30000 gives 3.0.
double seconds_of(time::Time t) { return t.timescale == 0 ? 0.0 : double(t.value) / double(t.timescale); }

// Infinite and NaN values become absent ones, so a reader of the result meets either a finite
// number or nothing.
MediaAudioStats media_audio_stats(const AudioStats& stats) {
  MediaAudioStats out;
  auto finite = [](float v) { return std::isfinite(v) ? std::optional<float>(v) : std::nullopt; };
  out.overall_lufs_db = finite(stats.overall_lufs_db);
  out.max_peak = finite(stats.max_peak);
  out.max_lufs_db = finite(stats.max_lufs_db);
  if (stats.snr_db && std::isfinite(*stats.snr_db)) out.snr_db = stats.snr_db;
  return out;
}

// The clock value set here is provisional: jump_start restarts it once the outputs are open.
RecordingSession::RecordingSession(Start start)
    : options_(std::move(start.options)),
      media_updates_(std::move(start.media_updates)),
      time_(start.clock),
      executor_(start.executor),
      clock_(RecordingClock::start(start.clock.now())),
      requested_capture_start_(start.capture_start) {}

// Opens the outputs, then jump-starts the screens. When either step fails, abandon runs before the
// error is returned, so the caller gets a session that is ready for samples or nothing at all.
asio::awaitable<std::expected<std::unique_ptr<RecordingSession>, app::ContextError>> RecordingSession::start(
    Start start, const CachedFrames& cached) {
  std::string ids;
  for (const auto& s : start.sources) ids += (ids.empty() ? "\"" : ", \"") + s->id() + "\"";
  log::info(kSessionTarget, "Starting recording session with sources [{}]. Preferred video encoder: Some({})", ids,
            encoder_kind_text(start.options.preferred_video_encoder));
  // Taken out before the rest of start is moved into the constructor, which does not keep them;
  // both are still needed below.
  auto sources = std::move(start.sources);
  auto encoders = std::move(start.encoders);
  std::unique_ptr<RecordingSession> session(new RecordingSession(std::move(start)));
  std::vector<std::filesystem::path> created;
  auto opened = co_await session->open_outputs(sources, encoders, created);
  if (opened) opened = session->jump_start(sources, cached);
  if (!opened) {
    co_await session->abandon(created);
    co_return std::unexpected(std::move(opened.error()));
  }
  co_return std::move(session);
}

// Sets up one source at a time: destination lookup, worker, optional cursor encoder, then the map
// entries. On an error it returns at once and leaves what is already open in workers_,
// cursor_encoders_ and created, which is what abandon works from.
asio::awaitable<SessionResult> RecordingSession::open_outputs(const std::vector<capture::SharedSource>& sources,
                                                              const EncoderFactory& encoders,
                                                              std::vector<std::filesystem::path>& created) {
  // Notes the files this start is about to make, so that a failed start can take them back; a
  // file that was there before is never removed.
  auto note_new = [&](const std::filesystem::path& path) {
    // When the existence check itself fails, the path is not noted: a file that might have been
    // there before is left alone.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) created.push_back(path);
  };
  for (const auto& source : sources) {
    const std::string id = source->id();
    auto media = options_.destination_ids.find(id);
    if (media == options_.destination_ids.end()) {
      co_return std::unexpected(app::ContextError::of("No destination ID for source " + id));
    }
    const std::string media_id = media->second;
    auto path = options_.destination_paths.find(media_id);
    if (path == options_.destination_paths.end()) {
      co_return std::unexpected(app::ContextError::of("No destination path for media ID " + media_id));
    }
    const bool video = is_video_kind(source->kind());
    encode::EncoderOptions options;
    options.path = path->second;
    options.preferred_video_encoder = options_.preferred_video_encoder == StoreVideoEncoderKind::HardwareLegacy
                                          ? encode::VideoEncoderKind::HardwareLegacy
                                          : encode::VideoEncoderKind::Hardware;
    if (video) options.video = encode::VideoCodec::H264;
    if (!video) options.audio = encode::AudioCodec::Wav;
    // Set for sound and video alike. A fragment closes only as frames arrive, which is why
    // repeat_still_frames keeps feeding a still screen.
    options.fragmented = true;
    options.quality = 2;
    options.realtime = true;
    // Both paths are noted before the worker is spawned. Once the worker has created them they
    // would look like files that were there before, and a failed start would leave them behind.
    note_new(options.path);
    note_new(sample_metadata_codec::metadata_file_path(options.path));
    auto worker = co_await spawn_encode_worker(std::move(options), id, encoders);
    if (!worker) co_return std::unexpected(std::move(worker.error()));
    // The size before the push is the index the new worker gets, so these two lines must keep
    // their order. Workers are not removed while the take runs, which keeps the stored indexes
    // valid.
    worker_index_[id] = workers_.size();
    workers_.push_back(std::move(*worker));
    if (auto cursor_path = options_.destination_cursor_tracking_paths.find(media_id);
        cursor_path != options_.destination_cursor_tracking_paths.end()) {
      note_new(cursor_path->second);
      auto encoder = co_await cursor_encoder_new(id, cursor_path->second);
      if (!encoder) co_return std::unexpected(std::move(encoder.error()));
      cursor_index_[id] = cursor_encoders_.size();
      cursor_encoders_.push_back(std::move(*encoder));
    }
    if (source->kind() == capture::NativeSourceKind::Camera) frame_rates_[id] = kCameraFrameRate;
    if (is_screen_kind(source->kind())) frame_rates_[id] = kScreenFrameRate;
    // Every source entered here must deliver a sample before the start offsets go out, because
    // send_media_start_times waits for all the entries of this map.
    media_ids_[id] = media_id;
  }
  co_return SessionResult{};
}

SessionResult RecordingSession::jump_start(const std::vector<capture::SharedSource>& sources,
                                           const CachedFrames& cached) {
  // Restarted here so that the time spent opening files and spawning workers does not count as
  // part of the take.
  clock_ = RecordingClock::start(time_.now());
  // The start must be set before any cached frame is sent, since from_start compares each frame
  // with it.
  if (requested_capture_start_) {
    capture_start_ = *requested_capture_start_;
  } else {
    auto now = time::time_now();
    if (!now) return std::unexpected(app::ContextError::of(now.error().message));
    capture_start_ = *now;
  }
  for (const auto& source : sources) {
    if (!is_screen_kind(source->kind())) continue;
    auto frame = cached.find(source->id());
    if (frame == cached.end()) continue;
    log::info(kSessionTarget, "Jump-starting recorded source {} with cached frame at {}", source->id(),
              seconds_of(frame->second.sample->time()));
    // A screen only delivers a frame when its picture changes, so the cached one may be seconds
    // old. Its picture is still what the screen shows now: it is given the capture time of this
    // instant (its own time plus the time since it arrived), as the last frame is at the stop.
    // Kept at its own time, it would start the file, and every start offset, before the take.
    if (auto sent = send_cached_frame(source->id(), frame->second); !sent) return sent;
  }
  return {};
}

SessionResult RecordingSession::send_cached_frame(const std::string& source, const CachedFrame& frame) {
  // A frame captured at 10.0 s that arrived 2.5 s ago is sent at 12.5 s. The age counts from
  // arrival, so a frame that took 20 ms to arrive ends up 20 ms behind now; at the jump start that
  // can lie before the take's start, and from_start then holds the frame.
  const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(time_.now() - frame.at);
  auto at = time::time_checked_add_duration(frame.sample->time(), to_duration(waited));
  if (!at) return std::unexpected(app::ContextError::of(at.error().message));
  // Always the captured frame with a new time, never a retimed copy retimed again.
  return handle_video_sample(source, sample::video_sample_retime(frame.sample, *at));
}

// Undoes a failed start. The errors of the cursor encoders are ignored, because their files are
// about to be removed anyway.
asio::awaitable<void> RecordingSession::abandon(const std::vector<std::filesystem::path>& created) {
  // Every thread closes its file first, so nothing is written after the files are gone.
  co_await close_encode_workers(workers_);
  for (auto& encoder : cursor_encoders_) (void)co_await finalize_cursor_encoder(encoder);
  workers_.clear();
  cursor_encoders_.clear();
  for (const auto& path : created) {
    std::error_code ec;
    // A false result without an error code means the file was never made, which is normal when the
    // start failed early, so nothing is logged for it.
    if (std::filesystem::remove(path, ec)) {
      log::info(kSessionTarget, "Removed {} of a recording that failed to start", path.string());
    } else if (ec) {
      log::error(kSessionTarget, "Failed to remove {} of a recording that failed to start: {}", path.string(),
                 ec.message());
    }
  }
}

double RecordingSession::recorded_secs() const {
  return double(total_recording_duration(clock_, time_.now()).count()) / 1e9;
}

// Maps a capture time to the take's time line. With 20 s of pauses so far, a sample at 130 s
// becomes 110 s. The pause total is that of the moment of the call, not of the sample, so a sample
// must be rebased before a later pause begins.
std::optional<time::Time> RecordingSession::rebase(const std::string& source, time::Time t) const {
  auto rebased = time::time_checked_sub_duration(t, to_duration(total_pause_duration(clock_, time_.now())));
  if (rebased) return *rebased;
  // Only this sample is lost; the take goes on.
  log::error(kSessionTarget, "Failed to subtract pause duration from sample time for source {}: {}", source,
             rebased.error().message);
  return std::nullopt;
}

// Trims in whole frames. With a start at 10.0 s, a chunk at 9.9 s with 9600 frames at 48000 Hz
// loses 0.1 s: 4800 frames are skipped, and the other 4800 are copied into a new sample at 10.0 s.
// A null result tells the caller that nothing is left.
sample::AudioSamplePtr RecordingSession::from_start(const std::string& source, sample::AudioSamplePtr sample) {
  const time::Time t = sample->time();
  const uint32_t rate = sample->sample_rate();
  // A zero time scale or sample rate would divide by zero below, so such a sample passes
  // unchanged, like one at or after the start.
  if (t.timescale <= 0 || capture_start_.timescale <= 0 || rate == 0 || time::time_cmp(t, capture_start_) >= 0) {
    return sample;
  }
  // The frames before the start, counted up to the first frame at or after it: the time from
  // the sample to the start is num / den seconds.
  const __int128 num = __int128(capture_start_.value) * t.timescale - __int128(t.value) * capture_start_.timescale;
  const __int128 den = __int128(capture_start_.timescale) * t.timescale;
  const __int128 skip = (num * rate + den - 1) / den;
  // Counts chunks, not frames, and a chunk that is merely cut counts as well. The message below is
  // logged for the first one of each source only.
  ++before_start_[source];
  if (before_start_[source] == 1) {
    log::info(kSessionTarget, "Leaving out the sound of source {} captured before the take's start", source);
  }
  const uint64_t frames = sample->frame_count();
  if (skip >= __int128(frames)) return nullptr;
  const uint32_t channels = sample->channels().count();
  const auto values = sample->data();
  // The values are interleaved, so a frame offset becomes a value offset by multiplying with the
  // channel count. The check below covers data shorter than the frame count says, where the copy
  // would begin past the end.
  const size_t from = size_t(skip) * channels;
  if (from > values.size()) return nullptr;
  // Rounded up to a whole tick, as skip was rounded up to a whole frame, so the new time cannot
  // fall before the start.
  const time::Time at{t.value + int64_t((skip * t.timescale + rate - 1) / rate), t.timescale};
  return std::make_shared<sample::OwnedAudioSample>(std::vector<float>(values.begin() + ptrdiff_t(from), values.end()),
                                                    at, channels, rate);
}

// With a start at 10.0 s, a first frame at 9.7 s is held; one at 9.9 s then replaces it, and the
// older one is counted as left out. Once the source has a start time there is no opening picture
// left to fill, so a late arrival from before the start is dropped.
sample::VideoSamplePtr RecordingSession::from_start(const std::string& source, sample::VideoSamplePtr sample) {
  if (time::time_cmp(sample->time(), capture_start_) >= 0) return sample;
  if (start_times_.count(source)) {
    ++before_start_[source];
    return nullptr;
  }
  // The latest frame before the start is the one on screen at the start: an earlier one held is
  // left out.
  auto [held, added] = held_first_.try_emplace(source, sample);
  if (!added) {
    ++before_start_[source];
    held->second = std::move(sample);
  }
  return nullptr;
}

// The flush has to come before the clock is paused. An error from it is logged and the pause still
// takes effect, as there is no result to return it in.
void RecordingSession::pause() {
  // Recorded now, the held frame's time is rebased over the pauses before this one only.
  if (!paused()) {
    if (auto sent = send_held_frames(); !sent) {
      log::error(kSessionTarget, "Failed to record the frame held for the take's start: {}", sent.error().text());
    }
  }
  clock_.pause(time_.now());
}

SessionResult RecordingSession::send_held_frames() {
  // The map is emptied up front, so a held frame is recorded at most once, even when a later one
  // fails and the loop ends early.
  auto held = std::exchange(held_first_, {});
  for (auto& [source, frame] : held) {
    auto index = worker_index_.find(source);
    if (index == worker_index_.end()) continue;
    if (auto sent = record_held(source, index->second, std::move(frame)); !sent) return sent;
  }
  return {};
}

// Adds two separate losses: samples refused by a full queue, counted in after_offer, and samples
// the encoder dropped after accepting them, counted by the worker. A source without a worker
// reports the first count alone.
uint64_t RecordingSession::skipped(const std::string& source) const {
  auto queue = metrics_.encoder_skipped.find(source);
  uint64_t n = queue == metrics_.encoder_skipped.end() ? 0 : queue->second;
  if (auto index = worker_index_.find(source); index != worker_index_.end()) {
    n += encoder_skipped_samples(workers_[index->second]);
  }
  return n;
}

uint64_t RecordingSession::before_start(const std::string& source) const {
  auto found = before_start_.find(source);
  return found == before_start_.end() ? 0 : found->second;
}

// The first rebased time of a source stays its start; later calls return at once. Each newly
// started source triggers an attempt to send the offsets, and the last one to start completes it.
SessionResult RecordingSession::record_start(const std::string& source, time::Time rebased) {
  if (start_times_.count(source)) return {};
  start_times_[source] = rebased;
  auto media = media_ids_.find(source);
  if (media == media_ids_.end()) return std::unexpected(app::ContextError::of("Unknown source " + source));
  log::info(kSessionTarget, "Setting start time for source {} to {} - Media {}", source, seconds_of(rebased),
            media->second);
  return send_media_start_times();
}

SessionResult RecordingSession::send_media_start_times() {
  std::vector<SourceStartTime> starts;
  for (const auto& [source, media] : media_ids_) {
    auto start = start_times_.find(source);
    // One source without a start is enough to wait: offsets relate the sources to each other, so
    // they are worked out once all the starts are known.
    if (start == start_times_.end()) return {};
    starts.push_back({source, seconds_of(start->second)});
  }
  if (starts.empty()) {
    log::warn(kSessionTarget, "Unable to send media start times, no sources registered");
    return {};
  }
  if (offsets_sent_) return {};
  // The offsets go out once per take.
  offsets_sent_ = true;
  const auto offsets = normalize_start_times(starts);
  for (const auto& [source, media] : media_ids_) {
    auto found = std::find_if(offsets.begin(), offsets.end(), [&](const auto& o) { return o.source_id == source; });
    if (found == offsets.end()) {
      return std::unexpected(app::ContextError::of("Unable to find calculated offset for source " + source));
    }
    log::info(kSessionTarget, "Sending media start time for source {} with offset {}", source, found->offset);
    // Carries only the offset. The duration and audio statistics are filled in by the updates that
    // finalize returns. The send is detached because this function cannot await a full channel
    // without becoming a coroutine.
    MediaUpdate update{source, media, found->offset, std::nullopt, std::nullopt};
    async::spawn_detached(executor_, send_media_start_offset_task(media_updates_, std::move(update)));
  }
  return {};
}

// The shared bookkeeping for sound and video, done before the sample is offered. A sample that a
// full queue then refuses has therefore still set the start and end times.
SessionResult RecordingSession::note_sample(const std::string& source, time::Time rebased, double duration_secs) {
  if (auto started = record_start(source, rebased); !started) return started;
  auto& logged = received_logs_[source];
  if (logged < 5) {
    ++logged;
    log::info(kSessionTarget, "Received sample for source {} at time {}", source, seconds_of(rebased));
  }
  auto previous = last_rebased_times_.find(source);
  // A sample that goes back in time is counted but still recorded. Each is compared with the one
  // just before it, not with the highest so far: times of 5, 3 and 4 s count one jump.
  if (previous != last_rebased_times_.end() && seconds_of(previous->second) > seconds_of(rebased)) {
    log::warn(kSessionTarget, "Detected jump in start times for source {}, current {}, previous {}", source,
              seconds_of(rebased), seconds_of(previous->second));
    ++metrics_.out_of_order[source];
  }
  last_rebased_times_[source] = rebased;
  // The end is the sample's time plus its length: a 60 per second frame at 5.0 s ends at about
  // 5.017 s. If the sum does not fit, the previous end stays in place.
  auto end = time::time_checked_add_duration(rebased, secs_duration(duration_secs));
  if (!end) {
    log::error(kSessionTarget, "Failed to add the sample duration for source {}: {}", source, end.error().message);
  } else {
    end_times_[source] = *end;
  }
  return {};
}

SessionResult RecordingSession::after_offer(const std::string& source, std::string_view kind, const EncodeWorker& worker,
                                            const std::expected<void, EncodeWorkerError>& offered) {
  // Used slots are the maximum minus the free ones: 64 in all with 61 free means 3 waiting. The
  // worker drains the queue meanwhile, so this is a snapshot.
  const uint64_t depth = worker.commands.max_capacity() - worker.commands.capacity();
  auto& high = metrics_.queue_high_water[source];
  high = std::max(high, depth);
  if (offered) return {};
  if (offered.error().kind == EncodeWorkerError::Kind::SkippedSample) {
    // Only this sample is lost; the take goes on.
    log::warn(kSessionTarget, "Skipped {} sample for source {}", kind, source);
    ++metrics_.encoder_skipped[source];
    return {};
  }
  return std::unexpected(app::ContextError::of(offered.error().text()));
}

SessionResult RecordingSession::handle_video_sample(const std::string& source, sample::VideoSamplePtr sample) {
  auto index = worker_index_.find(source);
  if (index == worker_index_.end()) return {};
  // Counted before the checks that follow, so the total includes samples that are then turned away
  // for a pause, left out before the start or refused by the queue. Repeated and synthetic frames
  // come through here too.
  ++metrics_.total[source];
  if (paused()) {
    ++metrics_.paused[source];
    return {};
  }
  sample = from_start(source, std::move(sample));
  if (!sample) return {};
  // Reached only by a frame at or after the start, as from_start returns null for the others. The
  // held frame is taken out of the map and recorded first, which keeps the worker's input in time
  // order.
  if (auto held = held_first_.find(source); held != held_first_.end()) {
    auto first = std::move(held->second);
    held_first_.erase(held);
    // The frame held from before the start is shown from the start, unless this one comes less
    // than an encoder step after it: then this one stands for the start itself.
    if (seconds_of(sample->time()) - seconds_of(capture_start_) < kEncoderStepSeconds) {
      ++before_start_[source];
    } else if (auto sent = record_held(source, index->second, std::move(first)); !sent) {
      return sent;
    }
  }
  return record_video(source, index->second, std::move(sample));
}

// Goes straight to record_video: the frame has already been counted as received and held by
// from_start.
SessionResult RecordingSession::record_held(const std::string& source, size_t worker, sample::VideoSamplePtr frame) {
  return record_video(source, worker, sample::video_sample_retime(std::move(frame), capture_start_));
}

SessionResult RecordingSession::record_video(const std::string& source, size_t worker, sample::VideoSamplePtr sample) {
  // Read before the sample is moved on. It is the time before rebasing, which last_capture_times_
  // keeps, while the worker and the start and end times get the rebased one.
  const time::Time captured = sample->time();
  auto rebased = rebase(source, captured);
  if (!rebased) return {};
  auto retimed = sample::video_sample_retime(std::move(sample), *rebased);
  auto rate = frame_rates_.find(source);
  const double duration = 1.0 / double(rate == frame_rates_.end() ? kScreenFrameRate : rate->second);
  if (auto noted = note_sample(source, *rebased, duration); !noted) return noted;
  last_capture_times_[source] = captured;
  // Set before the offer and whatever its outcome, so after a refused frame repeat_still_frames
  // also waits a full interval before it tries again.
  last_sent_[source] = time_.now();
  auto offered = offer_video_sample(workers_[worker], std::move(retimed));
  return after_offer(source, "video", workers_[worker], offered);
}

// The same path as for video, without a held first sample. It leaves last_capture_times_ unset,
// and that keeps sound sources out of send_synthetic_last_samples.
SessionResult RecordingSession::handle_audio_sample(const std::string& source, sample::AudioSamplePtr sample) {
  auto index = worker_index_.find(source);
  if (index == worker_index_.end()) return {};
  ++metrics_.total[source];
  if (paused()) {
    ++metrics_.paused[source];
    return {};
  }
  sample = from_start(source, std::move(sample));
  if (!sample) return {};
  auto rebased = rebase(source, sample->time());
  if (!rebased) return {};
  // Worked out from what from_start left of the chunk, and before the sample is moved into its
  // retimed wrapper. 480 frames at 48000 Hz last 0.01 s.
  const double duration =
      sample->sample_rate() == 0 ? 0.0 : double(sample->frame_count()) / double(sample->sample_rate());
  auto retimed = std::make_shared<sample::RetimedAudioSample>(std::move(sample), *rebased);
  if (auto noted = note_sample(source, *rebased, duration); !noted) return noted;
  auto offered = offer_audio_sample(workers_[index->second], std::move(retimed));
  return after_offer(source, "audio", workers_[index->second], offered);
}

// Cursor times are relative to the first recorded sample of their source, so events that come
// before that sample are dropped, as are events during a pause.
SessionResult RecordingSession::handle_cursor_event(const capture::CursorEvent& event) {
  if (!event.source) return {};
  const std::string source = event.source->id();
  if (!worker_index_.count(source)) return {};
  if (paused()) return {};
  auto start = start_times_.find(source);
  if (start == start_times_.end()) return {};
  // A screen recorded without a cursor file has nothing to write.
  auto cursor = cursor_index_.find(source);
  if (cursor == cursor_index_.end()) return {};
  auto relative = time::time_sub(event.time, start->second);
  if (!relative) {
    log::error(kSessionTarget, "Failed to difference cursor event time from first associated sample time: {}",
               relative.error().message);
    return {};
  }
  // The start is already rebased, so the whole pause total is taken off once here. An event at 130
  // s, with a start at 100 s and 20 s of pauses, is written at 10 s.
  auto rebased = time::time_checked_sub_duration(*relative, to_duration(total_pause_duration(clock_, time_.now())));
  if (!rebased) {
    log::error(kSessionTarget, "Failed to subtract pause duration from sample time: {}", rebased.error().message);
    return {};
  }
  switch (try_send_cursor_event(cursor_encoders_[cursor->second], to_file_event(event, *rebased))) {
    case TrySend::Delivered: return {};
    case TrySend::Full: log::warn(kSessionTarget, "Skipped cursor event for source {}", source); return {};
    case TrySend::Closed: return std::unexpected(app::ContextError::of("channel closed"));
  }
  return {};
}

// A source that has not sent anything yet is repeated at once, having no last send to measure
// from. The repeat takes the normal path through handle_video_sample, which renews last_sent_ and
// so starts the next interval.
SessionResult RecordingSession::repeat_still_frames(const CachedFrames& cached, async::Duration interval) {
  if (paused()) return {};
  const auto now = time_.now();
  for (const auto& [id, index] : worker_index_) {
    auto frame = cached.find(id);
    if (frame == cached.end()) continue;
    if (auto sent = last_sent_.find(id); sent != last_sent_.end() && now - sent->second < interval) continue;
    if (auto repeated = send_cached_frame(id, frame->second); !repeated) return repeated;
  }
  return {};
}

void RecordingSession::log_metrics() const {
  log::info(kSessionTarget, "Recording session metrics:");
  // A source gets an entry in these maps with its first counted sample, so a missing one means
  // zero.
  auto count = [](const std::map<std::string, uint64_t>& m, const std::string& id) {
    auto it = m.find(id);
    return it == m.end() ? uint64_t(0) : it->second;
  };
  for (const auto& [id, index] : worker_index_) {
    log::info(kSessionTarget, "- [{}] total: {}, paused: {}, out of order: {}, encoder skipped: {}", id,
              count(metrics_.total, id), count(metrics_.paused, id), count(metrics_.out_of_order, id), skipped(id));
  }
}

// Extends each video source to the moment of the stop, since a still screen's last frame may be
// long past. It relies on last_capture_times_, so frames held for the start must have been
// recorded first. During a pause handle_video_sample turns the frame away, and the end stays where
// it was.
SessionResult RecordingSession::send_synthetic_last_samples(const CachedFrames& cached) {
  std::vector<std::string> ids;
  for (const auto& [id, media] : media_ids_) ids.push_back(id);
  for (const auto& id : ids) {
    auto last = last_capture_times_.find(id);
    auto frame = cached.find(id);
    if (last == last_capture_times_.end() || frame == cached.end()) continue;
    // The cached frame's own time plus its age: what the screen shows now. (The last capture time
    // plus that age would count the age twice for a frame that was sent again since it arrived.)
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(time_.now() - frame->second.at);
    auto synthetic_time = time::time_checked_add_duration(frame->second.sample->time(), to_duration(elapsed));
    if (!synthetic_time) return std::unexpected(app::ContextError::of(synthetic_time.error().message));
    auto end = end_times_.find(id);
    if (end == end_times_.end()) return std::unexpected(app::ContextError::of("Unable to find last time for source"));
    // Compared on the rebased time line: the synthetic frame stands for "now" minus the pauses.
    auto rebased = rebase(id, *synthetic_time);
    // With a recorded end at 12.017 s, a synthetic time of 12.010 s adds nothing and is skipped,
    // while one of 15.0 s is sent and moves the end to about 15.017 s.
    if (!rebased || seconds_of(end->second) >= seconds_of(*rebased)) continue;
    log::info(kSessionTarget,
              "Sending synthetic last sample for source {} at {}. Last original sample start time: {} with elapsed "
              "time {}",
              id, seconds_of(*synthetic_time), seconds_of(last->second), double(elapsed.count()) / 1e9);
    // Given the time before rebasing, because handle_video_sample rebases it again; passing the
    // rebased time would take the pauses off twice.
    auto synthetic = sample::video_sample_retime(frame->second.sample, *synthetic_time);
    if (auto handled = handle_video_sample(id, std::move(synthetic)); !handled) return handled;
  }
  return {};
}

// Order matters: held frames first, then the synthetic last ones, because both still need open
// queues, and only then the workers and the cursor encoders. The metrics are logged before these
// frames are added, so the logged totals do not include them.
asio::awaitable<std::expected<std::vector<MediaUpdate>, app::ContextError>> RecordingSession::finalize(
    const CachedFrames& cached, const std::map<std::string, AudioStats>& stats) {
  log_metrics();
  log::info(kSessionTarget, "Finalizing recording session...");
  if (auto sent = send_held_frames(); !sent) co_return std::unexpected(std::move(sent.error()));
  if (auto sent = send_synthetic_last_samples(cached); !sent) co_return std::unexpected(std::move(sent.error()));
  std::vector<MediaUpdate> updates;
  // Receives a position in workers_ and looks up its source id by searching worker_index_
  // backwards. A source that never delivered a sample has no start time and is reported as a
  // FinalizationError.
  auto on_finalized = [&](size_t i) -> std::expected<void, EncodeWorkerError> {
    log::info(kSessionTarget, "Finalized worker for source {}", workers_[i].source_id);
    for (const auto& [id, index] : worker_index_) {
      if (index != i) continue;
      auto fail = [](std::string text) {
        return std::unexpected(EncodeWorkerError{EncodeWorkerError::Kind::FinalizationError, app::ContextError::of(std::move(text))});
      };
      auto media = media_ids_.find(id);
      if (media == media_ids_.end()) return fail("Unable to find media id");
      auto start = start_times_.find(id);
      if (start == start_times_.end()) return fail("Unable to find start time for encoder");
      auto end = end_times_.find(id);
      if (end == end_times_.end()) return fail("Unable to find end time for encoder");
      // Both times are rebased, so the duration leaves the pauses out. A start at 100 s and a last
      // 60 per second frame captured at 160 s, after 20 s of pauses, give an end near 140.017 s
      // and a duration near 40.017 s.
      const double s = seconds_of(start->second), e = seconds_of(end->second);
      std::optional<MediaAudioStats> audio;
      if (auto found = stats.find(id); found != stats.end()) audio = media_audio_stats(found->second);
      log::info(kSessionTarget, "Finalized recording for source {} with duration {} (start: {}, end: {}). AS: {}", id,
                e - s, s, e, audio ? "Some(..)" : "None");
      updates.push_back(MediaUpdate{id, media->second, std::nullopt, e - s, audio});
    }
    return {};
  };
  auto finalized = co_await finalize_encode_workers(workers_, on_finalized);
  if (!finalized) co_return std::unexpected(app::ContextError::of(finalized.error().text()));
  for (auto& encoder : cursor_encoders_) {
    if (auto done = co_await finalize_cursor_encoder(encoder); !done) co_return std::unexpected(std::move(done.error()));
  }
  co_return updates;
}

}  // namespace ostrel::service::local_capture
