#pragma once
// Named locks shared by every process of the user that uses the same name, on flock(2) over one
// lock file per name in $XDG_RUNTIME_DIR/ostrel/locks (else the runtime folder's "locks"),
// folder mode 0700. An flock lock belongs to its open file description: it is released when the
// holding process dies (a lock left by a crashed process is simply free), and it has no thread
// affinity, so a guard may be released on any thread in both modes.
//
// Locking never waits: named_lock_try_lock is a zero-time try. Within one process, a second try
// on the same lock fails with WouldBlock while a guard lives.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::named_lock {

enum class NamedLockErrorKind : uint8_t {
  InvalidCharacter,
  EmptyName,
  CreateFailed,
  LockFailed,
  UnlockFailed,
  WouldBlock,
  AlreadyMarshalled,
  MarshallingError,
  MarshallingNotFound,
};

struct NamedLockError {
  NamedLockErrorKind kind = NamedLockErrorKind::LockFailed;
  std::error_code system;  // CreateFailed: the cause

  // "Named lock would block", "Failed to create named lock: <system error>", ...
  std::string text() const;
  // The variant name; CreateFailed shows the system error inside.
  std::string debug() const;
  friend bool operator==(const NamedLockError&, const NamedLockError&) = default;
};

template <class T>
using Result = std::expected<T, NamedLockError>;

class NamedLock;

// Holds the lock until destroyed. Movable, not copyable.
class NamedLockGuard {
 public:
  explicit NamedLockGuard(std::shared_ptr<NamedLock> lock) : lock_(std::move(lock)) {}
  NamedLockGuard(NamedLockGuard&& other) noexcept = default;
  NamedLockGuard& operator=(NamedLockGuard&& other) noexcept;
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;
  ~NamedLockGuard() { release(); }

 private:
  void release();
  std::shared_ptr<NamedLock> lock_;
};

class NamedLock {
 public:
  NamedLock(std::string full_name, int fd, bool multithreaded)
      : full_name_(std::move(full_name)), fd_(fd), multithreaded_(multithreaded) {}
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // "Global\<name>": the key of the process-wide registry.
  const std::string& full_name() const { return full_name_; }
  bool multithreaded() const { return multithreaded_; }

 private:
  friend Result<NamedLockGuard> named_lock_try_lock(const std::shared_ptr<NamedLock>& lock);
  friend class NamedLockGuard;
  std::string full_name_;
  int fd_;
  bool multithreaded_;
  std::atomic<bool> held_{false};  // the in-process part: one guard per object at a time
};

// The same object for the same name while any reference lives; the mode of a later call is then
// ignored. "" is EmptyName; NUL, "/", "\", "." and ".." are InvalidCharacter.
Result<std::shared_ptr<NamedLock>> named_lock_create(std::string_view name, bool multithreaded);
Result<NamedLockGuard> named_lock_try_lock(const std::shared_ptr<NamedLock>& lock);

// The folder of the lock files (created 0700 when missing).
std::expected<std::filesystem::path, std::error_code> named_lock_dir();

}  // namespace ostrel::named_lock
