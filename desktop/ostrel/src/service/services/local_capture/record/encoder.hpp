#pragma once
// The encode worker of one recorded source: a thread ("encode-worker-<source id>") that owns
// the source's file encoder and takes shared samples from a bounded queue. A video worker's
// queue holds 20 commands; an audio worker's is bounded by the duration of the sound it holds
// (its chunks are 10 ms and a few kilobytes each, and a stream's first half second can arrive in
// one burst, which 20 chunks would not hold). The capture loop offers samples without waiting (a
// full queue drops the sample), so a slow encoder costs samples, never a stalled loop. A worker
// whose queue closes without Finalize finishes its file by itself.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ostrel/async/channel.hpp"
#include "ostrel/encode/encoder.hpp"
#include "service/types/send.hpp"
#include "util/error.hpp"

namespace ostrel::service::local_capture {

inline constexpr size_t kEncodeWorkerQueueCapacity = 20;
// The sound an audio worker's queue may hold, and the most chunks it takes whatever their length.
inline constexpr std::chrono::nanoseconds kEncodeWorkerAudioQueueDuration = std::chrono::seconds(2);
inline constexpr size_t kEncodeWorkerAudioQueueChunks = 1024;

struct EncodeWorkerCommand {
  struct Finalize {};
  std::variant<sample::VideoSamplePtr, sample::AudioSamplePtr, Finalize> value;
};

struct EncodeWorkerError {
  enum class Kind : uint8_t { SkippedSample, WorkerCrashed, UnexpectedTermination, FinalizationError };
  Kind kind = Kind::WorkerCrashed;
  app::ContextError error;  // FinalizationError
  // "Skipped sample", "Worker crashed", "Unexpected termination", "Finalization error <error>".
  std::string text() const;
};

// How the worker thread ended: normally, or with the message of the failure that ended it; and
// what the thread tells while it runs: the samples its encoder dropped, and the nanoseconds of
// sound waiting in its queue (raised by the offer, lowered as the thread takes each chunk).
struct WorkerExit {
  std::mutex mutex;
  std::optional<std::string> abnormal;
  std::atomic<uint64_t> encoder_skipped{0};
  std::atomic<int64_t> queued_audio_ns{0};
};

// A thread that is left to end by itself when its owner goes without joining it.
class DetachingThread {
 public:
  DetachingThread() = default;
  explicit DetachingThread(std::thread thread) : thread_(std::move(thread)) {}
  DetachingThread(DetachingThread&&) noexcept = default;
  DetachingThread& operator=(DetachingThread&& other) noexcept {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~DetachingThread() {
    if (thread_.joinable()) thread_.detach();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Dropping a worker closes its queue: the worker force-finalises its file and ends by itself.
struct EncodeWorker {
  std::string source_id;
  async::Sender<EncodeWorkerCommand> commands;
  async::Receiver<ServiceLifecycleEvent> responses;
  DetachingThread thread;
  std::shared_ptr<WorkerExit> exit;
};

// Makes the encoder of a worker; tests replace it.
using EncoderFactory = std::function<sample::MediaResult<std::unique_ptr<encode::Encoder>>(encode::EncoderOptions)>;
EncoderFactory default_encoder_factory();

// Starts the thread and waits until it reports that its encoder exists.
asio::awaitable<std::expected<EncodeWorker, app::ContextError>> spawn_encode_worker(encode::EncoderOptions options,
                                                                                    std::string source_id,
                                                                                    EncoderFactory factory);

std::expected<void, EncodeWorkerError> offer_video_sample(const EncodeWorker& worker, sample::VideoSamplePtr sample);
// An audio sample is refused as a full queue when the sound already queued and its own would
// pass kEncodeWorkerAudioQueueDuration.
std::expected<void, EncodeWorkerError> offer_audio_sample(const EncodeWorker& worker, sample::AudioSamplePtr sample);
// The samples the worker's encoder has dropped so far (a full queue's are the session's count).
uint64_t encoder_skipped_samples(const EncodeWorker& worker);

// Sends Finalize to every worker, then awaits each in order; `on_finalized(i)` runs after worker
// i answered success and was joined. The first failure ends it.
asio::awaitable<std::expected<void, EncodeWorkerError>> finalize_encode_workers(
    std::vector<EncodeWorker>& workers, const std::function<std::expected<void, EncodeWorkerError>(size_t)>& on_finalized);

// Sends Finalize to every worker and waits until each has answered and its thread has ended,
// whatever it answers: the files of the workers are closed afterwards.
asio::awaitable<void> close_encode_workers(std::vector<EncodeWorker>& workers);

}  // namespace ostrel::service::local_capture
