#pragma once
// Cameras on V4L2 behind a thin seam of system calls (so a scripted device can stand in for a
// real one), and a synthetic camera listed like a device whose frames carry their number in
// their pixels. Frames leave as NV12 (or BGRA) samples in pool buffers; YUYV and MJPEG devices
// are converted.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/capture/audio.hpp"
#include "ostrel/capture/types.hpp"

namespace ostrel::capture {

// ---- the system-call seam ----------------------------------------------------------------

class V4l2Device {
 public:
  virtual ~V4l2Device() = default;
  // ioctl(2): 0 or -1 with errno set.
  virtual int xioctl(unsigned long request, void* arg) = 0;
  // mmap(2) of a buffer the driver reported; null on failure.
  virtual uint8_t* map(uint32_t length, uint32_t offset) = 0;
  virtual void unmap(uint8_t* addr, uint32_t length) = 0;
  // poll(2) for a filled buffer: 1 ready, 0 timed out, -1 error (errno set).
  virtual int wait_readable(int timeout_ms) = 0;
};

class V4l2System {
 public:
  virtual ~V4l2System() = default;
  // The device nodes to look at (/dev/video*), in name order.
  virtual std::vector<std::string> device_paths() = 0;
  virtual std::unique_ptr<V4l2Device> open(const std::string& path) = 0;
};

// The machine's devices through the real system calls.
std::shared_ptr<V4l2System> real_v4l2_system();

// ---- sources -------------------------------------------------------------------------------

// One way a device can deliver: its pixel format (V4L2 fourcc), size and frame rate.
struct CameraFormatCandidate {
  uint32_t fourcc = 0;
  uint32_t width = 0, height = 0;
  double framerate = 0;
  // "1280x720@30 NV12".
  std::string text() const;
  friend bool operator==(const CameraFormatCandidate&, const CameraFormatCandidate&) = default;
};

inline constexpr std::string_view kSyntheticCameraId = "test://camera";

class V4l2CameraSource final : public NativeSource {
 public:
  V4l2CameraSource(std::string id, std::string name, std::string path, std::vector<CameraFormatCandidate> candidates,
                   std::shared_ptr<V4l2System> system)
      : id_(std::move(id)), name_(std::move(name)), path_(std::move(path)), candidates_(std::move(candidates)),
        system_(std::move(system)) {}
  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  NativeSourceKind kind() const override { return NativeSourceKind::Camera; }
  std::vector<CameraConfiguration> supported_configurations() const override;
  const std::string& path() const { return path_; }
  const std::vector<CameraFormatCandidate>& candidates() const { return candidates_; }
  const std::shared_ptr<V4l2System>& system() const { return system_; }
  bool synthetic() const { return id_ == kSyntheticCameraId; }

 private:
  std::string id_, name_, path_;
  std::vector<CameraFormatCandidate> candidates_;
  std::shared_ptr<V4l2System> system_;
};

// The configurations listed for candidates: at least 720 x 720 and 24 fps, without repeats.
std::vector<CameraConfiguration> camera_configurations(const std::vector<CameraFormatCandidate>& candidates);

// The format candidates of an opened device (NV12, YUYV and MJPEG).
Result<std::vector<CameraFormatCandidate>> v4l2_candidates(V4l2Device& device);

// The video capture devices of the system, then the synthetic camera when `synthetic` is set
// (OSTREL_SYNTHETIC_CAMERA=1 for list_cameras()).
Result<std::vector<SharedSource>> list_cameras(V4l2System& system, const std::shared_ptr<V4l2System>& shared, bool synthetic);
Result<std::vector<SharedSource>> list_cameras();
// The synthetic camera: 1280x720 and 1920x1080 at 30 fps, NV12.
SharedSource synthetic_camera_source();

// Closest to the request by |dh| + |dw| + 10 |dfps| (1920x1080@30 when not given), stable.
Result<CameraFormatCandidate> select_camera_configuration(const std::vector<CameraFormatCandidate>& candidates,
                                                          const std::optional<CameraConfiguration>& requested);

// The number the synthetic camera writes into a frame's pixels, read back (for tests and checks).
std::optional<uint32_t> synthetic_frame_number(const sample::VideoSample& sample);

// ---- sessions ------------------------------------------------------------------------------

class CameraCaptureSession {
 public:
  static Result<std::unique_ptr<CameraCaptureSession>> create(const CameraCaptureSpec& spec,
                                                              const std::vector<sample::VideoPixelFormat>& formats,
                                                              SharedPool pool, PacketSender cameras, ErrorSender errors);
  // Ends the thread (also before a start) and waits for it.
  ~CameraCaptureSession();
  Result<void> start();
  void stop();

 private:
  CameraCaptureSession() = default;
  std::shared_ptr<ControlChannel> control_;
  std::thread thread_;
};

}  // namespace ostrel::capture
