// Cameras through a scripted V4L2 device behind the system-call seam, and the synthetic camera.
#include <gtest/gtest.h>

#include "pool.hpp"
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ostrel/capture/camera.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::capture {
namespace {

using testing::test_pool;

// One pixel format at one frame size. The same fourcc may appear in several entries, one for each
// size. An interval is seconds per frame as a fraction, so {1, 30} means 30 frames per second and
// {1001, 30000} about 29.97.
struct FakeFormat {
  uint32_t fourcc;
  uint32_t width, height;
  std::vector<v4l2_fract> intervals;
};

// What the scripted device does; shared by every open of it.
struct Script {
  // Copied into a fixed field by QUERYCAP, so a longer name is cut there.
  std::string card = "Fake Camera";
  // When false, the node reports metadata capture instead of video capture but can still be opened
  // and queried.
  bool capture = true;
  // The order matters: the enumeration calls hand out their indexes in the order of this list.
  std::vector<FakeFormat> formats;
  // Answers of S_FMT that differ from the request.
  std::optional<uint32_t> answer_width, answer_bytes_per_line;
  // A negative value means the device is never unplugged.
  int unplug_after = -1;        // frames delivered before DQBUF fails with ENODEV
  // Makes DQBUF claim one byte more than the buffer holds, to exercise the reader's bounds check.
  bool oversize_bytesused = false;
  // DQBUF copies it whole into a buffer of width * height * 3 / 2 bytes, so it must fit in that
  // size.
  std::vector<uint8_t> jpeg;  // what an MJPEG stream delivers in every frame
  // Each request is stored before the answers above are applied, so tests see what the session
  // asked for, not what it was given.
  std::vector<v4l2_format> set_formats;  // every S_FMT request
};

// Plays the driver's side of V4L2 streaming. S_FMT fixes the format, REQBUFS sizes the buffers
// from it, QBUF lines up their indexes, and DQBUF fills and returns the oldest one once STREAMON
// has been seen. Requesting buffers before a format gives buffers of zero bytes. The format, queue
// and frame count belong to one open of the device; the script is shared, so a test can read back
// what was recorded in it.
class FakeCamera final : public V4l2Device {
 public:
  explicit FakeCamera(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Follows the ioctl convention: 0 on success, -1 with errno set on failure. Requests without a
  // case here fail with EINVAL.
  int xioctl(unsigned long request, void* arg) override {
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        std::memset(c, 0, sizeof *c);
        // A card name filling the whole field, without a NUL, when long enough.
        std::memcpy(c->card, s_->card.data(), std::min(s_->card.size(), sizeof c->card));
        // V4L2_CAP_DEVICE_CAPS announces that device_caps is filled in. In V4L2 that field
        // describes this node, while capabilities describes the whole device, so a caller that
        // honours the flag reads the next field.
        c->capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_STREAMING | (s_->capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE);
        c->device_caps = c->capabilities & ~V4L2_CAP_DEVICE_CAPS;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        auto fourccs = unique_fourccs();
        // EINVAL past the last index is how V4L2 ends an enumeration. The webcam script has five
        // entries but two fourccs, so indexes 0 and 1 succeed and 2 ends the list.
        if (d->index >= fourccs.size()) return einval();
        d->pixelformat = fourccs[d->index];
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* f = static_cast<v4l2_frmsizeenum*>(arg);
        auto sizes = sizes_of(f->pixel_format);
        if (f->index >= sizes.size()) return einval();
        f->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        f->discrete = {sizes[f->index]->width, sizes[f->index]->height};
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* f = static_cast<v4l2_frmivalenum*>(arg);
        // The first entry with this format and size answers alone. A combination that is not in
        // the script ends in the EINVAL below at index 0, as if it had no intervals.
        for (const auto& fmt : s_->formats) {
          if (fmt.fourcc == f->pixel_format && fmt.width == f->width && fmt.height == f->height) {
            if (f->index >= fmt.intervals.size()) return einval();
            f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            f->discrete = fmt.intervals[f->index];
            return 0;
          }
        }
        return einval();
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        // Copied before the lines below overwrite the structure in place with the answer.
        s_->set_formats.push_back(*f);
        auto& p = f->fmt.pix;
        if (s_->answer_width) p.width = *s_->answer_width;
        // The line length follows the width already answered, not the one requested. For YUYV at
        // 1280x720 it is 2560 bytes and the image 1843200; for MJPEG the image size is 1280 * 720
        // * 3 / 2 = 1382400, room for a compressed frame.
        p.bytesperline = s_->answer_bytes_per_line.value_or(p.pixelformat == V4L2_PIX_FMT_YUYV ? p.width * 2 : p.width);
        p.sizeimage = p.pixelformat == V4L2_PIX_FMT_YUYV ? p.bytesperline * p.height : p.bytesperline * p.height * 3 / 2;
        format_ = p;
        return 0;
      }
      // The frame rate is accepted and ignored: frames come as fast as the reader dequeues them.
      case VIDIOC_S_PARM: return 0;
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // Grants the full count asked for and drops the earlier buffers, so pointers handed out by
        // map before this call no longer hold.
        buffers_.assign(r->count, std::vector<uint8_t>(format_.sizeimage));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers_.size()) return einval();
        b->length = uint32_t(buffers_[b->index].size());
        // The offset is simply the buffer's index, not a byte position; map takes it back as an
        // index.
        b->m.offset = b->index;
        return 0;
      }
      case VIDIOC_QBUF: queued_.push_back(static_cast<v4l2_buffer*>(arg)->index); return 0;
      case VIDIOC_STREAMON: streaming_ = true; return 0;
      case VIDIOC_STREAMOFF: streaming_ = false; return 0;
      case VIDIOC_DQBUF: {
        // Tested before the empty queue, so an unplugged device reports ENODEV even with no buffer
        // queued. With unplug_after = 2, frames 0 and 1 are delivered and the third call fails.
        if (s_->unplug_after >= 0 && delivered_ >= uint32_t(s_->unplug_after)) {
          errno = ENODEV;
          return -1;
        }
        // Nothing to hand out yet: the answer a non-blocking V4L2 descriptor gives.
        if (!streaming_ || queued_.empty()) {
          errno = EAGAIN;
          return -1;
        }
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->index = queued_.front();
        queued_.pop_front();
        auto& data = buffers_[b->index];
        uint32_t used = uint32_t(data.size());
        if (format_.pixelformat == V4L2_PIX_FMT_MJPEG) {
          std::memcpy(data.data(), s_->jpeg.data(), s_->jpeg.size());
          used = uint32_t(s_->jpeg.size());
        } else {
          // YUYV with Y = 20 + frame number, U = V = 128.
          for (size_t i = 0; i + 1 < data.size(); i += 2) {
            // Even bytes are luma, odd bytes chroma. Frames 0, 1 and 2 have luma 20, 21 and 22;
            // the value wraps to 0 at frame 236.
            data[i] = uint8_t(20 + delivered_);
            data[i + 1] = 128;
          }
        }
        b->bytesused = s_->oversize_bytesused ? uint32_t(data.size() + 1) : used;
        b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        // Whole seconds from the frame number, so frame 2 is stamped 102 s and a test can match a
        // picture to its time.
        b->timestamp = {time_t(100 + delivered_), 0};
        ++delivered_;
        return 0;
      }
      default: return einval();
    }
  }
  // Hands out the fake's own memory, and only for the exact length that QUERYBUF reported. The
  // buffers stay owned by this object, which is why unmap has nothing to release.
  uint8_t* map(uint32_t length, uint32_t offset) override {
    if (offset >= buffers_.size() || length != buffers_[offset].size()) return nullptr;
    return buffers_[offset].data();
  }
  void unmap(uint8_t*, uint32_t) override {}
  // Never waits and never reports a timeout: the device counts as readable until it is unplugged,
  // even when DQBUF would then answer EAGAIN.
  int wait_readable(int) override {
    if (s_->unplug_after >= 0 && delivered_ >= uint32_t(s_->unplug_after)) {
      errno = ENODEV;
      return -1;
    }
    return 1;
  }

 private:
  static int einval() {
    errno = EINVAL;
    return -1;
  }
  // Keeps the order of first appearance, which makes the ENUM_FMT indexes stable between calls.
  std::vector<uint32_t> unique_fourccs() const {
    std::vector<uint32_t> out;
    for (const auto& f : s_->formats) {
      if (std::find(out.begin(), out.end(), f.fourcc) == out.end()) out.push_back(f.fourcc);
    }
    return out;
  }
  // The pointers lead into the script's list and hold only while that list is unchanged; the one
  // caller uses them within a single request.
  std::vector<const FakeFormat*> sizes_of(uint32_t fourcc) const {
    std::vector<const FakeFormat*> out;
    for (const auto& f : s_->formats) {
      if (f.fourcc == fourcc) out.push_back(&f);
    }
    return out;
  }
  std::shared_ptr<Script> s_;
  v4l2_pix_format format_{};
  std::vector<std::vector<uint8_t>> buffers_;
  std::deque<uint32_t> queued_;
  // Numbers the frames of this open from 0. The luma, the timestamp and the moment of unplugging
  // are all derived from it.
  uint32_t delivered_ = 0;
  bool streaming_ = false;
};

