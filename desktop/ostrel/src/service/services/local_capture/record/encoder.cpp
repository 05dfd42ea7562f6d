/*
 * Runs a media encoder on its own thread and connects it to the coroutines that feed it. Samples
 * enter through a bounded command queue, and lifecycle answers return through a second channel. A
 * shared WorkerExit carries what the channels don't: the failure message, the encoder's skip count
 * and the amount of queued sound. A worker must first report that it is initialized, then takes
 * samples, and ends on Finalize, on a closed queue or on the first encoding failure. Failures
 * inside the thread are thrown, caught at its top and read by the finalizing side after the join.
 */
#include "service/services/local_capture/record/encoder.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::service::local_capture {

namespace {

constexpr std::string_view kEncoderTarget = "ostrel::service::services::local_capture::record::encoder";

// The highest priority an unprivileged thread may take is its current one; raising it needs
// CAP_SYS_NICE, so a refusal is expected and only noted.
void raise_thread_priority() {
  // On Linux, setpriority with a thread id changes that one thread only, so this has to run on the
  // worker itself. A lower nice value means a higher priority.
  const pid_t tid = pid_t(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, id_t(tid), -10) != 0) {
    log::debug(kEncoderTarget, "Failed to set thread priority: {}", std::strerror(errno));
  }
}

// The length of an audio chunk, in nanoseconds, by which an audio worker's queue is bounded.
int64_t audio_duration_ns(const sample::AudioSample& sample) {
  if (sample.sample_rate() == 0) return 0;
  // The 128-bit product keeps long samples from overflowing before the division. A chunk of 480
  // frames at 48000 Hz gives 480 * 1,000,000,000 / 48000 = 10,000,000 ns, which is 10 ms. The
  // offer and the worker must both use this function, or the queued total would drift.
  return int64_t(__int128(sample.frame_count()) * 1'000'000'000 / sample.sample_rate());
}

// The body of the worker thread; returns normally or throws the message that ends it.
void encode_worker_main(encode::EncoderOptions options, const std::string& source_id,
                        async::Sender<ServiceLifecycleEvent> responses, async::Receiver<EncodeWorkerCommand> commands,
                        const EncoderFactory& factory, WorkerExit& exit) {
  raise_thread_priority();
  // The encoder is created and destroyed on this thread. It is a local, so once the thread is
  // joined the encoder no longer exists.
  auto encoder = factory(std::move(options));
  if (!encoder) {
    auto error = app::ContextError{encoder.error().message, encoder.error().causes};
    if (!responses.blocking_send(ServiceLifecycleEvent::initialization_error(std::move(error)))) {
      throw std::runtime_error("Failed to send error response");
    }
    return;
  }
  if (!responses.blocking_send(ServiceLifecycleEvent::initialization_success())) {
    throw std::runtime_error("Failed to send success response");
  }
  for (;;) {
    // With nothing queued, the frame still being converted is encoded now rather than when the
    // next one comes (a still screen sends one every few seconds).
    if (commands.is_empty()) {
      if (auto sent = (*encoder)->send_pending(); !sent) {
        throw std::runtime_error("Failed to encode video sample: " + sent.error().chain());
      }
    }
    auto command = commands.blocking_recv();
    if (!command) {
      log::warn(kEncoderTarget,
                "Recording session terminated before asking encoder '{}' to finalize, attempting forced finalization",
                source_id);
      // The owner is gone, so there is nobody to answer; the outcome is only logged.
      if (auto finished = (*encoder)->finish(); finished) {
        log::info(kEncoderTarget, "Encoder '{}' forced-finalized successfully", source_id);
      } else {
        log::error(kEncoderTarget, "Encoder '{}' forced-finalization failed: {}", source_id, finished.error().chain());
      }
      return;
    }
    if (auto* video = std::get_if<sample::VideoSamplePtr>(&command->value)) {
      auto written = (*encoder)->write_video_sample(std::move(*video));
      // Published before the result is checked, so the count is current even when this write ends
      // the thread. Relaxed order is enough because the number guards no other data.
      exit.encoder_skipped.store((*encoder)->skipped_video_samples(), std::memory_order_relaxed);
      if (!written) throw std::runtime_error("Failed to encode video sample: " + written.error().chain());
    } else if (auto* audio = std::get_if<sample::AudioSamplePtr>(&command->value)) {
      // Lowered as soon as the chunk leaves the queue, not after encoding, and before the pointer
      // is moved away. The total therefore covers waiting sound only.
      exit.queued_audio_ns.fetch_sub(audio_duration_ns(**audio), std::memory_order_relaxed);
      if (auto written = (*encoder)->write_audio_sample(std::move(*audio)); !written) {
        throw std::runtime_error("Failed to encode audio sample: " + written.error().chain());
      }
    } else {
      // The remaining alternative is Finalize. A failed finish is sent as an answer rather than
      // thrown, so the finalizing side receives the encoder's own error instead of WorkerCrashed.
      auto finished = (*encoder)->finish();
      auto response = finished ? ServiceLifecycleEvent::finalization_success()
                               : ServiceLifecycleEvent::finalization_error(
                                     app::ContextError{finished.error().message, finished.error().causes});
      (void)responses.blocking_send(std::move(response));
      return;
    }
  }
}

// Turns a refused send into the caller's terms: a full queue costs this sample only, while a
// closed one means that the thread has dropped its receiver and takes nothing more.
std::expected<void, EncodeWorkerError> offer(const EncodeWorker& worker, EncodeWorkerCommand command) {
  auto sent = worker.commands.try_send(std::move(command));
  if (sent) return {};
  if (sent.error().is_full()) return std::unexpected(EncodeWorkerError{EncodeWorkerError::Kind::SkippedSample, {}});
  return std::unexpected(EncodeWorkerError{EncodeWorkerError::Kind::WorkerCrashed, {}});
}

}  // namespace

