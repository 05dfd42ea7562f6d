/*
 * Wraps POSIX shared memory in an owning handle: a name is turned into an object name, opened as a
 * descriptor and mapped whole. Creating sizes a new object and removes it again if a later step
 * fails; opening measures an existing one and leaves its name alone on failure. The handle unmaps
 * and closes on destruction or reassignment but does not unlink, so the name has to be removed
 * separately.
 */
#include "ostrel/shared_pool/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ostrel/log/log.hpp"

namespace ostrel::shared_pool {

namespace {

constexpr std::string_view kSharedMemoryTarget = "ostrel_shared_pool::shared_memory::posix";

// Both "a" and "/a" become "/ostrel-shared-pool-a".
std::string os_name(std::string_view name) {
  // Leading "/" of the caller's name are dropped; the object name has exactly one.
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return "/" + std::string(kSharedMemoryPrefix) + std::string(name);
}

// Takes the errno value as an argument, so callers can save it before clean-up calls overwrite it.
SharedMemoryError failed(bool create, int err) {
  return SharedMemoryError{create ? SharedMemoryError::Kind::CreateFailed : SharedMemoryError::Kind::OpenFailed,
                           uint32_t(err), {}};
}

}  // namespace

std::string SharedMemoryError::text() const {
  switch (kind) {
    case Kind::AlreadyExists: return "Shared memory mapping already exists";
    case Kind::CreateFailed: return "Failed to create shared memory mapping " + std::to_string(code);
    case Kind::OpenFailed: return "Failed to open shared memory mapping " + std::to_string(code);
    case Kind::Other: return other.message();
  }
  return {};
}

// The source is left with a null base and descriptor -1, so its destructor releases nothing.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      base_(std::exchange(other.base_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      created_(other.created_) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    // Must come first: unmapping needs the old base_ and size_.
    close();
    name_ = std::move(other.name_);
    base_ = std::exchange(other.base_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    created_ = other.created_;
  }
  return *this;
}

// Resets both handles, so a second call does nothing. size_ has to be the mapped length, because
// munmap is given it.
void SharedMemory::close() {
  if (base_ != nullptr && ::munmap(base_, size_) != 0) {
    log::debug(kSharedMemoryTarget, "error while unmapping view of file {}", std::strerror(errno));
  }
  base_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ShmResult<SharedMemory> shared_memory_create(std::string_view name, size_t size) {
  const std::string os = os_name(name);
  log::trace(kSharedMemoryTarget, "Creating shared memory {} of {} bytes", os, size);
  // O_EXCL makes the check for an existing name and the creation one atomic step.
  int fd = ::shm_open(os.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(SharedMemoryError{SharedMemoryError::Kind::AlreadyExists, 0, {}});
    return std::unexpected(failed(true, errno));
  }
  // A new object has length 0; this sets its size and fills it with zeros.
  if (::ftruncate(fd, off_t(size)) != 0) {
    // Saved because close and shm_unlink may change errno. The unlink frees the name, so a later
    // attempt does not fail with AlreadyExists.
    const int err = errno;
    ::close(fd);
    ::shm_unlink(os.c_str());
    return std::unexpected(failed(true, err));
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    ::shm_unlink(os.c_str());
    return std::unexpected(failed(true, err));
  }
  log::trace(kSharedMemoryTarget, "\t{}", base);
  return SharedMemory(os, base, fd, size, true);
}

ShmResult<SharedMemory> shared_memory_open(std::string_view name, size_t size) {
  const std::string os = os_name(name);
  log::trace(kSharedMemoryTarget, "Openning shared memory {} ({} bytes expected)", os, size);
  // Without O_CREAT a missing name fails with ENOENT, and the mode has no effect.
  int fd = ::shm_open(os.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed(false, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(SharedMemoryError{SharedMemoryError::Kind::Other, 0, std::error_code(err, std::system_category())});
  }
  // /dev/shm is shared by every user of the machine: an object another user made (or planted
  // under our name) is neither read nor written.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(failed(false, EACCES));
  }
  // The object's own size is mapped, whatever the caller expected, so callers compare size() with
  // what they need before touching the memory.
  const size_t actual = size_t(st.st_size);
  // A creator that has not sized the object yet: nothing to map.
  if (actual == 0) {
    ::close(fd);
    return std::unexpected(failed(false, EINVAL));
  }
  void* base = ::mmap(nullptr, actual, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    // Only the descriptor is closed here; the name belongs to the creator.
    const int err = errno;
    ::close(fd);
    return std::unexpected(failed(false, err));
  }
  log::trace(kSharedMemoryTarget, "\t{}", base);
  return SharedMemory(os, base, fd, actual, false);
}

// Expects the caller's name, not SharedMemory::name(): that one already has the prefix and would
// get it twice. A failure, such as a name already gone, is ignored.
void shared_memory_unlink(std::string_view name) { ::shm_unlink(os_name(name).c_str()); }

}  // namespace ostrel::shared_pool
