#pragma once
// Whether an execution context is going away.
//
//   if (async::context_ending(executor)) end_now(); else spawn_detached(executor, end_later());
//
// Once the context's destruction has begun it runs nothing more, and a task started on it then
// would never run; one whose strand is made after the context's strands were shut down is not
// even freed (its queued start and its strand hold each other). Code that starts work from a
// destructor, which may run while the context frees its suspended tasks, asks here first.
#include <asio/any_io_executor.hpp>

namespace ostrel::async {

// True from the start of the destruction of the context of `executor`. Known for a context on
// which a task has been started with spawn or spawn_detached (false for any other).
bool context_ending(const asio::any_io_executor& executor);

}  // namespace ostrel::async