std::string EncodeWorkerError::text() const {
  switch (kind) {
    case Kind::SkippedSample: return "Skipped sample";
    case Kind::WorkerCrashed: return "Worker crashed";
    case Kind::UnexpectedTermination: return "Unexpected termination";
    case Kind::FinalizationError: return "Finalization error " + error.text();
  }
  return {};
}

EncoderFactory default_encoder_factory() {
  return [](encode::EncoderOptions options) { return encode::create_encoder(std::move(options)); };
}

asio::awaitable<std::expected<EncodeWorker, app::ContextError>> spawn_encode_worker(encode::EncoderOptions options,
                                                                                    std::string source_id,
                                                                                    EncoderFactory factory) {
  // A worker without video writes sound only (the microphones and the system sound).
  const bool audio_only = !options.video && options.audio;
  // For sound the duration check in offer_audio_sample is the usual limit: 2 s of 10 ms chunks is
  // 200 entries, well below the 1024 slots. The slot count matters only for very short chunks.
  async::Channel<EncodeWorkerCommand> commands(audio_only ? kEncodeWorkerAudioQueueChunks : kEncodeWorkerQueueCapacity);
  async::Channel<ServiceLifecycleEvent> responses(kEncodeWorkerQueueCapacity);
  auto exit = std::make_shared<WorkerExit>();
  std::thread thread;
  try {
    // The thread shares ownership of exit because it may be detached and outlive the EncodeWorker.
    // source_id is copied, not moved, since it is needed again below.
    thread = std::thread([options = std::move(options), source_id, sender = std::move(responses.sender),
                          receiver = std::move(commands.receiver), factory = std::move(factory), exit]() mutable {
      log::set_thread_name("encode-worker-" + source_id);
      // An exception leaving a thread function would terminate the process, so it is kept as text
      // for finalize_encode_workers.
      try {
        encode_worker_main(std::move(options), source_id, std::move(sender), std::move(receiver), factory, *exit);
      } catch (const std::exception& error) {
        std::lock_guard lock(exit->mutex);
        exit->abnormal = error.what();
      }
    });
  } catch (const std::system_error& error) {
    co_return std::unexpected(app::ContextError::of(error.what()));
  }
  // Assembled before the first wait, so an early return closes the queue and detaches the thread
  // through the destructors.
  EncodeWorker worker{source_id, std::move(commands.sender), std::move(responses.receiver), DetachingThread(std::move(thread)), exit};
  auto first = co_await worker.responses.recv();
  if (!first) co_return std::unexpected(app::ContextError::of("Encode worker thread exited before initialization response"));
  if (first->kind == ServiceLifecycleEvent::Kind::InitializationError) co_return std::unexpected(std::move(first->error));
  if (first->kind != ServiceLifecycleEvent::Kind::InitializationSuccess) {
    co_return std::unexpected(app::ContextError::of("Unexpected response: " + lifecycle_event_text(*first)));
  }
  co_return std::move(worker);
}

std::expected<void, EncodeWorkerError> offer_video_sample(const EncodeWorker& worker, sample::VideoSamplePtr sample) {
  return offer(worker, EncodeWorkerCommand{std::move(sample)});
}