// Stands in for the machine's device nodes. The map keeps the paths sorted, so /dev/video0 is
// listed before /dev/video1 whatever the order of insertion.
class FakeSystem final : public V4l2System {
 public:
  std::map<std::string, std::shared_ptr<Script>> devices;
  std::vector<std::string> device_paths() override {
    std::vector<std::string> out;
    for (const auto& [path, _] : devices) out.push_back(path);
    return out;
  }
  // A new FakeCamera for each open, so the streaming state of one open does not reach the next,
  // while both follow the same script. An unknown path gives null.
  std::unique_ptr<V4l2Device> open(const std::string& path) override {
    auto it = devices.find(path);
    if (it == devices.end()) return nullptr;
    return std::make_unique<FakeCamera>(it->second);
  }
};

// A camera with entries on both sides of the listing's limits: 640x480 and 1280x719 are too small
// to be listed, while the upright 720x1280 is accepted. At 1280x720 the 15 fps interval is dropped
// and 29.97 stays.
std::shared_ptr<Script> webcam() {
  auto s = std::make_shared<Script>();
  s->formats = {
      {V4L2_PIX_FMT_YUYV, 640, 480, {{1, 30}}},
      {V4L2_PIX_FMT_YUYV, 1280, 720, {{1, 30}, {1, 15}, {1001, 30000}}},
      {V4L2_PIX_FMT_MJPEG, 1920, 1080, {{1, 30}}},
      {V4L2_PIX_FMT_MJPEG, 720, 1280, {{1, 30}, {0, 30}}},  // a zero numerator is skipped
      {V4L2_PIX_FMT_MJPEG, 1280, 719, {{1, 30}}},
  };
  return s;
}

