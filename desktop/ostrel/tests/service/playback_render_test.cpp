// The playback renderer loops over a scripted renderer, run on a virtual clock so that the 8 ms
// budget never cuts a burst short: seek ids, the render factor's skip steps, the urgent first
// frame, the end of the timeline, back-pressure; the render handle's routing by kind; the render
// factor of a speed; which patch records rebuild the timeline.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cmath>

#include "ostrel/async/testing.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/types.hpp"
#include "service/services/playback/render.hpp"
#include "service/services/playback/service.hpp"

namespace ostrel::service::playback {
namespace {

using ostrel::playback::AudioPayload;
using ostrel::playback::PlaybackItem;
using ostrel::playback::VideoPayload;

// Frames at 30 per second up to `frames`; records what it was asked.
struct PrScript {
  // Exclusive end of the script: with 30 the last frame drawn is 29, and a call at index 30 gets
  // an empty result.
  uint32_t frames = 30;
  // The next frame to draw, or the next 0.1 s block when PrAudioRenderer uses the script. A test
  // may set it directly to place the renderer somewhere the loop did not ask for.
  uint32_t index = 0;
  // Calls in the order the loop made them. Tests compare the whole list, so a new entry in any
  // fake method changes what they expect.
  std::vector<std::string> calls;
};

// Scripted renderer for the video loop. The loop gets its renderer from a factory and owns it, so
// the state sits in a shared PrScript that the test can still read and change while the loop runs.
class PrRenderer final : public PlaybackRenderer {
 public:
  explicit PrRenderer(std::shared_ptr<PrScript> script) : s_(std::move(script)) {}
  void set_timeline(render::Shared<render::RenderTimeline>) override { s_->calls.push_back("timeline"); }
  void seek(double seconds) override {
    // Rounding, not truncation, keeps a time such as 0.1 s, whose product with 30 is not exact in
    // floating point, on the intended frame 3.
    s_->index = uint32_t(std::lround(seconds * 30));
    s_->calls.push_back("seek " + std::to_string(s_->index));
  }
  void set_skip_transitions(bool on) override { s_->calls.push_back(on ? "skip on" : "skip off"); }
  asio::awaitable<render::RenderResult<std::optional<render::VideoFrameOutput>>> render_video_frame(
      std::optional<double> requested) override {
    // A requested time only moves the script forward. At index 4 a request for 0.5 s jumps to
    // frame 15, while at index 33 a request for 1.0 s (frame 30) changes nothing and drawing goes
    // on from 33.
    if (requested && *requested * 30 > s_->index) s_->index = uint32_t(std::lround(*requested * 30));
    // The end is a successful result holding no frame, not an error. It returns before the log
    // entry, so a call past the end leaves no "draw" in the list.
    if (s_->index >= s_->frames) co_return std::optional<render::VideoFrameOutput>{};
    s_->calls.push_back("draw " + std::to_string(s_->index));
    // A 2 x 2 RGBA picture: 8 bytes per row, 16 in all. Its time is index/30, so the time's value
    // is the frame number itself, which PrLoop::times prints.
    auto frame = std::make_shared<sample::OwnedVideoSample>(
        2, 2, time::Time{int64_t(s_->index), 30}, sample::VideoPixelFormat::RGBA,
        std::vector<sample::OwnedVideoSample::Plane>{{std::vector<uint8_t>(16, 0), 8}});
    s_->index += 1;
    render::VideoFrameOutput out;
    out.sample = sample::deferred_video_sample_ready(frame);
    out.metadata.layers.push_back({"screen", 0, 0, 1, 1});
    co_return std::optional<render::VideoFrameOutput>(std::move(out));
  }
  asio::awaitable<render::RenderResult<void>> skip_video_frame() override {
    // A skip at the end neither moves the index nor logs, so a burst that runs out of frames shows
    // no trailing "skip" in the list.
    if (s_->index < s_->frames) {
      s_->calls.push_back("skip " + std::to_string(s_->index));
      s_->index += 1;
    }
    co_return render::RenderResult<void>{};
  }
  asio::awaitable<render::RenderResult<std::optional<sample::AudioSamplePtr>>> render_audio(
      std::optional<double>) override {
    co_return std::optional<sample::AudioSamplePtr>{};
  }

