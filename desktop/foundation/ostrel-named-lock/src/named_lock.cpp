/*
 * Builds each lock from two parts: a flag inside the process and an flock on a file named after
 * the lock. Creation checks the name, then looks in a process-wide table for a living object, and
 * only when there is none opens the file. A try claims the flag first and the flock second, and
 * the guard gives them back in the opposite order. The table holds weak references while a guard
 * holds a strong one, so the descriptor stays open as long as a guard needs it.
 */
#include "ostrel/named_lock/named_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "ostrel/folders/folders.hpp"
#include "ostrel/log/fatal.hpp"

namespace ostrel::named_lock {

namespace {

// Indexed by the numeric value of the kind, so the order must match the enum: WouldBlock is 5 and
// finds the sixth name.
constexpr std::string_view kNames[] = {"InvalidCharacter", "EmptyName",         "CreateFailed",
                                       "LockFailed",       "UnlockFailed",      "WouldBlock",
                                       "AlreadyMarshalled", "MarshallingError", "MarshallingNotFound"};

NamedLockError error(NamedLockErrorKind kind, std::error_code ec = {}) { return NamedLockError{kind, ec}; }

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

struct Registry {
  std::mutex mutex;
  // An entry whose lock is gone stays in the map, expired, until the same name is created again
  // and replaces it.
  std::unordered_map<std::string, std::weak_ptr<NamedLock>> locks;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: guards may outlive static destruction
  return *r;
}

}  // namespace

std::string NamedLockError::text() const {
  switch (kind) {
    case NamedLockErrorKind::InvalidCharacter: return "Invalid character in name";
    case NamedLockErrorKind::EmptyName: return "Name must not be empty";
    case NamedLockErrorKind::CreateFailed: return "Failed to create named lock: " + system.message();
    case NamedLockErrorKind::LockFailed: return "Failed to lock named lock";
    case NamedLockErrorKind::UnlockFailed: return "Failed to unlock named lock";
    case NamedLockErrorKind::WouldBlock: return "Named lock would block";
    case NamedLockErrorKind::AlreadyMarshalled: return "Lock has been marshalled already";
    case NamedLockErrorKind::MarshallingError: return "Marshalling error with multithreaded lock";
    case NamedLockErrorKind::MarshallingNotFound: return "Marshelled lock not found";
  }
  return {};
}

std::string NamedLockError::debug() const {
  std::string out(kNames[static_cast<size_t>(kind)]);
  if (kind == NamedLockErrorKind::CreateFailed) {
    out += "(Os { code: " + std::to_string(system.value()) + ", message: \"" + system.message() + "\" })";
  }
  return out;
}

std::expected<std::filesystem::path, std::error_code> named_lock_dir() {
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute path is taken; an unset, empty or relative value goes to the runtime folder
  // instead.
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::filesystem::path(runtime) / "ostrel" / "locks";
  } else {
    auto root = folders::runtime_dir();
    if (!root) return std::unexpected(root.error().cause.value_or(std::make_error_code(std::errc::no_such_file_or_directory)));
    dir = *root / "locks";
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An error counts only if the folder is still not there, so losing a race against another
  // process that creates it does no harm.
  if (ec && !std::filesystem::is_directory(dir)) return std::unexpected(ec);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

Result<std::shared_ptr<NamedLock>> named_lock_create(std::string_view name, bool multithreaded) {
  if (name.empty()) return std::unexpected(error(NamedLockErrorKind::EmptyName));
  for (char c : name) {
    if (c == '\0' || c == '/' || c == '\\') return std::unexpected(error(NamedLockErrorKind::InvalidCharacter));
  }
  // The name is also a file name: the two that name folders are refused too.
  if (name == "." || name == "..") return std::unexpected(error(NamedLockErrorKind::InvalidCharacter));
  std::string full = "Global\\" + std::string(name);

  auto& r = registry();
  // Held from the lookup to the insert, so two threads creating the same name at once cannot end
  // up with two objects.
  std::lock_guard lock(r.mutex);
  if (auto it = r.locks.find(full); it != r.locks.end()) {
    if (auto alive = it->second.lock()) return alive;
  }
  auto dir = named_lock_dir();
  if (!dir) return std::unexpected(error(NamedLockErrorKind::CreateFailed, dir.error()));
  const std::filesystem::path file = *dir / std::string(name);
  // O_CLOEXEC keeps a started program from inheriting the open file description, which would keep
  // the lock held after this process ends. With O_NOFOLLOW a symbolic link in place of the file
  // gives CreateFailed.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(error(NamedLockErrorKind::CreateFailed, last_error()));
  auto created = std::make_shared<NamedLock>(full, fd, multithreaded);
  r.locks.insert_or_assign(full, created);
  return created;
}

NamedLock::~NamedLock() { ::close(fd_); }

Result<NamedLockGuard> named_lock_try_lock(const std::shared_ptr<NamedLock>& lock) {
  bool expected = false;
  // flock succeeds again on a description that already holds the lock, so this flag is what
  // refuses a second guard in the process.
  if (!lock->held_.compare_exchange_strong(expected, true)) {
    return std::unexpected(error(NamedLockErrorKind::WouldBlock));
  }
  int rc;
  do {
    rc = ::flock(lock->fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const bool busy = errno == EWOULDBLOCK;
    // The flag was claimed above and no guard will clear it, so without this every later try on
    // the object would fail.
    lock->held_.store(false);
    return std::unexpected(error(busy ? NamedLockErrorKind::WouldBlock : NamedLockErrorKind::LockFailed));
  }
  return NamedLockGuard(lock);
}

NamedLockGuard& NamedLockGuard::operator=(NamedLockGuard&& other) noexcept {
  if (this != &other) {
    // The lock held so far must be unlocked here; merely replacing the pointer would leave its
    // flag set.
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void NamedLockGuard::release() {
  if (!lock_) return;
  // The flock goes before the flag. In the other order another thread could take the flag and the
  // flock in between, and this unlock would then drop its lock, as both use one descriptor.
  if (::flock(lock_->fd_, LOCK_UN) != 0) {
    ostrel::fatal("unable to unlock named lock: " + error(NamedLockErrorKind::UnlockFailed).debug());
  }
  lock_->held_.store(false);
  lock_.reset();
}

}  // namespace ostrel::named_lock
