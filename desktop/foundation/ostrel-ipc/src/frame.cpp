/*
 * Refuses a frame length at or above the caller's limit: with limit 10, 9 passes, 10 fails.
 */
#include "ostrel/ipc/frame.hpp"

namespace ostrel::ipc {

Status check_frame_limit(int32_t length, int32_t limit) {
  if (length < limit) return {};
  return std::unexpected(IpcError::of("Read IPC Message size above the limit of " + std::to_string(limit) + ": " +
                                      std::to_string(length)));
}

}  // namespace ostrel::ipc