 private:
  std::shared_ptr<PrScript> s_;
};

// Harness around one video render loop. The constructor opens the sample and urgent channels and
// queues their registration, send() queues requests, settle() runs the loop until it has nothing
// left to do, and times() empties a channel into readable strings. Everything runs on the calling
// thread, so between two settle() calls the test can change the script freely.
struct PrLoop {
  asio::io_context io;
  async::VirtualClock clock;
  std::shared_ptr<PrScript> script = std::make_shared<PrScript>();
  // Room for 8 requests between two settle() calls. Before the first one the registration already
  // takes a place, which leaves 7.
  async::Channel<RendererRequest> requests{8};
  std::optional<ostrel::playback::PlaybackReceiver<VideoPayload>> samples;
  std::optional<ostrel::playback::PlaybackReceiver<VideoPayload>> urgent;
  std::optional<asio::awaitable<render::RenderResult<void>>> loop;

  explicit PrLoop(size_t capacity = 30) {
    auto [tx, rx] = ostrel::playback::playback_channel<VideoPayload>(capacity);
    auto [utx, urx] = ostrel::playback::playback_channel<VideoPayload>(capacity);
    samples.emplace(std::move(rx));
    urgent.emplace(std::move(urx));
    // The registration goes in ahead of whatever the test sends, so the loop has its channels
    // before it meets the first seek or request. The sending ends move into the request; the
    // harness keeps only the receiving ends.
    send(RendererRequest{RendererRequest::RegisterVideoSource{std::move(tx), std::move(utx)}});
  }
  // A failed ASSERT leaves only this helper: the test is marked as failed but carries on after the
  // call.
  void send(RendererRequest r) { ASSERT_TRUE(requests.sender.try_send(std::move(r))); }
  // Runs the loop until it waits for the next request (or ends).
  std::optional<render::RenderResult<void>> settle() {
    // The loop starts at the first settle(), not in the constructor, and only once, because the
    // request receiver is moved into it. All that was sent before that first call is therefore
    // already queued when the loop begins, which the test of queued requests depends on.
    if (!task) {
      task = std::make_shared<std::optional<render::RenderResult<void>>>();
      auto make = [s = script]() -> render::RenderResult<std::unique_ptr<PlaybackRenderer>> {
        return std::make_unique<PrRenderer>(s);
      };
      // The completion handler holds its own reference to the result slot. The slot stays empty
      // while the loop is suspended and is filled when it ends.
      asio::co_spawn(io, playback_render_loop(make, std::move(requests.receiver), async::Clock(clock)),
                     [t = task](std::exception_ptr, render::RenderResult<void> r) { *t = std::move(r); });
    }
    // An io_context that ran out of work stays stopped, and poll() would return without running
    // anything, so it is restarted each time. poll() runs the ready handlers and never blocks.
    io.restart();
    io.poll();
    return *task;
  }
  // Turns each item into "frame/generation", or "end/generation" for an end mark. It drains the
  // channel, so it also makes room for the loop, and a second call shows only what arrived in
  // between.
  std::vector<std::string> times(ostrel::playback::PlaybackReceiver<VideoPayload>& rx) {
    std::vector<std::string> out;
    auto drained = rx.drain();
    for (auto& item : *drained) {
      // The end mark is tested first because the other branch dereferences the payload.
      out.push_back(item.is_end() ? "end/" + std::to_string(item.generation)
                                  : std::to_string(item.payload->sample->time().value) + "/" +
                                        std::to_string(item.generation));
    }
    return out;
  }
  std::shared_ptr<std::optional<render::RenderResult<void>>> task;
};

using Strings = std::vector<std::string>;

TEST(PlaybackVideoRenderLoop, SeekIdsRenderFactorUrgentFrameAndEnd) {
  // The default capacity of 30 is more than the 12 frames of this script, so every burst here
  // stops at the end of the timeline and not at a full channel.
  PrLoop l;
  l.script->frames = 12;
  // Seek id 0 is the stored one: nothing happens.
  l.send(RendererRequest{RendererRequest::Seek{1.0, 0}});
  // This first settle() also starts the loop and handles the registration, so the empty list shows
  // that registering a source draws nothing by itself.
  l.settle();
  EXPECT_TRUE(l.script->calls.empty());
  // Factor 2 after a seek to frame 3: 3, 5, 7... drawn, the frames between only advanced.
  l.send(RendererRequest{RendererRequest::SetRenderFactor{2}});
  l.send(RendererRequest{RendererRequest::Seek{0.1, 1}});
  l.settle();
  // 0.1 s times 30 is frame 3, and factor 2 means one frame drawn, one advanced. After "draw 11"
  // the index is 12, the end, where a skip would log nothing, so the list closes on a draw.
  EXPECT_EQ(l.script->calls, (Strings{"seek 3", "draw 3", "skip 4", "draw 5", "skip 6", "draw 7", "skip 8", "draw 9",
                                      "skip 10", "draw 11"}));
  // The end is reported once per burst; the first frame went to the urgent channel too.
  EXPECT_EQ(l.times(*l.samples), (Strings{"3/1", "5/1", "7/1", "9/1", "11/1", "end/1"}));
  // The number after the slash is the id of the seek, here 1, which lets a reader tell frames of
  // the current position from those of an earlier one.
  EXPECT_EQ(l.times(*l.urgent), (Strings{"3/1"}));
  // The same seek again is done once only.
  l.script->calls.clear();
  // Id 1 is now the stored one, so this repeat is ignored just as id 0 was at the start; the id
  // decides, not the time.
  l.send(RendererRequest{RendererRequest::Seek{0.1, 1}});
  l.settle();
  EXPECT_TRUE(l.script->calls.empty());
  // A request at the end: another end, nothing drawn.
  l.send(RendererRequest{RendererRequest::Request{0.5}});
  // 0.5 s is frame 15, past the 12 frames, so the script returns no frame. The generation stays 1
  // because a request carries no seek id.
  l.settle();
  EXPECT_EQ(l.times(*l.samples), (Strings{"end/1"}));
  // Skip transitions only for exactly "true".
  l.send(RendererRequest{RendererRequest::SetParameter{"skip_transitions", "True"}});
  l.send(RendererRequest{RendererRequest::SetParameter{"skip_transitions", "true"}});
  l.send(RendererRequest{RendererRequest::SetParameter{"other", "true"}});
  l.settle();
  // "True" is a known parameter with a value other than "true", so it switches the option off; the
  // parameter "other" does not reach the renderer at all.
  EXPECT_EQ(l.script->calls, (Strings{"skip off", "skip on"}));
  l.send(RendererRequest{RendererRequest::Terminate{}});
  auto ended = l.settle();
  // Two levels: the outer optional says that the loop has ended, the result inside it that it
  // ended without an error.
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
}

TEST(PlaybackVideoRenderLoop, UrgentFrameMustLieNearTheSeekTime) {
  PrLoop l;
  l.script->frames = 100;
  // The renderer starts drawing at frame 0 although the seek asked for 1.0 s (frame 30): frames
  // more than 0.1 s away are dropped until one qualifies.
  l.send(RendererRequest{RendererRequest::Seek{1.0, 4}});
  l.script->index = 0;
  l.settle();
  const auto urgent = l.times(*l.urgent);
  ASSERT_EQ(urgent.size(), 1U);
  // 1.0 s at 30 frames per second is frame 30, and 4 is the id of the seek.
  EXPECT_EQ(urgent[0], "30/4");
  EXPECT_EQ(l.times(*l.samples).front(), "30/4");
}

TEST(PlaybackVideoRenderLoop, FullSampleChannelRendersNothingUntilTheNextRequest) {
  PrLoop l(3);
  l.script->frames = 100;
  // One thirtieth of a second is frame 1, so frames 1, 2 and 3 fill the channel of three.
  l.send(RendererRequest{RendererRequest::Seek{0.0 + 1.0 / 30, 1}});
  l.settle();
  EXPECT_EQ(l.samples->len(), 3U);
  // The count is taken while the channel is full and compared after another request, which proves
  // that the renderer is not called at all, rather than called and its frame thrown away.
  const size_t drawn = l.script->calls.size();
  l.send(RendererRequest{RendererRequest::Request{0.5}});
  l.settle();
  EXPECT_EQ(l.script->calls.size(), drawn);
  // Room again: the next request renders from the requested time on.
  EXPECT_EQ(l.times(*l.samples), (Strings{"1/1", "2/1", "3/1"}));
  // The script stands at frame 4 and jumps to 15. Had the earlier request for 0.5 s drawn
  // anything, the index would already lie beyond 15 and this burst would start later.
  l.send(RendererRequest{RendererRequest::Request{0.5}});
  l.settle();
  EXPECT_EQ(l.times(*l.samples), (Strings{"15/1", "16/1", "17/1"}));
}

// Requests that queued up while a frame was drawn: only the last burst they ask for runs, so a
// seek does not wait behind frames for positions already left; a seek's burst (with its urgent
// frame) still runs before a request that follows it.
TEST(PlaybackVideoRenderLoop, RequestsQueuedMeanwhileRunOnlyTheLastBurst) {
  // With room for three samples each burst is three frames long, short enough to list whole.
  PrLoop l(3);
  l.script->frames = 100;
  l.send(RendererRequest{RendererRequest::Request{0.5}});
  l.send(RendererRequest{RendererRequest::Request{1.0}});
  l.send(RendererRequest{RendererRequest::Seek{2.0, 1}});
  l.settle();
  // No trace of frames 15 or 30: the two requests ahead of the seek were dropped before they
  // reached the renderer. 2.0 s is frame 60.
  EXPECT_EQ(l.script->calls, (Strings{"seek 60", "draw 60", "draw 61", "draw 62"}));
  EXPECT_EQ(l.times(*l.urgent), (Strings{"60/1"}));
  EXPECT_EQ(l.times(*l.samples), (Strings{"60/1", "61/1", "62/1"}));
  l.script->calls.clear();
  // Both channels were drained by the checks above, so this seek has room for its full burst of
  // 30, 31 and 32, and the request behind it meets a full channel.
  l.send(RendererRequest{RendererRequest::Seek{1.0, 2}});
  l.send(RendererRequest{RendererRequest::Request{1.0}});
  l.settle();
  EXPECT_EQ(l.script->calls, (Strings{"seek 30", "draw 30", "draw 31", "draw 32"}));
  EXPECT_EQ(l.times(*l.urgent), (Strings{"30/2"}));
  // The request after it found the channel full.
  EXPECT_EQ(l.times(*l.samples), (Strings{"30/2", "31/2", "32/2"}));
  l.send(RendererRequest{RendererRequest::Request{1.2}});
  l.settle();
  // 1.2 s is frame 36, ahead of the script's position 33. The generation is still 2, since only a
  // seek changes it.
  EXPECT_EQ(l.times(*l.samples), (Strings{"36/2", "37/2", "38/2"}));
}

TEST(PlaybackVideoRenderLoop, SecondRegistrationAndClosedChannels) {
  // Created before the harness so that it is in place for everything the loop logs.
  log::Capture capture;
  PrLoop l;
  auto [tx, rx] = ostrel::playback::playback_channel<VideoPayload>(4);
  // The harness has already queued a registration, so this one comes second. It is refused with a
  // warning and the first channels stay in use.
  l.send(RendererRequest{RendererRequest::RegisterVideoSource{std::move(tx), std::nullopt}});
  auto [atx, arx] = ostrel::playback::playback_channel<AudioPayload>(4);
  l.send(RendererRequest{RendererRequest::RegisterAudioSource{std::move(atx)}});
  l.settle();
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Video source already registered, ignoring new registration"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Audio source registration request received in video renderer, ignoring"));
  // The session's end of the sample channel gone: the next frame ends the loop normally.
  l.samples.reset();
  // The id must differ from the stored 0, or the seek would be ignored and the loop would not draw
  // the frame whose sending finds the channel closed.
  l.send(RendererRequest{RendererRequest::Seek{0.0, 2}});
  auto ended = l.settle();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(capture.contains(log::Level::Info, "Video source channel closed, terminating renderer"));
}

