#pragma once
// What every service body receives beside its arguments, and what the service process lends the
// services it can run: the task kinds of a task worker, the source manager of source detection,
// the output-device lister of audio-output detection (the capture and audio back ends supply the
// real ones, in services/listings; tests supply fakes).
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/ipc/client.hpp"
#include "ostrel/task/typed.hpp"
#include "service/types/protocol.hpp"
#include "util/error.hpp"

namespace ostrel::service {

template <class M>
struct ServiceContext {
  std::shared_ptr<ipc::IpcClient> outgoing;
  async::Receiver<M> messages;
  async::CancellationToken cancellation;
};

inline constexpr size_t kSourceBroadcastCapacity = 32;

// The capture back end's list of sources: the current list, and every new list it publishes.
class SourceManager {
 public:
  virtual ~SourceManager() = default;
  virtual std::expected<std::vector<SourceMetadata>, app::ContextError> sources() = 0;
  virtual async::BroadcastReceiver<std::vector<SourceMetadata>> subscribe() = 0;
};

class AudioOutputLister {
 public:
  virtual ~AudioOutputLister() = default;
  virtual std::expected<std::vector<AudioOutputDevice>, app::ContextError> list() = 0;
};

struct ServiceEnvironment {
  std::shared_ptr<const task::TaskKindRegistry> task_kinds = std::make_shared<task::TaskKindRegistry>();
  std::function<std::expected<std::shared_ptr<SourceManager>, app::ContextError>()> source_manager;
  std::function<std::expected<std::shared_ptr<AudioOutputLister>, app::ContextError>()> audio_outputs;
  // Called once the arguments are read, before Ready is sent.
  std::function<void()> on_arguments_received;
  async::Clock clock = async::Clock::steady();
};

// The environment of the executable: no task kinds, the capture back ends' source manager and
// the process's audio host.
ServiceEnvironment default_service_environment();

}  // namespace ostrel::service
