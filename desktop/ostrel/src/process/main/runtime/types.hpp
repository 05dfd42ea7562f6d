#pragma once
// The shared objects that the runtime hands to its actors.
#include <memory>

#include "ostrel/async/channel.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/shared_pool/pool.hpp"
#include "ostrel/store/manager.hpp"

namespace ostrel::app::runtime {

// The command queue: many senders, one receiver (the command actor).
inline constexpr size_t kCommandQueueCapacity = 10000;
using CommandSender = async::Sender<store::GenericCommand>;
using CommandReceiver = async::Receiver<store::GenericCommand>;

using StoreManagerHandle = store::StoreManagerHandle;
using StoreView = store::StoreView;
using IpcManager = ipc::IpcManager;
using SharedPoolConsumerRef = std::shared_ptr<shared_pool::SharedPoolConsumer>;

// A command with its kind alone: no scope, transaction, interaction or source window.
store::GenericCommand command_of(store::CommandKind kind);

}  // namespace ostrel::app::runtime