TEST(CameraSources, ListingFiltersSizesRatesAndNonCaptureNodes) {
  auto system = std::make_shared<FakeSystem>();
  system->devices["/dev/video0"] = webcam();
  // Forty characters against a field of 32 bytes leave no terminating NUL, so the name must be
  // read by the field's length; 32 characters are expected back.
  system->devices["/dev/video0"]->card = std::string(40, 'C');  // longer than the field
  system->devices["/dev/video1"] = std::make_shared<Script>();
  system->devices["/dev/video1"]->capture = false;  // a metadata node of the same camera
  // The last argument adds the synthetic camera, which is the second entry found below; the
  // metadata node is left out.
  auto listed = list_cameras(*system, system, true);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  const auto& cam = listed->at(0);
  EXPECT_EQ(cam->id(), "/dev/video0");
  EXPECT_EQ(cam->name(), std::string(32, 'C'));
  EXPECT_EQ(cam->kind(), NativeSourceKind::Camera);
  // The rate is denominator over numerator, so the interval {0, 30} would divide by zero and must
  // not appear here.
  const std::vector<CameraConfiguration> expected = {
      {1280, 720, 30.0}, {1280, 720, 30000.0 / 1001.0}, {1920, 1080, 30.0}, {720, 1280, 30.0}};
  EXPECT_EQ(cam->supported_configurations(), expected);
  EXPECT_EQ(listed->at(1)->id(), "test://camera");
  EXPECT_EQ(listed->at(1)->supported_configurations().size(), 2u);
}

