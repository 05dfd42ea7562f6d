// Cameras on V4L2 and the synthetic camera.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "ostrel/capture/camera.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::capture {

namespace {

constexpr std::string_view kCameraSourceTarget = "ostrel_capture::linux::capture::camera::source";
constexpr std::string_view kCameraTarget = "ostrel_capture::linux::capture::camera::session";
// Bounds every size computed further down: at 16384 x 16384 a 4-byte-per-pixel frame is
// 1,073,741,824 bytes, which still fits in uint32_t. Raising it means widening the uint32_t
// products in convert and nv12_layout first.
constexpr uint32_t kMaxSide = 16384;

// A code without a name of its own is spelled from its low byte upwards, so 0x34363248 gives 48 32
// 36 34, "H264". Bytes that don't print become '?', which keeps a strange driver value readable in
// logs and error messages.
std::string fourcc_text(uint32_t f) {
  if (f == V4L2_PIX_FMT_NV12) return "NV12";
  if (f == V4L2_PIX_FMT_YUYV) return "YUYV";
  if (f == V4L2_PIX_FMT_MJPEG) return "MJPG";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = char((f >> (8 * i)) & 0xff);
    s += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  return s;
}

// The formats FrameConverter can read. Its last branch takes whatever is neither NV12 nor MJPEG
// for YUYV, so a format added here needs a branch there and a minimum line length in open_device.
bool known_fourcc(uint32_t f) { return f == V4L2_PIX_FMT_NV12 || f == V4L2_PIX_FMT_YUYV || f == V4L2_PIX_FMT_MJPEG; }

// Owns the descriptor and closes it when destroyed. Mappings are not tracked here: whoever calls
// map must also call unmap, as OpenDevice does.
class RealDevice final : public V4l2Device {
 public:
  explicit RealDevice(int fd) : fd_(fd) {}
  ~RealDevice() override { close(fd_); }
  int xioctl(unsigned long request, void* arg) override {
    int r;
    // A signal can interrupt an ioctl before it has done anything, so EINTR is tried again. For
    // other failures errno is left as the driver set it, and the capture loop reads it to tell
    // EAGAIN and ENODEV apart.
    do r = ioctl(fd_, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
  }
  uint8_t* map(uint32_t length, uint32_t offset) override {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, off_t(offset));
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  void unmap(uint8_t* addr, uint32_t length) override { munmap(addr, length); }
  // Returns 0 on timeout, a positive number when a frame can be dequeued and -1 with errno set on
  // failure. EINTR is not retried here, so that the capture loop looks at its control channel
  // again first.
  int wait_readable(int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, timeout_ms);
    // poll reports a vanished device in revents and still returns a positive count. Turning that
    // into -1 with ENODEV lets the session end as "device disconnected" instead of trying to
    // dequeue.
    if (r > 0 && (p.revents & (POLLERR | POLLHUP))) {
      errno = ENODEV;
      return -1;
    }
    return r;
  }

 private:
  int fd_;
};

class RealSystem final : public V4l2System {
 public:
  std::vector<std::string> device_paths() override {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("video", 0) == 0) out.push_back(e.path().string());
    }
    // Directory order is unspecified, so the sort keeps listings repeatable. It compares text,
    // which puts /dev/video10 before /dev/video2.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::unique_ptr<V4l2Device> open(const std::string& path) override {
    // O_NONBLOCK makes VIDIOC_DQBUF answer EAGAIN when no frame is ready, which the capture loop
    // relies on to stay responsive to a stop. O_CLOEXEC keeps child processes from inheriting the
    // camera and holding it open.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<RealDevice>(fd);
  }
};

// The stable name of a device node: its /dev/v4l/by-id link when there is one.
std::string stable_id(const std::string& path) {
  // Given an error code, the iterator of a missing by-id directory is simply empty instead of
  // throwing, and the plain path is returned. equivalent follows the links, so it compares the
  // device nodes and not the spelling of the paths; the first link that matches wins.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/v4l/by-id", ec)) {
    if (std::filesystem::equivalent(e.path(), path, ec)) return e.path().string();
  }
  return path;
}

std::string fixed_text(const uint8_t* bytes, size_t size) {
  // Driver texts are fixed arrays that need not end with a NUL.
  return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
}

}  // namespace

std::shared_ptr<V4l2System> real_v4l2_system() { return std::make_shared<RealSystem>(); }

std::string CameraFormatCandidate::text() const {
  return fmt::format("{}x{}@{} {}", width, height, framerate, fourcc_text(fourcc));
}

std::vector<CameraConfiguration> V4l2CameraSource::supported_configurations() const {
  return camera_configurations(candidates_);
}

