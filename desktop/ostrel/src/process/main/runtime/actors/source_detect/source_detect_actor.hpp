#pragma once
// The source detect actor: keeps the store's list of capture sources (displays, windows,
// cameras, microphones, the system sound) current. It runs one "source_detect" service child,
// which reports the complete list whenever it changes, and turns every list into one
// "sources.update" command: disconnected windows that no project source is bound to are removed,
// and the first list after each start of a child is a hard refresh. `request_hard_refresh`
// replaces the child with a fresh one.
//
// A child that ends by itself is started again after a back-off of 1 s, doubled after every
// further end up to 60 s (on the actor's clock); a child that ran for at least 60 s starts the
// back-off from the beginning. The actor keeps serving meanwhile.
//
// The actor ends when its first child cannot be started, when a hard refresh cannot start a new
// one, or when the command actor has ended ("Failed to initialize source detect actor: <error>").
// Its stop (the runtime's termination request) ends its child in order: Exit, then the child's
// own end (a kill after 2 s), and only then is the stop reported (`shutdown.done`). A command
// queue that closes once the stop was requested is part of the same end: the list is dropped
// with a debug line, not reported as a failure.
// It serves a bounded request queue of 8. Log target
// "ostrel::process::main::runtime::actors::source_detect".

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/service/gen/detect.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/service_restart.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::source_detect {

inline constexpr std::string_view kActorName = "Source detect";
inline constexpr size_t kRequestCapacity = 8;
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::source_detect";
// The back-off between restarts of a child that keeps ending: 1 s, doubled up to 60 s.
inline constexpr std::chrono::seconds kFirstRestartDelay = kFirstServiceRestartDelay;
inline constexpr std::chrono::seconds kLongestRestartDelay = kLongestServiceRestartDelay;

namespace request {
// One message of a child, forwarded by that child's forwarder.
struct ServiceMessage {
  ::ostrel::service::SourceDetectServiceMessage message;
};
// Replace the child with a fresh one.
struct HardRefresh {};
// The message stream of child number `child` has ended (sent by its forwarder).
struct ServiceEnded {
  uint64_t child = 0;
};
// The back-off after an end has run out: start a child again, unless one was started since.
struct RestartAfterEnd {
  uint64_t attempt = 0;
};
}  // namespace request

struct SourceDetectActorRequest {
  std::variant<request::ServiceMessage, request::HardRefresh, request::ServiceEnded, request::RestartAfterEnd> value;
};

struct SourceDetectActorHandle {
  RequestSender<SourceDetectActorRequest> requests{kActorName};
  // `request` is the options' stop; `done` follows the end of the actor and of its child.
  ShutdownSignal shutdown = ShutdownSignal::stopped();

  bool available() const { return requests.available(); }

  // Queues a hard refresh, waiting for room; fails only when the actor has ended. It does not
  // wait for the new child.
  asio::awaitable<std::expected<void, ActorError>> request_hard_refresh() const {
    SourceDetectActorRequest refresh{request::HardRefresh{}};
    co_return co_await requests.send(std::move(refresh));
  }
};

// The store's form of a reported source: the same fields, a camera configuration's frame rate
// widened, and `is_default` false for a disconnected source.
store::SourceUpdate source_from_metadata(const ::ostrel::service::SourceMetadata& metadata);

// The reported sources in their order, without the disconnected windows whose id is in none of
// `bound_source_ids`; those ids go to `removals`, in their order.
struct SourceRemovalSplit {
  std::vector<store::SourceUpdate> sources;
  std::vector<std::string> removals;
};
SourceRemovalSplit split_source_removals(std::vector<store::SourceUpdate> sources,
                                         const std::set<std::string>& bound_source_ids);

// One log line of a reported source: "-> [Screen { is_window: true }] (name=Redacted, id=7,
// status=Connected, default=false, transport=None)"; a window's name is never logged.
std::string source_log_line(const ::ostrel::service::SourceMetadata& metadata);

// What tests replace: the program started as the child and the clock of the back-off.
struct SourceDetectActorOptions {
  // The running executable when empty.
  std::string executable;
  async::Clock clock = async::Clock::steady();
  // Ends the actor and its child when cancelled; the runtime cancels it when its end is asked for.
  async::CancellationToken stop;
};

SourceDetectActorHandle spawn_source_detect_actor(asio::any_io_executor executor, runtime::IpcManager ipc,
                                                  runtime::CommandSender command_sender,
                                                  runtime::StoreManagerHandle store_manager,
                                                  SourceDetectActorOptions options = {});

}  // namespace ostrel::app::actors::source_detect