// The costs noted beside the rows are the differences in width and height plus ten for each frame
// per second; the lowest wins. For 1920x1080 at 60, b costs 30 * 10 = 300 and c costs 640 + 360 =
// 1000. Without a request the costs fit a target of 1920x1080 at 30.
TEST(CameraSources, SelectionTable) {
  const CameraFormatCandidate a{V4L2_PIX_FMT_YUYV, 1280, 720, 30}, b{V4L2_PIX_FMT_YUYV, 1920, 1080, 30},
      c{V4L2_PIX_FMT_YUYV, 1280, 720, 60};
  EXPECT_EQ(*select_camera_configuration({a, b}, CameraConfiguration{1280, 720, 30}), a);
  EXPECT_EQ(*select_camera_configuration({b, c}, CameraConfiguration{1920, 1080, 60}), b);  // 300 against 1000
  EXPECT_EQ(*select_camera_configuration({a, c}, std::nullopt), a);  // 1000 against 1300
  // No match has to be close: even a request far from both candidates yields one, and equal costs
  // are no error.
  EXPECT_EQ(*select_camera_configuration({a, a}, CameraConfiguration{1, 1, 1}), a);
  EXPECT_EQ(select_camera_configuration({}, std::nullopt).error().message, "No configurations available");
}

// One scripted camera with the channels its session reports to. The tests declare it before the
// session, so the session is destroyed first.
struct CameraRun {
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  async::Broadcast<CapturePacket> cameras{8};
  async::Broadcast<CaptureErrorPacket> errors{8};
  SharedSource source;

  explicit CameraRun(std::shared_ptr<Script> script) {
    system->devices["/dev/video0"] = std::move(script);
    // Taken through the real listing, so the script must describe a capture device with a format
    // that the listing accepts.
    source = list_cameras(*system, system, false)->at(0);
  }
  Result<std::unique_ptr<CameraCaptureSession>> session(std::optional<CameraConfiguration> config,
                                                        std::vector<sample::VideoPixelFormat> formats = {sample::VideoPixelFormat::NV12}) {
    return CameraCaptureSession::create({source, config}, formats, test_pool(), cameras.sender, errors.sender);
  }
};

TEST(CameraCapture, NegotiatesAndConvertsYuyvToNv12) {
  auto script = webcam();
  CameraRun run(script);
  auto session = run.session(CameraConfiguration{1280, 720, 30});
  ASSERT_TRUE(session) << session.error().with_causes();
  // One request is enough: the session settles on a format from the enumeration instead of probing
  // the driver with several.
  ASSERT_EQ(script->set_formats.size(), 1u);
  EXPECT_EQ(script->set_formats[0].fmt.pix.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV));
  EXPECT_EQ(script->set_formats[0].fmt.pix.width, 1280u);
  ASSERT_TRUE((*session)->start());
  for (uint32_t i = 0; i < 3; ++i) {
    auto p = run.cameras.receiver.blocking_recv();
    ASSERT_TRUE(p);
    const sample::VideoSample* s = p->sample.video();
    EXPECT_EQ(s->lock().format, sample::VideoPixelFormat::NV12);
    EXPECT_EQ(s->width(), 1280u);
    EXPECT_EQ(s->height(), 720u);
    const auto lock = s->lock();
    const auto& planes = lock.planes;
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0].data.size(), 1280u * 720u);
    // NV12 stores U and V interleaved in one plane of half height, so its rows are as long as the
    // luma rows.
    EXPECT_EQ(planes[1].data.size(), 1280u * 360u);
    // The luma and the time below both come from the frame number, so a picture paired with
    // another frame's timestamp would fail here.
    EXPECT_EQ(planes[0].data[1000], uint8_t(20 + i));
    EXPECT_EQ(planes[1].data[10], 128);
    EXPECT_EQ(s->time(), (Time{int64_t(100 + i) * 1000000000, 1000000000}));
    EXPECT_TRUE(s->shared_descriptor());
  }
}

// One flat JPEG frame (Y = 100) from the MJPEG encoder.
std::vector<uint8_t> flat_jpeg(int width, int height) {
  // Width and height must be even, since the chroma planes are filled at half size in both
  // directions.
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  // The full-range 4:2:0 layout that JPEG uses.
  ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
  ctx->time_base = {1, 30};
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  // Format and size must be set before av_frame_get_buffer, which works out the planes from them.
  frame->format = ctx->pix_fmt;
  frame->width = width;
  frame->height = height;
  EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
  // Filled row by row because linesize may be larger than the width through alignment.
  for (int y = 0; y < height; ++y) std::memset(frame->data[0] + y * frame->linesize[0], 100, size_t(width));
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < height / 2; ++y) std::memset(frame->data[p] + y * frame->linesize[p], 128, size_t(width / 2));
  }
  AVPacket* packet = av_packet_alloc();
  EXPECT_EQ(avcodec_send_frame(ctx, frame), 0);
  // MJPEG codes each picture by itself, so one frame in gives one packet out without flushing the
  // encoder.
  EXPECT_EQ(avcodec_receive_packet(ctx, packet), 0);
  // Copied out before av_packet_free releases the packet's data.
  std::vector<uint8_t> out(packet->data, packet->data + packet->size);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

