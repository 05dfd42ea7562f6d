#pragma once
// The null audio host: scripted devices whose output streams run a thread paced by a clock (the
// machine's steady clock or a virtual one) in fixed periods; what the data callbacks write is
// kept per device, converted to float, so tests can look at it. A device can be unplugged: its
// running streams then end with "device not available" and it leaves the device list until it
// is plugged back.
#include <condition_variable>
#include <mutex>

#include "ostrel/async/clock.hpp"
#include "ostrel/audio_host/host.hpp"

namespace ostrel::audio_host {

struct NullDeviceSpec {
  std::string name;
  std::vector<SupportedStreamConfigRange> ranges;
  bool output = true;
  // A name that cannot be read (DeviceNameError).
  bool name_fails = false;
};

// What a device has been given by its streams: the values of every period in order (as floats:
// integer formats scaled back to -1..1), the number of periods and the formats seen.
struct NullRecording {
  std::vector<float> values;
  uint64_t periods = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::vector<uint8_t> last_period_bytes;  // the raw bytes of the last period
};

class NullHost final : public AudioHost, public std::enable_shared_from_this<NullHost> {
 public:
  // `period_frames` frames per callback; the virtual clock, when given, paces the output threads
  // (else the machine's steady clock does).
  static std::shared_ptr<NullHost> create(std::vector<NullDeviceSpec> devices, std::optional<std::string> default_name,
                                          std::optional<async::VirtualClock> clock = std::nullopt,
                                          uint32_t period_frames = 480);
  // One F32 device "Null Output" (1 to 8 channels at the common rates), the default.
  static std::vector<NullDeviceSpec> standard_devices();

  std::string_view name() const override { return "null"; }
  HostResult<std::vector<AudioDevicePtr>> devices() override;
  std::optional<AudioDevicePtr> default_output_device() override;

  // Unplugging ends the device's streams with an error; plugging brings it back.
  void unplug(const std::string& name);
  void plug(const std::string& name);
  void set_default(std::optional<std::string> name);

  NullRecording recording(const std::string& name) const;
  void clear_recording(const std::string& name);
  // Blocks until the device has had at least `periods` periods in all (explicit sync for tests).
  bool wait_for_periods(const std::string& name, uint64_t periods,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Blocks until every playing stream on the device has run the periods due by now (on the
  // virtual clock: after an advance, the output threads have caught up).
  bool wait_caught_up(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Streams alive on the device.
  size_t live_streams(const std::string& name) const;

  struct Shared;

 private:
  explicit NullHost(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel::audio_host