std::vector<CameraConfiguration> camera_configurations(const std::vector<CameraFormatCandidate>& candidates) {
  std::vector<CameraConfiguration> out;
  for (const auto& c : candidates) {
    // These limits only decide what is offered as a configuration; smaller or slower candidates
    // stay selectable inside select_camera_configuration. The negated comparison also turns away a
    // NaN rate.
    if (c.width < 720 || c.height < 720 || !(c.framerate >= 24.0)) continue;
    CameraConfiguration conf{c.width, c.height, c.framerate};
    // The pixel format is dropped here, so a camera that gives 1280x720@30 in both NV12 and MJPEG
    // would appear twice without this check. The order of first appearance is kept.
    if (std::find(out.begin(), out.end(), conf) == out.end()) out.push_back(conf);
  }
  return out;
}

// Walks formats, then sizes, then intervals, each by index until the driver refuses the next one.
// The fixed upper bounds end the walk even with a driver that never refuses. A device without a
// known format gives an empty list, not an error.
Result<std::vector<CameraFormatCandidate>> v4l2_candidates(V4l2Device& device) {
  std::vector<CameraFormatCandidate> out;
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (device.xioctl(VIDIOC_ENUM_FMT, &desc) < 0) break;
    if (!known_fourcc(desc.pixelformat)) continue;
    for (uint32_t j = 0; j < 256; ++j) {
      v4l2_frmsizeenum size{};
      size.index = j;
      size.pixel_format = desc.pixelformat;
      if (device.xioctl(VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
      uint32_t w = 0, h = 0;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        w = size.discrete.width;
        h = size.discrete.height;
      } else {
        // A stepwise or continuous range is represented by its largest size alone, and the break
        // after the interval loop stops further indexes from adding to it.
        w = size.stepwise.max_width;
        h = size.stepwise.max_height;
      }
      // A size the device reports is checked before anything is sized by it.
      if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) continue;
      for (uint32_t k = 0; k < 256; ++k) {
        v4l2_frmivalenum ival{};
        ival.index = k;
        ival.pixel_format = desc.pixelformat;
        ival.width = w;
        ival.height = h;
        if (device.xioctl(VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) break;
        // V4L2 gives the time per frame, so the shortest interval of a range is its highest rate.
        const v4l2_fract f = ival.type == V4L2_FRMIVAL_TYPE_DISCRETE ? ival.discrete : ival.stepwise.min;
        if (f.numerator == 0 || f.denominator == 0) continue;
        // The rate is the inverted interval: 1/30 s becomes 30.0, and 1001/30000 s becomes about
        // 29.97. Both parts were checked for zero above, so the division is defined.
        out.push_back({desc.pixelformat, w, h, double(f.denominator) / double(f.numerator)});
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE || ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
      }
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
    }
  }
  return out;
}

SharedSource synthetic_camera_source() {
  return std::make_shared<V4l2CameraSource>(
      std::string(kSyntheticCameraId), "Synthetic Camera", "",
      std::vector<CameraFormatCandidate>{{V4L2_PIX_FMT_NV12, 1280, 720, 30.0}, {V4L2_PIX_FMT_NV12, 1920, 1080, 30.0}},
      nullptr);
}

Result<std::vector<SharedSource>> list_cameras(V4l2System& system, const std::shared_ptr<V4l2System>& shared, bool synthetic) {
  std::vector<SharedSource> out;
  for (const auto& path : system.device_paths()) {
    // The device is closed again at the end of each turn, so listing holds no camera open and a
    // session can open it later.
    auto device = system.open(path);
    if (!device) continue;  // busy or not ours; not a fault of the listing
    v4l2_capability cap{};
    if (device->xioctl(VIDIOC_QUERYCAP, &cap) < 0) continue;
    // capabilities describes the whole physical device, while device_caps, when present, describes
    // this node alone. A webcam often has a second node for metadata, and reading the wrong field
    // would list that node as a camera.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
    auto candidates = v4l2_candidates(*device);
    if (!candidates) {
      log::error(kCameraSourceTarget, "Failed to create camera source: {}", candidates.error().message);
      continue;
    }
    std::string name = fixed_text(cap.card, sizeof cap.card);
    if (name.empty()) name = path;
    // With a shared system the id is the plain path; without one it is looked up under
    // /dev/v4l/by-id. A source made without a system can't be opened by
    // CameraCaptureSession::create.
    out.push_back(std::make_shared<V4l2CameraSource>(shared ? path : stable_id(path), name, path, std::move(*candidates),
                                                     shared));
  }
  if (synthetic) out.push_back(synthetic_camera_source());
  return out;
}