// Blocks of 0.1 s from the audio renderer's position; nothing after 1.0 s.
class PrAudioRenderer final : public PlaybackRenderer {
 public:
  explicit PrAudioRenderer(std::shared_ptr<PrScript> script) : s_(std::move(script)) {}
  void set_timeline(render::Shared<render::RenderTimeline>) override { s_->calls.push_back("timeline"); }
  void seek(double seconds) override {
    s_->index = uint32_t(std::lround(seconds * 10));
    s_->calls.push_back("seek " + std::to_string(s_->index));
  }
  // Logged although the audio test expects no such call: an entry here would show that the audio
  // loop had passed on a video parameter.
  void set_skip_transitions(bool) override { s_->calls.push_back("skip"); }
  asio::awaitable<render::RenderResult<std::optional<render::VideoFrameOutput>>> render_video_frame(
      std::optional<double>) override {
    co_return std::optional<render::VideoFrameOutput>{};
  }
  asio::awaitable<render::RenderResult<void>> skip_video_frame() override { co_return render::RenderResult<void>{}; }
  asio::awaitable<render::RenderResult<std::optional<sample::AudioSamplePtr>>> render_audio(
      std::optional<double>) override {
    // The requested time is ignored and blocks come strictly from the index, so dropping those
    // before the requested time is left to the loop under test. Index 10 is 1.0 s, the end.
    if (s_->index >= 10) co_return std::optional<sample::AudioSamplePtr>{};
    // A block of 4800 frames at 48000 per second, so block i starts at i/10 s. Its data is empty
    // despite the frame count, so nothing may read samples from it.
    class Block final : public sample::AudioSample {
     public:
      explicit Block(int64_t i) : i_(i) {}
      uint32_t sample_rate() const override { return 48000; }
      sample::AudioChannelLayout channels() const override { return sample::AudioChannelLayout::mono(); }
      time::Time time() const override { return {i_ * 4800, 48000}; }
      uint64_t frame_count() const override { return 4800; }
      std::span<const float> data() const override { return {}; }

     private:
      int64_t i_;
    };
    // The block takes the index from before the increment.
    co_return std::optional<sample::AudioSamplePtr>(std::make_shared<Block>(int64_t(s_->index++)));
  }

