#pragma once
// Playback channels: bounded queues of generation-marked items from a producer (renderer or
// decoder) to the playback engine, with a one-item peek slot on the receiving side so that the
// reader can look at the next item, decide whether it is due, and leave it queued. An item moved
// into the peek slot no longer counts against the capacity.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/channel.hpp"
#include "ostrel/sample/audio.hpp"
#include "ostrel/sample/error.hpp"
#include "ostrel/sample/video.hpp"

namespace ostrel::playback {

using sample::MediaError;
using sample::MediaResult;

inline constexpr std::string_view kChannelDisconnected = "channel disconnected";
inline constexpr std::string_view kSendFailedPrefix = "failed to send value on channel: ";

// One unit of media for a seek generation, or (no payload) the end of the media of it.
template <class P>
struct PlaybackItem {
  uint32_t generation = 0;
  std::optional<P> payload;

  static PlaybackItem sample(uint32_t g, P p) { return {g, std::move(p)}; }
  static PlaybackItem end(uint32_t g) { return {g, std::nullopt}; }
  bool is_end() const { return !payload.has_value(); }
};

struct VideoPayload {
  sample::VideoSamplePtr sample;
  std::shared_ptr<const void> attachment;  // passed through untouched
};
using AudioPayload = sample::AudioSamplePtr;

template <class P>
class PlaybackSender {
 public:
  using Item = PlaybackItem<P>;
  explicit PlaybackSender(async::Sender<Item> tx) : tx_(std::move(tx)) {}

  asio::awaitable<MediaResult<void>> send_async(Item item) const {
    auto sent = co_await tx_.send(std::move(item));
    if (!sent) co_return fail(sent.error().text());
    co_return MediaResult<void>{};
  }
  MediaResult<void> send_blocking(Item item) const {
    auto sent = tx_.blocking_send(std::move(item));
    if (!sent) return fail(sent.error().text());
    return {};
  }
  MediaResult<void> send(Item item) const {
    auto sent = tx_.try_send(std::move(item));
    if (!sent) return fail(sent.error().text());
    return {};
  }
  // Room left right now.
  std::size_t free_slots() const { return tx_.capacity(); }

 private:
  static std::unexpected<MediaError> fail(std::string_view reason) {
    return sample::media_fail(std::string(kSendFailedPrefix) + std::string(reason));
  }
  async::Sender<Item> tx_;
};

template <class P>
class PlaybackReceiver {
 public:
  using Item = PlaybackItem<P>;
  explicit PlaybackReceiver(async::Receiver<Item> rx) : rx_(std::move(rx)) {}

  // A copy of the head item, which stays at the head.
  MediaResult<std::optional<Item>> peek() {
    if (peeked_) return std::optional<Item>(*peeked_);
    auto got = rx_.try_recv();
    if (!got) {
      if (got.error().is_empty()) return std::optional<Item>{};
      return sample::media_fail(std::string(kChannelDisconnected));
    }
    peeked_ = std::move(*got);
    return std::optional<Item>(*peeked_);
  }
  MediaResult<std::optional<Item>> take() {
    if (peeked_) return std::optional<Item>(std::exchange(peeked_, std::nullopt));
    auto got = rx_.try_recv();
    if (!got) {
      if (got.error().is_empty()) return std::optional<Item>{};
      return sample::media_fail(std::string(kChannelDisconnected));
    }
    return std::optional<Item>(std::move(*got));
  }
  // Drops head items until the head belongs to `generation` (whatever its kind) or none is there.
  MediaResult<void> discard_stale(uint32_t generation) {
    for (;;) {
      auto head = peek();
      if (!head) return std::unexpected(head.error());
      if (!*head || (*head)->generation == generation) return {};
      peeked_.reset();
    }
  }
  MediaResult<std::vector<Item>> drain() {
    std::vector<Item> out;
    for (;;) {
      auto item = take();
      if (!item) return std::unexpected(item.error());
      if (!*item) return out;
      out.push_back(std::move(**item));
    }
  }
  size_t len() const { return rx_.len() + (peeked_ ? 1 : 0); }

 private:
  std::optional<Item> peeked_;
  async::Receiver<Item> rx_;
};

template <class P>
std::pair<PlaybackSender<P>, PlaybackReceiver<P>> playback_channel(size_t capacity) {
  async::Channel<PlaybackItem<P>> ch(capacity);
  return {PlaybackSender<P>(std::move(ch.sender)), PlaybackReceiver<P>(std::move(ch.receiver))};
}

}  // namespace ostrel::playback