Result<std::vector<SharedSource>> list_cameras() {
  static auto system = real_v4l2_system();
  const char* env = std::getenv("OSTREL_SYNTHETIC_CAMERA");
  // Passing no shared system here is what gives the sources stable ids. The loop below then
  // rebuilds each real source with the same id and the system that create needs to open it.
  auto listed = list_cameras(*system, nullptr, env && std::string_view(env) == "1");
  if (!listed) return listed;
  // Real devices are opened again by the session through the shared system.
  for (auto& s : *listed) {
    auto* c = static_cast<const V4l2CameraSource*>(s.get());
    // The cast above holds because the listing puts nothing but V4l2CameraSource objects in the
    // vector. The new source is fully built before the assignment releases the old one, so c is
    // still valid while its fields are read.
    if (!c->synthetic()) s = std::make_shared<V4l2CameraSource>(c->id(), c->name(), c->path(), c->candidates(), system);
  }
  return listed;
}

// Picks the nearest candidate, not an exact match, so a non-empty list always gives a result and
// the chosen size or rate may differ from the request. Without a request the goal is 1920x1080 at
// 30.
Result<CameraFormatCandidate> select_camera_configuration(const std::vector<CameraFormatCandidate>& candidates,
                                                          const std::optional<CameraConfiguration>& requested) {
  if (candidates.empty()) return fail("No configurations available");
  const float W = requested ? float(requested->width) : 1920.0f;
  const float H = requested ? float(requested->height) : 1080.0f;
  const float F = requested ? float(requested->framerate) : 30.0f;
  auto score = [&](const CameraFormatCandidate& c) {
    // One frame per second weighs as much as ten pixels of width or height. Against the default
    // goal, 1280x720@30 scores 360 + 640 = 1000 and 1920x1080@60 scores 10 * 30 = 300, so the
    // larger, faster one wins.
    return (std::fabs(float(c.height) - H) + std::fabs(float(c.width) - W)) + 10.0f * std::fabs(float(c.framerate) - F);
  };
  auto ranked = candidates;
  // Candidates that differ only in pixel format score the same; the stable sort then keeps the one
  // the device listed first.
  std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) { return score(a) < score(b); });
  return ranked.front();
}