 private:
  std::shared_ptr<PrScript> s_;
};

TEST(PlaybackAudioRenderLoop, DropsBlocksBeforeTheRequestedTimeAndEndsOncePerBurst) {
  log::Capture capture;
  asio::io_context io;
  async::VirtualClock clock;
  auto script = std::make_shared<PrScript>();
  async::Channel<RendererRequest> requests(8);
  // Room for 15 items, more than the ten blocks and the end mark of the longest burst, so
  // back-pressure plays no part in this test.
  auto [tx, rx] = ostrel::playback::playback_channel<AudioPayload>(15);
  auto done = std::make_shared<std::optional<render::RenderResult<void>>>();
  auto make = [script]() -> render::RenderResult<std::unique_ptr<PlaybackRenderer>> {
    return std::make_unique<PrAudioRenderer>(script);
  };
  asio::co_spawn(io, playback_audio_render_loop(make, std::move(requests.receiver), async::Clock(clock)),
                 [done](std::exception_ptr, render::RenderResult<void> r) { *done = std::move(r); });
  const auto settle = [&] {
    io.restart();
    io.poll();
  };
  const auto drained = [&] {
    std::vector<std::string> out;
    auto items = rx.drain();
    for (auto& item : *items) {
      // Dividing the time's value by 4800 gives back the block number: 24000 prints as 5.
      out.push_back(item.is_end() ? "end/" + std::to_string(item.generation)
                                  : std::to_string((*item.payload)->time().value / 4800) + "/" +
                                        std::to_string(item.generation));
    }
    return out;
  };
  // Before registration nothing is rendered.
  ASSERT_TRUE(requests.sender.try_send(RendererRequest{RendererRequest::Request{0.0}}));
  settle();
  EXPECT_TRUE(capture.contains(log::Level::Warn, "No audio source registered, ignoring render request"));
  ASSERT_TRUE(requests.sender.try_send(RendererRequest{RendererRequest::RegisterAudioSource{std::move(tx)}}));
  // Seek id 0 (the stored one) does nothing; a real seek to 0.45 s: the renderer lands at block 5
  // (0.5 s) in this script, so block 5 is the first sent.
  ASSERT_TRUE(requests.sender.try_send(RendererRequest{RendererRequest::Seek{0.45, 0}}));
  ASSERT_TRUE(requests.sender.try_send(RendererRequest{RendererRequest::SetRenderFactor{8}}));
  ASSERT_TRUE(requests.sender.try_send(RendererRequest{RendererRequest::SetParameter{"skip_transitions", "true"}}));
  settle();
  EXPECT_TRUE(script->calls.empty());
  script->index = 2;  // the renderer's position lies before the requested time
  ASSERT_TRUE(requests.sender.try_send(RendererRequest{RendererRequest::Request{0.45}}));
  settle();
  // Blocks 2, 3 and 4 (0.2 to 0.4 s) lie before 0.45 s and are dropped; block 5 is the first at or
  // after it. The generation is 0 because no seek has been accepted yet.
  EXPECT_EQ(drained(), (Strings{"5/0", "6/0", "7/0", "8/0", "9/0", "end/0"}));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Skipping audio sample with time 0.2"));
  // A seek renders a burst without a request after it: 0.8 s is block 8, then 9 and the end.
  ASSERT_TRUE(requests.sender.try_send(RendererRequest{RendererRequest::Seek{0.8, 3}}));
  settle();
  EXPECT_EQ(script->calls, (Strings{"seek 8"}));
  EXPECT_EQ(drained(), (Strings{"8/3", "9/3", "end/3"}));
  // Assigning another channel's sender drops the last one of this channel. The loop treats that as
  // a normal end, without a Terminate request.
  requests.sender = async::Channel<RendererRequest>(1).sender;  // every sender gone
  settle();
  ASSERT_TRUE(*done);
  EXPECT_TRUE(**done);
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Audio renderer request channel closed, terminating renderer"));
}

