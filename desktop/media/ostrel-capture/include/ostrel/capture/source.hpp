#pragma once
// Capture sources: displays, windows, cameras, microphones and the one system sound source, and
// the entries of the source manager's list.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/capture/error.hpp"
#include "ostrel/capture_support/gen/enums.hpp"

namespace ostrel::capture {

using capture_support::SourceTransport;

enum class NativeSourceKind : uint8_t { Display = 0, Window = 1, Camera = 2, Microphone = 3, SystemSound = 5 };

struct CameraConfiguration {
  uint32_t width = 0;
  uint32_t height = 0;
  double framerate = 0;
  friend bool operator==(const CameraConfiguration&, const CameraConfiguration&) = default;
};

class NativeSource {
 public:
  virtual ~NativeSource() = default;
  virtual std::string id() const = 0;
  virtual std::string name() const = 0;
  virtual NativeSourceKind kind() const = 0;
  virtual std::vector<CameraConfiguration> supported_configurations() const { return {}; }
  virtual bool is_default() const { return false; }
  virtual std::optional<SourceTransport> transport() const { return std::nullopt; }
};

using SharedSource = std::shared_ptr<const NativeSource>;

// A monitor of the X screen (a RandR monitor, or the whole screen when RandR lists none).
struct DisplaySource {
  std::string id;    // the monitor's name ("DP-1", "screen")
  std::string name;  // the output's name, or "Display"
  uint32_t width = 0, height = 0;
  uint32_t refresh_rate = 0;
  int32_t x = 0, y = 0;
  float scale = 1.0f;
  bool is_primary = false;
  friend bool operator==(const DisplaySource&, const DisplaySource&) = default;
};

// A top-level window; id is its XID in decimal.
struct WindowSource {
  std::string id;
  std::string title;
  uint32_t window = 0;
  friend bool operator==(const WindowSource&, const WindowSource&) = default;
};

class NativeScreenSource final : public NativeSource {
 public:
  using Value = std::variant<DisplaySource, WindowSource>;
  explicit NativeScreenSource(Value v) : value(std::move(v)) {}
  std::string id() const override;
  std::string name() const override;
  NativeSourceKind kind() const override;
  Value value;
};

struct ScreenSourceBounds {
  int32_t x = 0, y = 0;
  float width = 0, height = 0;
};

// A copy of the screen source behind a shared source, or "Failed to downcast source to
// NativeScreenSource".
Result<NativeScreenSource::Value> downcast_screen_source(const SharedSource& source);

class NativeCameraSource final : public NativeSource {
 public:
  NativeCameraSource(std::string id, std::string name, std::vector<CameraConfiguration> configs)
      : id_(std::move(id)), name_(std::move(name)), configs_(std::move(configs)) {}
  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  NativeSourceKind kind() const override { return NativeSourceKind::Camera; }
  std::vector<CameraConfiguration> supported_configurations() const override { return configs_; }

 private:
  std::string id_, name_;
  std::vector<CameraConfiguration> configs_;
};

class NativeMicrophoneSource final : public NativeSource {
 public:
  NativeMicrophoneSource(std::string id, std::string name, bool is_default, std::optional<SourceTransport> transport,
                         uint32_t channels, uint32_t rate)
      : id_(std::move(id)), name_(std::move(name)), default_(is_default), transport_(transport),
        channels_(channels), rate_(rate) {}
  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  NativeSourceKind kind() const override { return NativeSourceKind::Microphone; }
  bool is_default() const override { return default_; }
  std::optional<SourceTransport> transport() const override { return transport_; }
  uint32_t channels() const { return channels_; }
  uint32_t rate() const { return rate_; }

 private:
  std::string id_, name_;
  bool default_;
  std::optional<SourceTransport> transport_;
  uint32_t channels_, rate_;
};

// The sound of the default output device: "global://", "System Sound".
class NativeSystemSoundSource final : public NativeSource {
 public:
  std::string id() const override { return "global://"; }
  std::string name() const override { return "System Sound"; }
  NativeSourceKind kind() const override { return NativeSourceKind::SystemSound; }
  bool is_default() const override { return true; }
};

struct NativeSourceEntry {
  SharedSource source;
  bool disconnected = false;
};

}  // namespace ostrel::capture
