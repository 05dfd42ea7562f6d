#pragma once
// The decode worker of a video source: one thread that alone owns the medium's decoder, keeps up
// to six decoded items (three for a source read forward only) ready in a buffer it shares with
// the source, and serves the source's seek, read, room and dump requests in the order they were
// sent over a channel of capacity 10.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/decode/decoder.hpp"
#include "ostrel/render/video_source.hpp"

namespace ostrel::render {

// Items the worker decoded ahead of the source, with the seek generation they belong to.
struct SharedSampleBuffer {
  // The worker decodes ahead while fewer items than this are here (set before the worker starts).
  std::size_t ahead = 0;
  std::mutex mutex;
  std::deque<decode::DecodedSample> items;
  uint64_t generation = 0;
  // Why the worker ended, stored before it lets go of a reply or of its requests: whoever finds
  // the worker gone can read it.
  std::optional<RenderError> error;
};

// A read's answer: the next decoded item, or nothing at the end of the medium.
using DecodeReply = std::optional<decode::DecodedSample>;

struct DecodeSeekRequest {
  double time = 0;  // never negative
  uint64_t generation = 0;
};
struct DecodeReadRequest {
  async::OneshotSender<DecodeReply> reply;
};
struct DecodeDumpRequest {};
// The source took an item out of a full buffer: the worker, asleep while the buffer was full,
// decodes ahead again (without it, it would sleep until the buffer ran dry and the next read
// waited for a whole decode).
struct DecodeRoomRequest {};
using DecodeWorkerRequest = std::variant<DecodeSeekRequest, DecodeReadRequest, DecodeDumpRequest, DecodeRoomRequest>;

inline constexpr std::size_t kDecodeRequestCapacity = 10;
// The worker decodes ahead while the shared buffer holds fewer than this many items.
inline constexpr std::size_t kPrefetchBelow = 6;
// The same for a source read forward only (an export): with the worker told of every item taken
// from a full buffer, three ahead keep the reads from waiting, and hold half the frames.
inline constexpr std::size_t kForwardPrefetchBelow = 3;

class DecodeWorker {
 public:
  // Starts the thread; it opens the decoder at once and prefetches `ahead` items from the start
  // of the medium under generation 0. Fails when the thread cannot be started.
  static RenderResult<std::unique_ptr<DecodeWorker>> start(decode::DecoderOptions options, DecoderOpener opener,
                                                           std::string thread_name,
                                                           std::size_t ahead = kPrefetchBelow);
  // Drops the sending end; the worker notices the closed channel and ends. The thread is not
  // joined.
  ~DecodeWorker() = default;

  const async::Sender<DecodeWorkerRequest>& requests() const { return requests_; }
  const std::shared_ptr<SharedSampleBuffer>& shared() const { return shared_; }

 private:
  DecodeWorker(async::Sender<DecodeWorkerRequest> requests, std::shared_ptr<SharedSampleBuffer> shared)
      : requests_(std::move(requests)), shared_(std::move(shared)) {}
  async::Sender<DecodeWorkerRequest> requests_;
  std::shared_ptr<SharedSampleBuffer> shared_;
};

}  // namespace ostrel::render