TEST(PlaybackRenderHandle, RoutesByKindAndFailsOnceARendererEnded) {
  asio::io_context io;
  async::Channel<RendererRequest> audio(8);
  async::Channel<RendererRequest> video(8);
  // The two threads are empty and no loop runs: the test reads both request channels itself to see
  // what the handle put where.
  auto handle = std::make_shared<PlaybackRenderHandle>(io.get_executor(), audio.sender, video.sender, std::thread{},
                                                       std::thread{});
  using K = ostrel::playback::PlaybackSourceKind;
  ASSERT_TRUE(async::testing::run_to_end(io, handle->seek(K::Video, 1.0, 3)));
  ASSERT_TRUE(async::testing::run_to_end(io, handle->request_buffer(K::Audio, 2.0)));
  // The render factor goes to the video renderer only, while the parameter below goes to both. The
  // audio channel therefore holds just its request and the parameter, and is empty after those
  // two.
  ASSERT_TRUE(async::testing::run_to_end(io, set_render_factor(*handle, 4)));
  ASSERT_TRUE(async::testing::run_to_end(io, set_renderer_parameter(*handle, "skip_transitions", "true")));
  auto v = video.receiver.try_recv();
  ASSERT_TRUE(v);
  ASSERT_TRUE(std::holds_alternative<RendererRequest::Seek>(v->value));
  EXPECT_EQ(std::get<RendererRequest::Seek>(v->value).seek_id, 3U);
  EXPECT_TRUE(std::holds_alternative<RendererRequest::SetRenderFactor>(video.receiver.try_recv()->value));
  EXPECT_TRUE(std::holds_alternative<RendererRequest::SetParameter>(video.receiver.try_recv()->value));
  EXPECT_TRUE(std::holds_alternative<RendererRequest::Request>(audio.receiver.try_recv()->value));
  EXPECT_TRUE(std::holds_alternative<RendererRequest::SetParameter>(audio.receiver.try_recv()->value));
  EXPECT_FALSE(audio.receiver.try_recv());
  // The audio renderer gone: its operations fail, the video one's still work.
  audio.receiver.close();
  EXPECT_FALSE(async::testing::run_to_end(io, handle->seek(K::Audio, 1.0, 4)));
  EXPECT_TRUE(async::testing::run_to_end(io, handle->seek(K::Video, 1.0, 4)));
  (void)video.receiver.try_recv();
  // The release sends Terminate to the renderer that is left.
  audio.sender = async::Channel<RendererRequest>(1).sender;
  // The test gives up its own senders too, so that only the handle's are left when it is released.
  video.sender = async::Channel<RendererRequest>(1).sender;
  handle.reset();
  // The release may leave work on the io_context, which the earlier runs have stopped; it has to
  // be restarted and polled before the message can be read.
  io.restart();
  io.poll();
  auto last = video.receiver.try_recv();
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<RendererRequest::Terminate>(last->value));
}