std::expected<void, EncodeWorkerError> offer_audio_sample(const EncodeWorker& worker, sample::AudioSamplePtr sample) {
  const int64_t duration = audio_duration_ns(*sample);
  // Counted before the send, so that the thread, which may take the chunk at once, never lowers
  // the count below what is queued.
  const int64_t queued = worker.exit->queued_audio_ns.fetch_add(duration, std::memory_order_relaxed);
  // With 1.99 s queued, a 10 ms chunk reaches exactly 2 s and is accepted; the next one would pass
  // the limit and is refused. Into an empty queue a chunk of any length is let through, since
  // otherwise one longer than 2 s could never be encoded.
  if (queued + duration > kEncodeWorkerAudioQueueDuration.count() && queued > 0) {
    worker.exit->queued_audio_ns.fetch_sub(duration, std::memory_order_relaxed);
    return std::unexpected(EncodeWorkerError{EncodeWorkerError::Kind::SkippedSample, {}});
  }
  auto offered = offer(worker, EncodeWorkerCommand{std::move(sample)});
  // A refused chunk never reaches the thread, which would have lowered the count, so its duration
  // is taken back here.
  if (!offered) worker.exit->queued_audio_ns.fetch_sub(duration, std::memory_order_relaxed);
  return offered;
}

uint64_t encoder_skipped_samples(const EncodeWorker& worker) {
  return worker.exit->encoder_skipped.load(std::memory_order_relaxed);
}

asio::awaitable<std::expected<void, EncodeWorkerError>> finalize_encode_workers(
    std::vector<EncodeWorker>& workers, const std::function<std::expected<void, EncodeWorkerError>(size_t)>& on_finalized) {
  // Every worker gets Finalize before any is awaited, so the files are finished in parallel and
  // the total wait is near that of the slowest worker.
  for (auto& worker : workers) {
    EncodeWorkerCommand finalize{EncodeWorkerCommand::Finalize{}};
    if (!co_await worker.commands.send(std::move(finalize))) {
      co_return std::unexpected(EncodeWorkerError{EncodeWorkerError::Kind::WorkerCrashed, {}});
    }
  }
  for (size_t i = 0; i < workers.size(); ++i) {
    auto& worker = workers[i];
    log::info(kEncoderTarget, "Waiting for finalization of encode worker for source {}", worker.source_id);
    auto response = co_await worker.responses.recv();
    // The thread ends right after its last response.
    worker.thread.join();
    std::optional<std::string> abnormal;
    {
      std::lock_guard lock(worker.exit->mutex);
      abnormal = worker.exit->abnormal;
    }
    // Read only after the join: a throwing worker drops its response sender while unwinding,
    // before the message is stored, so the empty response can arrive first. This check precedes
    // the one for a missing response so that a crash isn't reported as an unexpected termination.
    if (abnormal) {
      log::error(kEncoderTarget, "Encode worker thread panicked: {}", *abnormal);
      co_return std::unexpected(EncodeWorkerError{EncodeWorkerError::Kind::WorkerCrashed, {}});
    }
    if (!response) co_return std::unexpected(EncodeWorkerError{EncodeWorkerError::Kind::UnexpectedTermination, {}});
    if (response->kind == ServiceLifecycleEvent::Kind::FinalizationError) {
      co_return std::unexpected(EncodeWorkerError{EncodeWorkerError::Kind::FinalizationError, response->error});
    }
    if (response->kind != ServiceLifecycleEvent::Kind::FinalizationSuccess) {
      co_return std::unexpected(EncodeWorkerError{
          EncodeWorkerError::Kind::FinalizationError,
          app::ContextError::of("Unexpected response: " + lifecycle_event_text(response))});
    }
    // An error from the callback also stops the loop, leaving later workers with Finalize sent but
    // neither awaited nor joined here.
    if (auto done = on_finalized(i); !done) co_return std::unexpected(std::move(done.error()));
  }
  co_return std::expected<void, EncodeWorkerError>{};
}

// Send failures and error answers are ignored, unlike in finalize_encode_workers, so one broken
// worker doesn't keep the others from being waited for and joined.
asio::awaitable<void> close_encode_workers(std::vector<EncodeWorker>& workers) {
  for (auto& worker : workers) {
    EncodeWorkerCommand finalize{EncodeWorkerCommand::Finalize{}};
    (void)co_await worker.commands.send(std::move(finalize));
  }
  for (auto& worker : workers) {
    // A worker that has already ended has closed its responses: the wait returns at once.
    (void)co_await worker.responses.recv();
    worker.thread.join();
  }
}

}  // namespace ostrel::service::local_capture
