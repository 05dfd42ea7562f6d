/*
 * Runs a decoder on a detached thread that fills a shared buffer and answers requests from a
 * channel. The loop looks for a request first, decodes one item ahead if there is none and the
 * buffer has room, and otherwise sleeps until a request arrives. The mutex guards the items, their
 * generation and the final error, and is not held while the decoder works. An error is stored in
 * the shared buffer before the channel closes, so that the other side can learn the reason once it
 * finds the worker gone.
 */
#include "decode_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "ostrel/error_reporting/error_reporting.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::render {
namespace {

// Why the worker loop ended.
struct WorkerEnd {
  std::optional<RenderError> error;  // none: the source went away
};

// Turns the flat list of causes into nested ones: a message with causes b and c becomes message,
// caused by b, caused by c. Each level receives a single cause, so its vector does not grow again
// and `at` stays valid.
error_reporting::ReportedError reported_chain(const RenderError& error) {
  error_reporting::ReportedError top{.message = error.message};
  error_reporting::ReportedError* at = &top;
  for (const auto& cause : error.causes) {
    at->causes.push_back({.message = cause});
    at = &at->causes.back();
  }
  return top;
}

class WorkerLoop {
 public:
  WorkerLoop(async::Receiver<DecodeWorkerRequest> requests, std::shared_ptr<SharedSampleBuffer> shared)
      : shared_(std::move(shared)), requests_(std::move(requests)) {}

  WorkerEnd run(decode::DecoderOptions options, const DecoderOpener& opener) {
    auto opened = opener ? opener(std::move(options)) : decode::open_decoder(std::move(options));
    if (!opened) return failed(opened.error());
    decoder_ = std::move(*opened);
    for (;;) {
      // Only this thread adds items, so by the time the count is used it can be too high but not
      // too low. An item taken in between from a full buffer is made up for by a room request.
      std::size_t held = 0;
      {
        std::lock_guard lock(shared_->mutex);
        held = shared_->items.size();
      }
      // Looked at before each item decoded ahead, so a seek or read waits for one decode at most,
      // not for the buffer to fill.
      auto request = requests_.try_recv();
      if (!request) {
        if (request.error().is_closed()) return {};
        if (held < shared_->ahead && !ended_) {
          if (auto e = prefetch_one()) return failed(std::move(*e));
          continue;
        }
        // Reached with a full buffer or at the end of the medium; there is nothing to do until a
        // request comes or the channel closes.
        auto waited = requests_.blocking_recv();
        if (!waited) return {};
        request = std::move(*waited);
      }
      if (auto end = serve(std::move(*request))) return std::move(*end);
    }
  }

 private:
  WorkerEnd failed(RenderError error) {
    std::lock_guard lock(shared_->mutex);
    shared_->error = error;
    return {std::move(error)};
  }

  std::optional<RenderError> prefetch_one() {
    auto next = decoder_->next_sample();
    if (!next) return next.error();
    // An empty result is the end of the medium. The flag stops further decoding until a seek
    // clears it.
    if (!*next) {
      ended_ = true;
      return std::nullopt;
    }
    std::lock_guard lock(shared_->mutex);
    shared_->items.push_back(std::move(**next));
    return std::nullopt;
  }

  // Handles one request; a returned value ends the loop, nothing lets it go on.
  std::optional<WorkerEnd> serve(DecodeWorkerRequest request) {
    if (auto* seek = std::get_if<DecodeSeekRequest>(&request)) {
      if (auto done = decoder_->seek(seek->time); !done) return failed(done.error());
      {
        // The old items go and the new generation comes in under one lock, so the source cannot
        // see items from before the seek under the new number.
        std::lock_guard lock(shared_->mutex);
        shared_->items.clear();
        shared_->generation = seek->generation;
      }
      ended_ = false;
      return std::nullopt;
    }
    if (auto* read = std::get_if<DecodeReadRequest>(&request)) {
      // The buffer may have filled between the source's look and this request. Its front item
      // comes first in the medium, so it has to be the answer before anything newly decoded.
      std::optional<decode::DecodedSample> item;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->items.empty()) {
          item.emplace(std::move(shared_->items.front()));
          shared_->items.pop_front();
        }
      }
      DecodeReply reply;
      if (item) {
        reply = std::move(*item);
      } else if (!ended_) {
        auto next = decoder_->next_sample();
        // The reply is dropped unanswered: the source sees its reply channel close.
        if (!next) return failed(next.error());
        if (*next) reply = std::move(**next);
        else ended_ = true;
      }
      // Nobody waits for the answer any more: the worker ends quietly.
      if (!read->reply.send(std::move(reply))) return WorkerEnd{};
      return std::nullopt;
    }
    if (std::holds_alternative<DecodeRoomRequest>(request)) {
      std::size_t held = 0;
      {
        std::lock_guard lock(shared_->mutex);
        held = shared_->items.size();
      }
      // One item is decoded here; back in the loop, the worker goes on until the buffer is full.
      if (held < shared_->ahead && !ended_) {
        if (auto e = prefetch_one()) return failed(std::move(*e));
      }
      return std::nullopt;
    }
    decoder_->log_diagnostics();
    return std::nullopt;
  }

  // Destroyed in reverse: the channel closes before the decoder does, so whoever sees the medium
  // closed also finds the worker's channel closed.
  decode::DecoderPtr decoder_;
  bool ended_ = false;
  std::shared_ptr<SharedSampleBuffer> shared_;
  async::Receiver<DecodeWorkerRequest> requests_;
};

void decode_worker_main(decode::DecoderOptions options, DecoderOpener opener,
                        async::Receiver<DecodeWorkerRequest> requests, std::shared_ptr<SharedSampleBuffer> shared) {
  WorkerEnd end;
  {
    WorkerLoop loop(std::move(requests), std::move(shared));
    end = loop.run(std::move(options), opener);
    // The decoder, the receiver and the buffer reference are released here, before the report.
  }
  if (end.error) {
    log::error(kVideoSourceTarget, "Decode worker error: {}", end.error->chain());
    error_reporting::report_error(reported_chain(*end.error));
  }
}

}  // namespace

RenderResult<std::unique_ptr<DecodeWorker>> DecodeWorker::start(decode::DecoderOptions options, DecoderOpener opener,
                                                                std::string thread_name, std::size_t ahead) {
  async::Channel<DecodeWorkerRequest> channel(kDecodeRequestCapacity);
  auto shared = std::make_shared<SharedSampleBuffer>();
  // With zero the loop would never decode ahead.
  shared->ahead = std::max<std::size_t>(ahead, 1);
  try {
    // `shared` is copied because the returned worker needs it too; everything else moves into the
    // thread.
    std::thread thread([options = std::move(options), opener = std::move(opener),
                        requests = std::move(channel.receiver), shared, name = std::move(thread_name)]() mutable {
      // Thread names hold 15 bytes here.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      decode_worker_main(std::move(options), std::move(opener), std::move(requests), std::move(shared));
    });
    // The thread owns or shares all it uses, so it may outlive the DecodeWorker object.
    thread.detach();
  } catch (const std::system_error& e) {
    return sample::media_fail(e.what());
  }
  return std::unique_ptr<DecodeWorker>(new DecodeWorker(std::move(channel.sender), std::move(shared)));
}

}  // namespace ostrel::render