namespace {

constexpr uint32_t kSyntheticBits = 32;
constexpr uint32_t kSyntheticBlock = 8;  // each bit is an 8-pixel run of the first Y row

// Writes the number lowest bit first from the left edge, in the near-white and near-black of
// video-range luma. For 5 (binary 101) pixels 0-7 are 235, 8-15 are 16, 16-23 are 235 and the rest
// are 16. A row too narrow for all bits keeps the low ones: 100 pixels hold 12.
// synthetic_frame_number reads the same layout, so both must change together.
void write_synthetic_number(uint8_t* y_plane, uint32_t width, uint32_t number) {
  for (uint32_t bit = 0; bit < kSyntheticBits && (bit + 1) * kSyntheticBlock <= width; ++bit) {
    std::memset(y_plane + bit * kSyntheticBlock, (number >> bit) & 1 ? 235 : 16, kSyntheticBlock);
  }
}

// NV12 output: Y rows of width bytes, then interleaved UV rows of width bytes. Sides are at most
// 16384, so every size fits in 32 bits.
struct Nv12Layout {
  uint32_t y_size, uv_size;
  std::vector<sample::VideoSamplePacketSharedDataPlane> planes(uint32_t width) const {
    return {{0, y_size, width}, {y_size, uv_size, width}};
  }
};

// Expects even sides. 1280x720 gives 921,600 bytes of Y and 460,800 of UV, the UV plane starting
// right where Y ends.
Nv12Layout nv12_layout(uint32_t w, uint32_t h) { return {w * h, w * (h / 2)}; }

struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct CodecDeleter {
  // FFmpeg's free functions take the address of the pointer and null it. Here that is only the
  // deleter's own copy, which is enough because the unique_ptr is letting go of it anyway.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Turns device frames into pool samples of the output format.
class FrameConverter {
 public:
  // The size and stride must be what the driver settled on, not what was asked of it. The decoder
  // and scaler are made on first use and kept between frames, so one converter serves one stream
  // on one thread.
  FrameConverter(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t bytes_per_line, sample::VideoPixelFormat out)
      : fourcc_(fourcc), w_(width), h_(height), stride_(bytes_per_line), out_(out) {}

  // The result is a copy in pool memory and keeps nothing of data, so the caller may give the
  // device buffer back as soon as this returns.
  Result<std::shared_ptr<const CameraCaptureSample>> convert(std::span<const uint8_t> data, Time time, const SharedPool& pool) {
    // NV12 stores one chroma pair for each 2x2 block of pixels, so odd sides are rounded down:
    // 1281x721 becomes 1280x720.
    const uint32_t ow = w_ & ~1u, oh = h_ & ~1u;
    if (ow > kMaxSide || oh > kMaxSide) return fail("Frame too large");
    const bool nv12 = out_ == sample::VideoPixelFormat::NV12;
    // Every output other than NV12 is sized, scaled and described as one plane of 4-byte BGRA
    // pixels. create keeps RGBA from being picked as the target for this reason.
    const uint32_t size = nv12 ? nv12_layout(ow, oh).y_size + nv12_layout(ow, oh).uv_size : ow * oh * 4;
    auto buffer = shared_pool::shared_pool_allocate(pool, size);
    if (!buffer) return std::unexpected(Error(buffer.error().message).context("Failed to allocate shared buffer"));
    uint8_t* dst = buffer->data_mut().data();
    uint8_t* dst_planes[4] = {dst, nv12 ? dst + uint64_t(ow) * oh : nullptr, nullptr, nullptr};
    int dst_strides[4] = {int(nv12 ? ow : ow * 4), int(nv12 ? ow : 0), 0, 0};

    if (fourcc_ == V4L2_PIX_FMT_NV12 && nv12) {
      // Short frames do occur, and the copies below trust the stride and height completely. With a
      // stride of 1280 and 720 rows, at least 1,382,400 bytes are needed.
      if (data.size() < uint64_t(stride_) * h_ * 3 / 2) return fail("Frame shorter than its format");
      // Rows are copied one by one because the driver may pad them: with a stride of 1344 and a
      // width of 1280, the last 64 bytes of each row are left behind.
      for (uint32_t r = 0; r < oh; ++r) std::memcpy(dst + uint64_t(r) * ow, data.data() + uint64_t(r) * stride_, ow);
      // The chroma starts after all h_ source rows, including an odd last one that isn't copied,
      // so the offset uses h_ and not oh.
      const uint8_t* uv = data.data() + uint64_t(stride_) * h_;
      for (uint32_t r = 0; r < oh / 2; ++r) {
        std::memcpy(dst_planes[1] + uint64_t(r) * ow, uv + uint64_t(r) * stride_, ow);
      }
    } else if (fourcc_ == V4L2_PIX_FMT_MJPEG) {
      if (auto r = decode_jpeg(data); !r) return std::unexpected(r.error());
      // The JPEG's own pixel layout is known only after decoding, so the scaler is set up from the
      // decoded frame and not from the V4L2 format.
      auto* sws = scaler(AVPixelFormat(frame_->format), frame_->width, frame_->height, ow, oh);
      if (!sws) return fail("Failed to set up the pixel conversion");
      sws_scale(sws, frame_->data, frame_->linesize, 0, frame_->height, dst_planes, dst_strides);
    } else {
      const AVPixelFormat in = fourcc_ == V4L2_PIX_FMT_NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUYV422;
      const uint64_t need = fourcc_ == V4L2_PIX_FMT_NV12 ? uint64_t(stride_) * h_ * 3 / 2 : uint64_t(stride_) * h_;
      if (data.size() < need) return fail("Frame shorter than its format");
      const uint8_t* src_planes[4] = {data.data(), in == AV_PIX_FMT_NV12 ? data.data() + uint64_t(stride_) * h_ : nullptr,
                                      nullptr, nullptr};
      const int src_strides[4] = {int(stride_), in == AV_PIX_FMT_NV12 ? int(stride_) : 0, 0, 0};
      auto* sws = scaler(in, int(w_), int(h_), ow, oh);
      if (!sws) return fail("Failed to set up the pixel conversion");
      sws_scale(sws, src_planes, src_strides, 0, int(h_), dst_planes, dst_strides);
    }
    auto planes = nv12 ? nv12_layout(ow, oh).planes(ow)
                       : std::vector<sample::VideoSamplePacketSharedDataPlane>{{0, size, ow * 4}};
    return std::make_shared<const CameraCaptureSample>(std::move(*buffer), ow, oh, time, out_, std::move(planes));
  }

 private:
  SwsContext* scaler(AVPixelFormat in, int w, int h, uint32_t ow, uint32_t oh) {
    // sws_getCachedContext takes over the old context: it returns it when the parameters match and
    // otherwise frees it and makes another. The unique_ptr must therefore release it first, or it
    // would be freed twice.
    sws_.reset(sws_getCachedContext(sws_.release(), w, h, in, int(ow), int(oh),
                                    out_ == sample::VideoPixelFormat::NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA, SWS_POINT, nullptr,
                                    nullptr, nullptr));
    return sws_.get();
  }
  // Leaves the picture in frame_, where it stays until the next call. The decoder is kept for the
  // whole stream.
  Result<void> decode_jpeg(std::span<const uint8_t> data) {
    if (!codec_) {
      const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
      if (!codec) return fail("No MJPEG decoder");
      codec_.reset(avcodec_alloc_context3(codec));
      if (!codec_ || avcodec_open2(codec_.get(), codec, nullptr) < 0) return fail("Failed to open the MJPEG decoder");
      frame_.reset(av_frame_alloc());
      packet_.reset(av_packet_alloc());
    }
    // The packet only borrows the device's mapped memory. It has no buffer reference of its own,
    // so freeing the packet never frees that memory.
    packet_->data = const_cast<uint8_t*>(data.data());
    packet_->size = int(data.size());
    if (avcodec_send_packet(codec_.get(), packet_.get()) < 0) return fail("Failed to decode the camera frame");
    if (avcodec_receive_frame(codec_.get(), frame_.get()) < 0) return fail("Failed to decode the camera frame");
    // The output buffer was sized from the negotiated format, and the scaler would silently
    // stretch a picture of another size to fit it. The sign is checked before the casts to
    // unsigned.
    if (frame_->width <= 0 || frame_->height <= 0 || uint32_t(frame_->width) != w_ || uint32_t(frame_->height) != h_) {
      return fail("Decoded camera frame has another size than its format");
    }
    return {};
  }

  uint32_t fourcc_, w_, h_, stride_;
  sample::VideoPixelFormat out_;
  std::unique_ptr<SwsContext, SwsDeleter> sws_;
  std::unique_ptr<AVCodecContext, CodecDeleter> codec_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_;
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
};

struct MappedBuffer {
  uint8_t* addr = nullptr;
  uint32_t length = 0;
};

// An opened, configured device with its mapped buffers.
struct OpenDevice {
  std::unique_ptr<V4l2Device> device;
  std::vector<MappedBuffer> buffers;
  uint32_t width = 0, height = 0, bytes_per_line = 0, size_image = 0, fourcc = 0;
  bool streaming = false;
  // Runs while the device member is still alive, so the order is stream off, unmap, then close.
  // The driver must stop filling the buffers before their mappings go. A device left half set up
  // by open_device is cleaned up here too, as only mapped buffers are in the list.
  ~OpenDevice() {
    if (!device) return;
    if (streaming) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      device->xioctl(VIDIOC_STREAMOFF, &type);
    }
    for (auto& b : buffers) device->unmap(b.addr, b.length);
  }
};

// Sends the frames of a session. The manager's channel outlives its receivers: a local capture
// service, or a benchmark, subscribes anew for each take, so a frame sent while nobody listens
// is dropped and the session goes on, ready for the next receiver. Ending the session there
// would leave every later take of the process without camera frames.
class CameraDelivery {
 public:
  void send(PacketSender& cameras, const SharedSource& source, std::shared_ptr<const CameraCaptureSample> sample) {
    const bool sent = cameras.send(CapturePacket{source, CaptureSample{std::shared_ptr<const sample::VideoSample>(std::move(sample))}}).has_value();
    if (!sent && !unheard_) log::debug(kCameraTarget, "No receiver for camera samples, dropping frames until one subscribes");
    // Remembers the last outcome, so a run of dropped frames logs one line. After a frame gets
    // through, the next drop logs again.
    unheard_ = !sent;
  }

