#pragma once
// A streamed zip writer and the operations that put files and in-memory texts into it.
//
//   auto zip = ZipWriter::create(path);                 // the owner creates ...
//   co_await archive_copy_file(*zip, "/var/log/a.log", "logs/a.log");
//   co_await archive_finish_entry(*zip, "message.txt", text);
//   zip->close();                                       // ... and closes the archive
//
// Every entry is written as a stream: its local header (UTF-8 name, Deflate at the default
// level, no extra field, no comment, a zero date and time), its compressed data, then a data
// descriptor with its CRC-32 and sizes; the central directory is written at close. The archive
// is a classic zip without ZIP64: the writer refuses, with an error, to go past 65,535 entries or
// past 4 GiB of archive, rather than write an archive that readers would take for corrupt.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::async_archive {

struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

// What a classic zip file can hold.
struct ZipLimits {
  std::size_t max_entries = 65535;
  uint64_t max_bytes = 0xFFFFFFFFu;  // every offset and size of the archive fits 32 bits
};

// A handle on one zip file being written; copies share the same writer. Operations on one
// writer are serialised.
class ZipWriter {
 public:
  static Result<ZipWriter> create(const std::filesystem::path& path, ZipLimits limits = {});

  Result<> start_entry(std::string_view name);
  // Compresses the bytes into the open entry.
  Result<> write(std::span<const std::byte> data);
  Result<> write(std::string_view data) { return write(std::as_bytes(std::span(data.data(), data.size()))); }
  // Ends the open entry with its data descriptor.
  Result<> finish_entry();
  // Writes the central directory and closes the file. After an error of any operation the
  // archive is unusable and close reports that error.
  Result<> close();

  std::size_t entries() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// (path of a file on disk, entry name)
using DirectoryListing = std::vector<std::pair<std::filesystem::path, std::string>>;

// The file's whole content as one entry of that name, read through an 8192-byte buffer.
Result<> archive_copy_file_blocking(ZipWriter writer, const std::filesystem::path& path, std::string_view name);
// The file as one entry named by the prefix joined with the file's own name.
Result<> archive_add_file_blocking(ZipWriter writer, const std::filesystem::path& path, std::string_view prefix);
// The bytes as one entry of that name.
Result<> archive_finish_entry_blocking(ZipWriter writer, std::string_view name, std::span<const std::byte> data);

asio::awaitable<Result<>> archive_copy_file(ZipWriter writer, std::filesystem::path path, std::string name);
asio::awaitable<Result<>> archive_add_file(ZipWriter writer, std::filesystem::path path, std::string prefix);
asio::awaitable<Result<>> archive_finish_entry(ZipWriter writer, std::string name, std::vector<std::byte> data);

// Every file below the folder with its entry name (prefix, "/", the names below the folder),
// depth first in the order the system lists them; writes nothing.
Result<DirectoryListing> archive_add_directory(const std::filesystem::path& path, std::string_view prefix);

// The entry name of `component` under `prefix`: joined by one "/", the component alone when the
// prefix is empty; bytes that are not valid UTF-8 become U+FFFD.
std::string entry_name(std::string_view prefix, std::string_view component);

}  // namespace ostrel::async_archive
