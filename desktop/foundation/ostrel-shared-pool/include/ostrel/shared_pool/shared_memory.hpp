#pragma once
// Named shared-memory mappings on POSIX shared memory: the object "/ostrel-shared-pool-<name>",
// mode 0600, mapped whole and read-write. Names outlive their handles on POSIX, so whoever
// creates a name is responsible for unlinking it (the frame pool's producer does).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::shared_pool {

inline constexpr std::string_view kSharedMemoryPrefix = "ostrel-shared-pool-";

struct SharedMemoryError {
  enum class Kind : uint8_t { AlreadyExists, CreateFailed, OpenFailed, Other };
  Kind kind = Kind::Other;
  uint32_t code = 0;        // CreateFailed, OpenFailed: the errno value
  std::error_code other;    // Other: the inner error

  // "Shared memory mapping already exists", "Failed to create shared memory mapping <code>", ...
  std::string text() const;
  friend bool operator==(const SharedMemoryError&, const SharedMemoryError&) = default;
};

template <class T>
using ShmResult = std::expected<T, SharedMemoryError>;

// One open mapping, owned by whoever holds it; closing it unmaps, then closes the descriptor.
class SharedMemory {
 public:
  SharedMemory(std::string name, void* base, int fd, size_t size, bool created)
      : name_(std::move(name)), base_(base), fd_(fd), size_(size), created_(created) {}
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory() { close(); }

  // The OS object name, "/ostrel-shared-pool-<name>".
  const std::string& name() const { return name_; }
  uint8_t* base() const { return static_cast<uint8_t*>(base_); }
  int fd() const { return fd_; }
  // The requested size when created; the object's size when opened.
  size_t size() const { return size_; }
  bool created() const { return created_; }

 private:
  void close();
  std::string name_;
  void* base_ = nullptr;
  int fd_ = -1;
  size_t size_ = 0;
  bool created_ = false;
};

// O_CREAT|O_EXCL: an existing name gives AlreadyExists.
ShmResult<SharedMemory> shared_memory_create(std::string_view name, size_t size);
// The size is only logged; the mapping's real size is measured. An object owned by another
// user fails with OpenFailed (EACCES).
ShmResult<SharedMemory> shared_memory_open(std::string_view name, size_t size);
// Removes the name (the memory lives on while mappings of it exist).
void shared_memory_unlink(std::string_view name);

}  // namespace ostrel::shared_pool