 private:
  bool unheard_ = false;
};

// Expects an empty OpenDevice and fills it in the order V4L2 needs: format first, since buffer
// sizes follow from it, then rate, then buffers, mapped and queued before the stream is started.
// On failure the caller just drops d.
Result<void> open_device(OpenDevice& d, V4l2System& system, const std::string& path, const CameraFormatCandidate& chosen) {
  d.device = system.open(path);
  if (!d.device) return fail("Failed to open the camera " + path);
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = chosen.width;
  fmt.fmt.pix.height = chosen.height;
  fmt.fmt.pix.pixelformat = chosen.fourcc;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  if (d.device->xioctl(VIDIOC_S_FMT, &fmt) < 0) {
    return fail("Failed to set current media type for source reader. This may be due to the camera not supporting the requested format");
  }
  // The driver may answer with other values; every size is checked before a buffer is read by it.
  const auto& p = fmt.fmt.pix;
  if (p.pixelformat != chosen.fourcc) return fail("The camera chose another pixel format: " + fourcc_text(p.pixelformat));
  // A side of 1 would round down to 0 in the converter, hence the minimum of 2.
  if (p.width < 2 || p.height < 2 || p.width > kMaxSide || p.height > kMaxSide) {
    return fail(fmt::format("The camera reported an invalid frame size {}x{}", p.width, p.height));
  }
  // The tightest possible row: at width 1280 that is 2560 bytes for YUYV and 1280 for NV12's Y
  // plane. Compressed MJPEG has no rows, so its minimum is 0 and its stride goes unused. A driver
  // that leaves bytesperline at 0 gets this minimum as its stride.
  const uint64_t min_line = p.pixelformat == V4L2_PIX_FMT_YUYV ? uint64_t(p.width) * 2 : p.pixelformat == V4L2_PIX_FMT_NV12 ? p.width : 0;
  const uint32_t line = p.bytesperline ? p.bytesperline : uint32_t(min_line);
  if (line < min_line) return fail(fmt::format("The camera reported {} bytes per line for width {}", line, p.width));
  d.width = p.width;
  d.height = p.height;
  d.bytes_per_line = line;
  d.size_image = p.sizeimage;
  d.fourcc = p.pixelformat;

  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The interval is written in thousandths of a frame per second to keep fractional rates: 29.97
  // becomes 1000/29970 s.
  parm.parm.capture.timeperframe = {1000, uint32_t(std::lround(chosen.framerate * 1000))};
  d.device->xioctl(VIDIOC_S_PARM, &parm);  // best effort: not every driver sets a rate

  v4l2_requestbuffers req{};
  req.count = 4;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  // The driver overwrites count with what it really granted, which may be fewer or more than four,
  // so the loop below goes by the answer.
  if (d.device->xioctl(VIDIOC_REQBUFS, &req) < 0 || req.count == 0 || req.count > 32) {
    return fail("Failed to get buffers from the camera");
  }
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (d.device->xioctl(VIDIOC_QUERYBUF, &b) < 0 || b.length == 0) return fail("Failed to query a camera buffer");
    uint8_t* addr = d.device->map(b.length, b.m.offset);
    if (!addr) return fail("Failed to map a camera buffer");
    // Recorded before it is queued, so that a failed VIDIOC_QBUF still gets it unmapped. The
    // position in the list equals the V4L2 index, which the capture loop uses to find the memory
    // of a dequeued buffer.
    d.buffers.push_back({addr, b.length});
    if (d.device->xioctl(VIDIOC_QBUF, &b) < 0) return fail("Failed to queue a camera buffer");
  }
  return {};
}