TEST(CameraCapture, MjpegFramesAreDecodedToNv12) {
  auto script = std::make_shared<Script>();
  script->formats = {{V4L2_PIX_FMT_MJPEG, 1280, 720, {{1, 30}}}};
  script->jpeg = flat_jpeg(1280, 720);
  CameraRun run(script);
  auto session = run.session(CameraConfiguration{1280, 720, 30});
  ASSERT_TRUE(session) << session.error().with_causes();
  ASSERT_TRUE((*session)->start());
  auto p = run.cameras.receiver.blocking_recv();
  ASSERT_TRUE(p);
  const sample::VideoSample* s = p->sample.video();
  EXPECT_EQ(s->lock().format, sample::VideoPixelFormat::NV12);
  EXPECT_EQ(s->width(), 1280u);
  const auto lock = s->lock();
  const auto& planes = lock.planes;
  ASSERT_EQ(planes.size(), 2u);
  // JPEG is lossy, hence the tolerance of 2 around the encoded values.
  EXPECT_NEAR(planes[0].data[640 * 360], 100, 2);
  EXPECT_NEAR(planes[1].data[100], 128, 2);
}

// The driver may answer S_FMT with other values than requested, and the session must refuse
// impossible ones at creation, before any stream starts. A width of 0 fails as a frame size; 100
// bytes per line fails because a YUYV row of 1280 pixels needs 2560.
TEST(CameraCapture, SizesFromTheDriverAreCheckedBeforeUse) {
  struct Row {
    std::optional<uint32_t> width, bytes_per_line;
    std::string cause;
  };
  const Row rows[] = {
      {0u, std::nullopt, "The camera reported an invalid frame size 0x720"},
      {std::nullopt, 100u, "The camera reported 100 bytes per line for width 1280"},
  };
  for (const auto& r : rows) {
    auto script = webcam();
    script->answer_width = r.width;
    script->answer_bytes_per_line = r.bytes_per_line;
    CameraRun run(script);
    auto session = run.session(CameraConfiguration{1280, 720, 30});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, "Failed to create camera from source: Fake Camera");
    ASSERT_EQ(session.error().causes.size(), 2u);
    // The last of the two causes names the exact value that was refused; the message itself names
    // only the camera.
    EXPECT_EQ(session.error().causes[1], r.cause);
  }
}

TEST(CameraCapture, UnplugAndBadBuffersEndTheStreamWithAnError) {
  for (bool oversize : {false, true}) {
    auto script = webcam();
    // One fault per round: the oversized buffer shows up at the first frame, so the unplugging is
    // switched off for it.
    script->unplug_after = oversize ? -1 : 2;
    script->oversize_bytesused = oversize;
    CameraRun run(script);
    auto session = run.session(CameraConfiguration{1280, 720, 30});
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->start());
    auto reported = run.errors.receiver.blocking_recv();
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->source, run.source);
    EXPECT_EQ(reported->error->display(), oversize ? "Failed to read frame: the camera reported a buffer outside its buffers"
                                                   : "Failed to read frame: device disconnected");
    session->reset();  // the thread has ended; the handle's drop does not wait for anything
  }
}

TEST(CameraCapture, NoFormatThatCanBeDeliveredFails) {
  CameraRun run(webcam());
  // The webcam offers YUYV and MJPEG, and neither can be delivered as RGBA, so creation fails even
  // though no particular configuration was asked for.
  auto session = run.session(std::nullopt, {sample::VideoPixelFormat::RGBA});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().causes.back(), "No compatible format found");
  EXPECT_EQ(CameraCaptureSession::create({std::make_shared<NativeSystemSoundSource>()}, {sample::VideoPixelFormat::NV12}, test_pool(),
                                         run.cameras.sender, run.errors.sender)
                .error()
                .message,
            "Failed to downcast source to NativeCameraSource");
}