// The metadata of a rendered frame as the service sends it: every ratio a 32-bit float, layers
// named by `layer`, the corner shape by its variant name, captions and blur only when drawn.
TEST(PlaybackFrameMetadata, TheServiceFormOfARenderedFrame) {
  render::VideoMetadata drawn;
  drawn.layers.push_back({"screen", 0, 0, 1, 1, 0, false, true, render::CustomLayoutCornerShape::Regular});
  // 0.1 has no exact binary form, so as a 32-bit float widened for printing it comes out as
  // 0.10000000149011612. The other ratios are sums of powers of two and print exactly.
  drawn.layers.push_back({"camera", 0.75f, -0.25f, 0.5f, 1.5f, 0.1f, true, false, render::CustomLayoutCornerShape::Squircle});
  const auto bare = json::print(json::to_tree(service_video_metadata(drawn)));
  EXPECT_EQ(bare,
            R"({"captions":null,"layers":[)"
            R"({"border_radius_ratio":0.0,"corner_shape":"Regular","height_ratio":1.0,"layer":"screen","lock_aspect_ratio":false,"overflow":true,"width_ratio":1.0,"x_ratio":0.0,"y_ratio":0.0},)"
            R"({"border_radius_ratio":0.10000000149011612,"corner_shape":"Squircle","height_ratio":1.5,"layer":"camera","lock_aspect_ratio":true,"overflow":false,"width_ratio":0.5,"x_ratio":0.75,"y_ratio":-0.25}],)"
            R"("screen_blur":null})");
  // The order is x, y, width, height, whereas the JSON text lists its keys alphabetically.
  drawn.captions = render::Rect{0.125f, 0.75f, 0.75f, 0.125f};
  // The first rectangle is the source rect, the second its projection; the printed text has them
  // the other way round, again by key.
  drawn.screen_blur = render::ScreenBlurMetadata{{0, 0.5f, 0.5f, 0.5f}, {0.25f, 0.25f, 0.25f, 0.25f}};
  auto full = json::to_tree(service_video_metadata(drawn));
  EXPECT_EQ(json::print(*full.as_object().find("captions")),
            R"({"bounding_box":{"height_ratio":0.125,"width_ratio":0.75,"x_ratio":0.125,"y_ratio":0.75}})");
  EXPECT_EQ(json::print(*full.as_object().find("screen_blur")),
            R"({"layer_source_projection":{"height_ratio":0.25,"width_ratio":0.25,"x_ratio":0.25,"y_ratio":0.25},)"
            R"("layer_source_rect":{"height_ratio":0.5,"width_ratio":0.5,"x_ratio":0.0,"y_ratio":0.5}})");
  // What the main process reads back is what was drawn.
  auto back = json::from_tree<VideoMetadata>(full);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, service_video_metadata(drawn));
}