Result<void> run_device_session(OpenDevice& d, const SharedSource& source, FrameConverter& converter, SharedPool& pool,
                                PacketSender& cameras, ControlChannel& control) {
  // The thread is created before start() is called and blocks here until then. On the control
  // channel false means start and true means stop.
  auto first = control.recv();
  if (!first) return fail("receiving on a closed channel");
  if (*first) return {};  // stopped before it was started
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (d.device->xioctl(VIDIOC_STREAMON, &type) < 0) return fail("Failed to start the camera stream");
  CameraDelivery delivery;
  // Set only once STREAMON has succeeded, as it tells the destructor whether a STREAMOFF is due.
  d.streaming = true;
  for (;;) {
    if (control.try_recv() || control.closed()) {
      log::debug(kCameraTarget, "Capture session closed");
      return {};
    }
    // The timeout bounds how long a stop can go unnoticed when the camera delivers nothing: about
    // 200 ms.
    const int ready = d.device->wait_readable(200);
    if (ready == 0) continue;
    if (ready < 0 && errno != EINTR) {
      return fail("Failed to read frame: " + std::string(errno == ENODEV ? "device disconnected" : std::strerror(errno)));
    }
    if (ready < 0) continue;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (d.device->xioctl(VIDIOC_DQBUF, &b) < 0) {
      if (errno == EAGAIN) continue;
      // An unplugged camera answers ENODEV: the stream ends through the error path.
      return fail("Failed to read frame: " + std::string(errno == ENODEV ? "device disconnected" : std::strerror(errno)));
    }
    // Index and length come from the driver and are used to read mapped memory, so both are held
    // against what was mapped.
    if (b.index >= d.buffers.size() || b.bytesused > d.buffers[b.index].length) {
      return fail("Failed to read frame: the camera reported a buffer outside its buffers");
    }
    Time time;
    // The driver's stamp is used only when it is marked monotonic and isn't zero; otherwise the
    // frame gets the time it was dequeued. A stamp of 12 s and 345,678 us becomes 12,345,678,000
    // ns.
    if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
        (b.timestamp.tv_sec || b.timestamp.tv_usec)) {
      auto t = time::time_from_nanos_i128(__int128(b.timestamp.tv_sec) * 1000000000 + __int128(b.timestamp.tv_usec) * 1000);
      if (!t) return fail("Failed to read frame: " + t.error().message);
      time = *t;
    } else if (auto now = time::time_now()) {
      time = *now;
    }
    auto sample = converter.convert({d.buffers[b.index].addr, b.bytesused}, time, pool);
    // The buffer goes back before the conversion's result is looked at. Were it skipped for bad
    // frames, each one would cost the driver a buffer and a few of them would stall the stream.
    if (d.device->xioctl(VIDIOC_QBUF, &b) < 0) return fail("Failed to read frame: failed to queue the buffer again");
    if (!sample) {
      log::warn(kCameraTarget, "Dropping camera frame: {}", sample.error().message);
      continue;
    }
    delivery.send(cameras, source, std::move(*sample));
  }
}