TEST(CameraCapture, SyntheticFramesArriveNumberedInOrder) {
  async::Broadcast<CapturePacket> cameras{8};
  async::Broadcast<CaptureErrorPacket> errors{8};
  auto session = CameraCaptureSession::create({synthetic_camera_source(), CameraConfiguration{1280, 720, 30}},
                                              {sample::VideoPixelFormat::NV12}, test_pool(), cameras.sender, errors.sender);
  ASSERT_TRUE(session) << session.error().with_causes();
  // Nothing before the start.
  EXPECT_TRUE(cameras.receiver.try_recv().error().is_empty());
  ASSERT_TRUE((*session)->start());
  // Each frame carries the time it was due, whenever its thread got to make it: frame n lies
  // exactly n periods of 1/30 s after frame 0, so that frames made late, back to back, keep
  // their places on the time line.
  std::optional<time::Time> first_time;
  for (uint32_t i = 0; i < 6; ++i) {
    auto p = cameras.receiver.blocking_recv();
    ASSERT_TRUE(p);
    EXPECT_EQ(synthetic_frame_number(*p->sample.video()), i);
    EXPECT_EQ(p->sample.video()->width(), 1280u);
    const time::Time t = p->sample.video()->time();
    EXPECT_EQ(t.timescale, time::kNanosPerSecond);
    if (!first_time) first_time = t;
    // The period is cut to whole nanoseconds before it is multiplied: 33333333, so frame 3 lies at
    // 99999999 and not at 100000000.
    EXPECT_EQ(t.value - first_time->value, int64_t(i) * int64_t(1e9 / 30.0)) << "frame " << i;
  }
  (*session)->stop();
  session->reset();
  EXPECT_TRUE(errors.receiver.try_recv().error().is_empty());
}

// A process records several takes: each take subscribes to the camera channel anew, and between
// two takes nobody listens. A camera (a session of the same camera opened again, or the session
// that kept running) must deliver to the next take.
TEST(CameraCapture, ASyntheticCameraReopenedInOneProcessDeliversAgain) {
  // Set up before the sessions, so that the message awaited further down is captured.
  log::Capture logs;
  async::Broadcast<CapturePacket> cameras{8};
  async::Broadcast<CaptureErrorPacket> errors{8};
  auto pool = test_pool();
  auto open = [&] {
    return CameraCaptureSession::create({synthetic_camera_source(), CameraConfiguration{1280, 720, 30}},
                                        {sample::VideoPixelFormat::NV12}, pool, cameras.sender, errors.sender);
  };
  // A receiver that fell behind skips the lost packets and takes the next one still held; any
  // other error gives no number.
  auto first_frame = [](PacketReceiver& rx) -> std::optional<uint32_t> {
    for (;;) {
      auto p = rx.blocking_recv();
      if (!p && p.error().is_lagged()) continue;
      if (!p) return std::nullopt;
      return synthetic_frame_number(*p->sample.video());
    }
  };
  auto first = open();
  ASSERT_TRUE(first) << first.error().with_causes();
  ASSERT_TRUE((*first)->start());
  // This receiver has existed since the channel was made, so it hears the session from frame 0.
  EXPECT_EQ(first_frame(cameras.receiver), 0u);
  (*first)->stop();
  first->reset();

  // The second session starts while no take listens; its first frames find nobody.
  { PacketReceiver gone = std::move(cameras.receiver); }
  auto second = open();
  ASSERT_TRUE(second) << second.error().with_causes();
  ASSERT_TRUE((*second)->start());
  // The message proves that a frame was sent with nobody listening before the new take subscribes.
  // Without this wait the take could subscribe early enough to get frame 0, and the check below
  // would fail.
  ASSERT_TRUE(logs.wait_for(log::Level::Debug, "No receiver for camera samples", 1, std::chrono::seconds(30)));
  auto take = cameras.sender.subscribe();
  auto number = first_frame(take);
  ASSERT_TRUE(number);
  EXPECT_GT(*number, 0u);  // a frame of the running session, after the ones nobody heard
  (*second)->stop();
  second->reset();
  EXPECT_TRUE(errors.receiver.try_recv().error().is_empty());
}

}  // namespace
}  // namespace ostrel::capture
