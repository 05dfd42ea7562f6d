#pragma once
// Streamed transfers over libcurl: a file uploaded by PUT (its length announced from the file's
// size, its content read as it is sent) and a download written to a file as it arrives. Every
// transfer has a connect time-out and is cut when no data moves for a while; a limit for the
// whole transfer can be added. Blocking: run them off the async runtime.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/http/post.hpp"

namespace ostrel::http {

struct Limits {
  std::chrono::milliseconds connect{10000};
  // Cut when not one byte has moved in either direction for this long, measured on `now`.
  std::chrono::milliseconds stall{30000};
  Now now;
  // The whole transfer (curl's own limit, on the machine's clock); zero for none.
  std::chrono::milliseconds total{0};
};

struct PutFileRequest {
  std::string url;
  std::filesystem::path file;
  std::vector<std::string> headers;  // "Name: value"; Content-Length is added from the file's size
  Limits limits;
};

struct TransferResponse {
  long status = 0;
  // The header lines of the final answer, as received (without the status line).
  std::vector<std::string> headers;
  std::string body;  // the answer's body (at most 64 KiB kept)
};

// Any answer is a TransferResponse, whatever its status; no answer (connection, TLS, time-out,
// the file cannot be read) is an HttpError whose text is curl's and never contains the URL.
std::expected<TransferResponse, HttpError> put_file(const PutFileRequest& request);

struct DownloadRequest {
  std::string url;
  // Created fresh: a regular file already at this name (an earlier download cut short) is
  // removed first; a link, folder, pipe or device there is refused and left as it is. Nothing
  // is ever written through a link.
  std::filesystem::path destination;
  Limits limits;
  // The transfer is cut (an error) as soon as more bytes than this arrive.
  std::optional<uint64_t> max_bytes;
  // Called as data arrives with the bytes written so far and the announced length (0 when the
  // server announced none).
  std::function<void(uint64_t written, uint64_t announced)> progress;
};

// Which file a download wrote: the device and inode of the file it created, so that a caller
// can make sure that the file it renames or reads later is still that one.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct DownloadResponse {
  long status = 0;
  uint64_t bytes = 0;  // written to the destination
  FileIdentity file;
};

// The identity of the regular file at `path` itself (a link is not followed): none when nothing
// is there or it is not a regular file.
std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path);

// The body of any answer is written to the destination (the caller checks the status).
std::expected<DownloadResponse, HttpError> download(const DownloadRequest& request);

// Only http and https addresses are ever contacted by these functions (no other protocol, no
// redirect to one).
}  // namespace ostrel::http