// Follows the same start and stop protocol as run_device_session, but a failed conversion ends the
// session here, whereas a device's bad frame is only dropped.
Result<void> run_synthetic_session(const CameraFormatCandidate& chosen, sample::VideoPixelFormat out, const SharedSource& source,
                                   SharedPool& pool, PacketSender& cameras, ControlChannel& control) {
  auto first = control.recv();
  if (!first) return fail("receiving on a closed channel");
  if (*first) return {};
  const uint32_t w = chosen.width & ~1u, h = chosen.height & ~1u;
  // 30 frames per second gives 33,333,333 ns. The lower limit of 1.0 keeps a zero or tiny rate
  // from dividing into an unusable period.
  const auto period = std::chrono::nanoseconds(int64_t(1e9 / std::max(chosen.framerate, 1.0)));
  auto next = std::chrono::steady_clock::now();
  // Each frame carries the time it is due, as a device's buffer carries the driver's time of its
  // capture: a thread that runs late makes the frames it missed back to back, and they keep
  // their places one period apart instead of sharing the time they were made.
  const auto first_due = time::time_now();
  if (!first_due) return fail(first_due.error().message);
  // 128 is mid grey in Y and no colour in UV. Only the first row changes from frame to frame, and
  // since convert copies the picture, the same memory can be reused.
  std::vector<uint8_t> frame(size_t(w) * h * 3 / 2, 128);
  FrameConverter converter(V4L2_PIX_FMT_NV12, w, h, w, out);
  CameraDelivery delivery;
  for (uint32_t number = 0;; ++number) {
    write_synthetic_number(frame.data(), w, number);
    // Multiplied out from the first frame instead of added up: frame 90 is due 90 * 33,333,333 =
    // 2,999,999,970 ns after frame 0, however late the thread runs.
    auto due = time::time_from_nanos_i128(__int128(first_due->value) + __int128(number) * period.count());
    if (!due) return fail(due.error().message);
    auto sample = converter.convert(frame, *due, pool);
    if (!sample) return fail("Failed to read frame: " + sample.error().message);
    delivery.send(cameras, source, std::move(*sample));
    // Advances from the previous deadline, not from the present time, so after a delay the waits
    // end at once until the thread has caught up.
    next += period;
    // The frame clock: a stop (or the end of the handle) ends the wait at once.
    if (control.recv_until(next) || control.closed()) {
      log::debug(kCameraTarget, "Capture session closed");
      return {};
    }
  }
}

}  // namespace

// Gives nothing for a frame that isn't NV12 or is narrower than the 256 pixels the number takes.
// It can't tell a synthetic frame from a real one: any other NV12 picture yields some meaningless
// number.
std::optional<uint32_t> synthetic_frame_number(const sample::VideoSample& sample) {
  if (sample.width() < kSyntheticBits * kSyntheticBlock) return std::nullopt;
  const auto lock = sample.lock();
  if (lock.format != sample::VideoPixelFormat::NV12) return std::nullopt;
  const auto& planes = lock.planes;
  if (planes.empty() || planes[0].data.size() < kSyntheticBits * kSyntheticBlock) return std::nullopt;
  uint32_t n = 0;
  for (uint32_t bit = 0; bit < kSyntheticBits; ++bit) {
    // Samples the middle of each 8-pixel run, away from its edges, and splits the two written
    // levels, 16 and 235, at 128.
    if (planes[0].data[bit * kSyntheticBlock + kSyntheticBlock / 2] > 128) n |= 1u << bit;
  }
  return n;
}