TEST(PlaybackRenderFactor, FollowsTheSpeedWithAMargin) {
  // The step to 2 lies between 1.98 and 1.99, so a speed just short of a whole number already gets
  // the higher factor. 8 is the ceiling, even for speed 16, and a speed that is not a number falls
  // back to 1.
  const std::vector<std::pair<double, uint64_t>> rows{{0.5, 1}, {1.0, 1}, {1.98, 1}, {1.99, 2}, {3.995, 4},
                                                      {7.99, 8}, {8.0, 8}, {16.0, 8}, {std::nan(""), 1}};
  for (auto [speed, factor] : rows) EXPECT_EQ(render_factor_for_speed(speed), factor) << speed;
}

TEST(PlaybackTimelineRelevance, OnlyTheSixKindsRebuild) {
  namespace st = ostrel::store;
  // Sequence and scope are the same for every record, so only the patch kind can make the answers
  // differ.
  const auto record = [](st::PatchKind kind) {
    st::GenericPatchRecord r;
    r.sequence = 1;
    r.patch = std::make_shared<const st::GenericPatch>(st::GenericPatch{std::move(kind), st::Scope(st::RootScope{})});
    return r;
  };
  EXPECT_TRUE(is_timeline_relevant(record(st::PatchKind(st::MediaPatch{}))));
  EXPECT_TRUE(is_timeline_relevant(record(st::PatchKind(st::SceneTimelinePatch{}))));
  EXPECT_TRUE(is_timeline_relevant(record(st::PatchKind(st::SceneTimelineSegmentPatch{}))));
  EXPECT_TRUE(is_timeline_relevant(record(st::PatchKind(st::ProjectTimelinePatch{}))));
  EXPECT_TRUE(is_timeline_relevant(record(st::PatchKind(st::ProjectBackgroundPatch{}))));
  EXPECT_TRUE(is_timeline_relevant(record(st::PatchKind(st::WallpaperPatch{}))));
  EXPECT_FALSE(is_timeline_relevant(record(st::PatchKind(st::PlaybackPatch{}))));
  EXPECT_FALSE(is_timeline_relevant(record(st::PatchKind(st::ProjectPatch{}))));
  EXPECT_FALSE(is_timeline_relevant(record(st::PatchKind(st::RenderTargetPatch{}))));
  EXPECT_FALSE(is_timeline_relevant(record(st::PatchKind(st::ClipPatch{}))));
  // One relevant record anywhere in the batch is enough, here the second of two.
  EXPECT_TRUE(has_timeline_relevant_record({record(st::PatchKind(st::PlaybackPatch{})),
                                            record(st::PatchKind(st::WallpaperPatch{}))}));
  EXPECT_FALSE(has_timeline_relevant_record({record(st::PatchKind(st::PlaybackPatch{}))}));
}

}  // namespace
}  // namespace ostrel::service::playback
