#pragma once
// Unix domain stream sockets for the IPC pipes.
#include <asio/local/stream_protocol.hpp>

namespace ostrel::ipc::detail {

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using Endpoint = asio::local::stream_protocol::endpoint;

}  // namespace ostrel::ipc::detail