// Opens and configures the device on the caller's thread, so those failures are returned directly.
// Failures after that, on the capture thread, go through errors. No frame flows until start().
Result<std::unique_ptr<CameraCaptureSession>> CameraCaptureSession::create(const CameraCaptureSpec& spec,
                                                                           const std::vector<sample::VideoPixelFormat>& formats,
                                                                           SharedPool pool, PacketSender cameras,
                                                                           ErrorSender errors) {
  auto* camera = dynamic_cast<const V4l2CameraSource*>(spec.source.get());
  if (!camera) return fail("Failed to downcast source to NativeCameraSource");
  const std::string failed = "Failed to create camera from source: " + camera->name();
  auto wrap = [&](const Error& e) {
    return e.context("Failed to configure format for camera. This may be due to the camera not supporting the requested format")
        .context(failed);
  };
  log::info(kCameraTarget, "Available (native) camera configurations:");
  for (const auto& c : camera->candidates()) log::info(kCameraTarget, "- {}", c.text());
  // Frames the device gives natively in a wanted format are taken as they are; otherwise they
  // are converted into the first wanted format that a camera frame can become.
  std::vector<CameraFormatCandidate> compatible;
  const bool wants_nv12 = std::find(formats.begin(), formats.end(), sample::VideoPixelFormat::NV12) != formats.end();
  for (const auto& c : camera->candidates()) {
    if (c.fourcc == V4L2_PIX_FMT_NV12 && wants_nv12) compatible.push_back(c);
  }
  sample::VideoPixelFormat out = sample::VideoPixelFormat::NV12;
  // Stays an error when neither branch below picks a candidate, for instance when RGBA is the only
  // format wanted and there is no NV12 to take.
  Result<CameraFormatCandidate> chosen = fail("No compatible format found");
  if (!compatible.empty()) {
    // When NV12 is wanted and the camera has it, only the NV12 candidates compete, even if another
    // format comes closer to the requested size or rate.
    chosen = select_camera_configuration(compatible, spec.config);
  } else {
    auto target = std::find_if(formats.begin(), formats.end(), [](sample::VideoPixelFormat f) { return f != sample::VideoPixelFormat::RGBA; });
    if (target != formats.end()) {
      // The order of formats decides here: a YUYV-only camera with BGRA listed before NV12 is
      // converted to BGRA.
      out = *target;
      chosen = select_camera_configuration(camera->candidates(), spec.config);
    }
  }
  if (!chosen) return std::unexpected(wrap(chosen.error()));
  log::info(kCameraTarget, "Selected camera configuration: {}", chosen->text());

  auto device = std::make_shared<OpenDevice>();
  // For the synthetic camera the OpenDevice stays empty, and its destructor then does nothing.
  if (!camera->synthetic()) {
    if (!camera->system()) return std::unexpected(wrap(Error("Failed to get source reader from native source, no active data")));
    if (auto r = open_device(*device, *camera->system(), camera->path(), *chosen); !r) return std::unexpected(wrap(r.error()));
  }
  std::unique_ptr<CameraCaptureSession> session(new CameraCaptureSession());
  session->control_ = std::make_shared<ControlChannel>();
  session->thread_ = std::thread([source = spec.source, chosen = *chosen, out, device, pool = std::move(pool),
                                  cameras = std::move(cameras), errors = std::move(errors),
                                  control = session->control_, synthetic = camera->synthetic()]() mutable {
    // Linux refuses thread names longer than 15 characters, so the text is cut to that length.
    pthread_setname_np(pthread_self(), ("camera-capture-" + source->name()).substr(0, 15).c_str());
    Result<void> r;
    if (synthetic) {
      r = run_synthetic_session(chosen, out, source, pool, cameras, *control);
    } else {
      FrameConverter converter(device->fourcc, device->width, device->height, device->bytes_per_line, out);
      r = run_device_session(*device, source, converter, pool, cameras, *control);
    }
    // Once create has returned, this is the last reference, so the stream is stopped and the
    // camera closed before the error is reported. Whoever receives it can then try to open the
    // camera again.
    device.reset();
    if (!r) {
      report_thread_error(kCameraTarget, "Failed to run camera capture: " + r.error().message, &errors, source,
                          r.error(), "Failed to send error packet: ");
    }
    // The session object may outlive its thread. With the channel closed, a later start() or
    // stop() fails to send instead of leaving a message nobody will read.
    control->close();
  });
  return session;
}

CameraCaptureSession::~CameraCaptureSession() {
  // Closing wakes a thread still waiting for its start and ends a running loop at its next check;
  // the join then waits for the device to be released. A session destroyed before it was started
  // reports the closed channel as an error.
  control_->close();
  if (thread_.joinable()) thread_.join();
}

Result<void> CameraCaptureSession::start() {
  if (!control_->send(false)) return fail("Failed to send start signal");
  return {};
}

// Only asks for the end and doesn't wait for it: a frame already being handled may still be
// delivered. The destructor does the waiting.
void CameraCaptureSession::stop() {
  if (!control_->send(true)) log::error(kCameraTarget, "Failed to send stop signal: sending on a closed channel");
}

}  // namespace ostrel::capture
