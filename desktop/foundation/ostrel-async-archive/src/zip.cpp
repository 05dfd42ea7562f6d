// The zip writer over zlib's raw Deflate, and the archive operations.
#include "ostrel/async_archive/zip.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "ostrel/async/blocking.hpp"

namespace ostrel::async_archive {

namespace {

// Builds a zip front to back without seeking, from files, from memory and from folder listings. An
// entry runs start_entry, write as often as needed, then finish_entry, with one entry open at a
// time; close turns the list of finished entries into the central directory. Archive bytes all go
// through State::emit, whose running count supplies each entry's offset. The shared State carries
// the compressor, the open entry and the first error, which blocks every later write. The blocking
// operations drive the writer in that order, and the awaitable ones run them through
// async::spawn_blocking.
constexpr uint16_t kVersion = 20;            // 2.0: Deflate and data descriptors
constexpr uint16_t kFlags = 0x0008 | 0x0800;  // sizes in a data descriptor; UTF-8 names
constexpr uint16_t kDeflate = 8;
constexpr std::size_t kCopyBuffer = 8192;

// Zip fields are little-endian, so the bytes are taken out by shifts and come out the same on any
// host: 0x0808 becomes 08 08, and put32 of 0x04034b50 gives 50 4B 03 04, the "PK" mark of a local
// header.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// What the central directory must repeat about an entry. The name and offset are set when the
// entry starts; the CRC and sizes stay 0 until finish_entry knows them.
struct CentralEntry {
  std::string name;
  uint32_t crc = 0;
  uint32_t compressed = 0;
  uint32_t uncompressed = 0;
  uint32_t offset = 0;
};

std::string os_error(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::generic_category().message(err));
}

}  // namespace

struct ZipWriter::State {
  // Held for one call, not for a whole entry. Callers sharing a writer must therefore finish one
  // entry before another is started, or start_entry fails the archive.
  std::mutex mutex;
  std::FILE* file = nullptr;
  ZipLimits limits;
  uint64_t written = 0;  // bytes of the archive so far
  std::vector<CentralEntry> entries;
  // The open entry.
  bool in_entry = false;
  // zlib's internal state points back to this struct, so it must not move while an entry is open;
  // State lives behind a shared_ptr and keeps its address.
  z_stream z{};
  uint32_t crc = 0;
  // The sizes are counted in 64 bits so that passing 4 GiB is noticed before they are narrowed to
  // the 32-bit zip fields.
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  CentralEntry current;
  // The first error, kept for good: part of a record may already be in the file, and nothing is
  // rewound.
  std::optional<Error> failed;
  bool closed = false;

  // Runs when the last copy of the writer goes. Without a close before it, the file is closed but
  // has no central directory. in_entry tells whether the compressor still holds memory, which is
  // also the case after a failed write.
  ~State() {
    if (in_entry) deflateEnd(&z);
    if (file) std::fclose(file);
  }

  Result<> fail(std::string message) {
    failed = Error{std::move(message)};
    return std::unexpected(*failed);
  }
  // Checked first by every operation that writes. The stored error comes before the closed state,
  // so a failed fclose is still reported by later calls.
  Result<> usable() {
    if (failed) return std::unexpected(*failed);
    if (closed) return std::unexpected(Error{"the zip archive is already closed"});
    return {};
  }
  Result<> emit(const void* data, std::size_t n) {
    // Tested before writing, so a refused block leaves no bytes behind. Filling the limit exactly
    // is allowed: with 4096, 4000 + 96 passes and 4000 + 97 fails.
    if (written + n > limits.max_bytes)
      return fail(fmt::format("the zip archive would grow past {} bytes, the most a zip file without ZIP64 can hold",
                              limits.max_bytes));
    if (n > 0 && std::fwrite(data, 1, n, file) != n) return fail(os_error("failed to write the zip archive", errno));
    written += n;
    return {};
  }
  Result<> emit(const std::string& s) { return emit(s.data(), s.size()); }

  // Runs the compressor over the input with `flush` and writes what it gives.
  Result<> pump(const Bytef* in, std::size_t n, int flush) {
    std::array<Bytef, 16384> out;
    z.next_in = const_cast<Bytef*>(in);
    // The cast loses nothing: write has already refused a total above 0xFFFFFFFF, and finish_entry
    // passes 0.
    z.avail_in = static_cast<uInt>(n);
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return fail("the Deflate compressor failed");
      std::size_t produced = out.size() - z.avail_out;
      compressed += produced;
      if (compressed > 0xFFFFFFFFu) return fail("a zip entry would grow past 4 GiB, the most a zip file without ZIP64 can hold");
      if (auto r = emit(out.data(), produced); !r) return r;
      // With Z_FINISH only Z_STREAM_END means that the final block is out. Otherwise a full buffer
      // may hide pending output, so the loop goes on until the input is used up and space is left
      // over. 40,000 bytes of output take three rounds: 16,384, 16,384 and 7,232. A Z_BUF_ERROR
      // from a round with nothing left to do is harmless and ends the loop here.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
    }
  }
};

Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path, ZipLimits limits) {
  // "wb" empties a file that already exists at this path.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(Error{os_error(fmt::format("failed to create {}", path.string()), errno)});
  ZipWriter w;
  w.state_ = std::make_shared<State>();
  w.state_->file = f;
  w.state_->limits = limits;
  return w;
}

Result<> ZipWriter::start_entry(std::string_view name) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (auto r = s.usable(); !r) return r;
  if (s.in_entry) return s.fail("a zip entry was started while another one was open");
  // This refusal and the one for a long name come before any byte is written, so they don't go
  // through fail: the archive can still take other entries or be closed.
  if (s.entries.size() >= s.limits.max_entries)
    return std::unexpected(Error{fmt::format(
        "the zip archive already holds {} entries, the most a zip file without ZIP64 can hold", s.limits.max_entries)});
  if (name.size() > 0xFFFF) return std::unexpected(Error{"a zip entry name is longer than 65535 bytes"});
  if (s.written > 0xFFFFFFFFu) return s.fail("the zip archive is past 4 GiB");
  // The offset must be taken before the header is emitted, since the central directory points at
  // the header's first byte.
  s.current = CentralEntry{std::string(name), 0, 0, 0, static_cast<uint32_t>(s.written)};
  std::string h;
  put32(h, 0x04034b50);
  put16(h, kVersion);
  put16(h, kFlags);
  put16(h, kDeflate);
  put16(h, 0);  // time
  put16(h, 0);  // date
  put32(h, 0);  // CRC-32, sizes: in the data descriptor
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, 0);  // no extra field
  h.append(name);
  if (auto r = s.emit(h); !r) return r;
  s.z = z_stream{};
  // Negative window bits select raw Deflate, without the zlib header and checksum that a zip entry
  // must not contain.
  if (deflateInit2(&s.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return s.fail("the Deflate compressor could not start");
  // Set only once the compressor exists, because the destructor calls deflateEnd whenever this is
  // true.
  s.in_entry = true;
  s.crc = crc32(0L, Z_NULL, 0);
  s.compressed = 0;
  s.uncompressed = 0;
  return {};
}

Result<> ZipWriter::write(std::span<const std::byte> data) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (auto r = s.usable(); !r) return r;
  if (!s.in_entry) return s.fail("no zip entry is open");
  // An empty span may carry a null pointer, and crc32 given null returns its start value, which
  // would wipe the checksum gathered so far.
  if (data.empty()) return {};
  s.uncompressed += data.size();
  if (s.uncompressed > 0xFFFFFFFFu) return s.fail("a zip entry would hold more than 4 GiB, the most a zip file without ZIP64 can hold");
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  s.crc = crc32(s.crc, p, static_cast<uInt>(data.size()));
  return s.pump(p, data.size(), Z_NO_FLUSH);
}

Result<> ZipWriter::finish_entry() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (auto r = s.usable(); !r) return r;
  if (!s.in_entry) return s.fail("no zip entry is open");
  auto r = s.pump(nullptr, 0, Z_FINISH);
  // Freed and marked closed before the result of pump is looked at, so a failure there neither
  // leaks the compressor nor lets the destructor end it twice.
  deflateEnd(&s.z);
  s.in_entry = false;
  if (!r) return r;
  s.current.crc = s.crc;
  s.current.compressed = static_cast<uint32_t>(s.compressed);
  s.current.uncompressed = static_cast<uint32_t>(s.uncompressed);
  std::string d;
  put32(d, 0x08074b50);
  put32(d, s.current.crc);
  put32(d, s.current.compressed);
  put32(d, s.current.uncompressed);
  if (auto w = s.emit(d); !w) return w;
  // Listed only after the descriptor is written, so entries() and the central directory cover
  // complete entries alone.
  s.entries.push_back(std::move(s.current));
  return {};
}

Result<> ZipWriter::close() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (auto r = s.usable(); !r) return r;
  if (s.in_entry) return s.fail("the zip archive was closed with an entry still open");
  // Taken before the directory is emitted; the end record stores it so that readers can find the
  // directory.
  const uint64_t cd_offset = s.written;
  std::string cd;
  for (const auto& e : s.entries) {
    put32(cd, 0x02014b50);
    put16(cd, kVersion);  // made by
    put16(cd, kVersion);  // needed
    put16(cd, kFlags);
    put16(cd, kDeflate);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, e.crc);
    put32(cd, e.compressed);
    put32(cd, e.uncompressed);
    put16(cd, static_cast<uint16_t>(e.name.size()));
    put16(cd, 0);  // extra
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, 0);  // external attributes
    put32(cd, e.offset);
    cd.append(e.name);
  }
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // The count appears twice, for this disk and for the whole archive; with a single disk they are
  // equal.
  put16(end, static_cast<uint16_t>(s.entries.size()));
  put16(end, static_cast<uint16_t>(s.entries.size()));
  put32(end, static_cast<uint32_t>(cd.size()));
  put32(end, static_cast<uint32_t>(cd_offset));
  put16(end, 0);  // comment
  if (cd_offset > 0xFFFFFFFFu) return s.fail("the zip archive is past 4 GiB");
  if (auto r = s.emit(cd); !r) return r;
  if (auto r = s.emit(end); !r) return r;
  s.closed = true;
  // The pointer is cleared before fclose, since the stream is gone even when fclose fails and the
  // destructor must not close it again. The result matters because buffered bytes may reach the
  // disk only here.
  std::FILE* f = std::exchange(s.file, nullptr);
  if (std::fclose(f) != 0) return s.fail(os_error("failed to close the zip archive", errno));
  return {};
}

std::size_t ZipWriter::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

// ---- names -----------------------------------------------------------------------------------

namespace {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. Continuation bytes and 0xF8
    // and above give 0, which is invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms, surrogates and values past U+10FFFF. C3 A9 decodes to 0xE9 and
      // passes; C0 80 decodes to 0, below the two-byte minimum 0x80, and fails.
      ok = cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a valid character right after a broken one survives. A
      // cut-off E2 82 gives two marks.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string entry_name(std::string_view prefix, std::string_view component) {
  std::string joined = prefix.empty() ? std::string(component) : fmt::format("{}/{}", prefix, component);
  return lossy_utf8(joined);
}

// ---- operations ------------------------------------------------------------------------------

Result<> archive_copy_file_blocking(ZipWriter writer, const std::filesystem::path& path, std::string_view name) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(Error{os_error(fmt::format("failed to open {}", path.string()), errno)});
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
  // The source is opened before the entry starts, so a missing file leaves the archive untouched.
  if (auto r = writer.start_entry(name); !r) return r;
  std::vector<std::byte> buffer(kCopyBuffer);
  for (;;) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    if (n == 0) {
      if (std::ferror(f)) return std::unexpected(Error{os_error(fmt::format("failed to read {}", path.string()), errno)});
      break;
    }
    if (auto r = writer.write(std::span(buffer.data(), n)); !r) return r;
  }
  return writer.finish_entry();
}

Result<> archive_add_file_blocking(ZipWriter writer, const std::filesystem::path& path, std::string_view prefix) {
  // The last component, as a path library would name it: trailing separators and "." ignored,
  // nothing for a root or a path that ends in "..".
  std::string text = path.string();
  // "logs/a/./" shrinks to "logs/a/.", then to "logs/a". A lone "/" stays and is refused below;
  // "/." shrinks to nothing and is refused too.
  while (text.size() > 1 && (text.back() == '/' || (text.size() >= 2 && text.ends_with("/.")))) {
    if (text.back() == '/')
      text.pop_back();
    else
      text.resize(text.size() - 2);
  }
  const std::string file_name = std::filesystem::path(text).filename().string();
  if (file_name.empty() || file_name == "." || file_name == ".." || text == "/")
    return std::unexpected(Error{"Path has no file name"});
  return archive_copy_file_blocking(std::move(writer), path, entry_name(prefix, file_name));
}

Result<> archive_finish_entry_blocking(ZipWriter writer, std::string_view name, std::span<const std::byte> data) {
  if (auto r = writer.start_entry(name); !r) return r;
  if (auto r = writer.write(data); !r) return r;
  return writer.finish_entry();
}

namespace {

Result<> list_into(const std::filesystem::path& dir, const std::string& prefix, DirectoryListing& out,
                   std::set<std::filesystem::path>& visiting) {
  std::error_code ec;
  // A folder reached again through a link is not walked twice (a link loop would never end).
  auto canonical = std::filesystem::canonical(dir, ec);
  // visiting holds the resolved folders from the start down to this one, so a link to an ancestor
  // compares equal to it and is cut off.
  if (!ec && !visiting.insert(canonical).second) return {};
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(Error{os_error(fmt::format("failed to list {}", dir.string()), ec.value())});
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(Error{os_error(fmt::format("failed to list {}", dir.string()), ec.value())});
    const auto& entry = *it;
    std::string name = entry_name(prefix, entry.path().filename().string());
    std::error_code tec;
    // Both tests follow links, so a linked file or folder is listed under the link's own name.
    if (entry.is_regular_file(tec)) {
      out.emplace_back(entry.path(), std::move(name));
    } else if (entry.is_directory(tec)) {
      if (auto r = list_into(entry.path(), name, out, visiting); !r) return r;
    }
    // Anything else (a link that leads nowhere, a socket) is skipped.
  }
  // Taken off again on the way out: the same folder reached through a second, separate branch is
  // listed there as well.
  if (!ec && !canonical.empty()) visiting.erase(canonical);
  return {};
}

}  // namespace

Result<DirectoryListing> archive_add_directory(const std::filesystem::path& path, std::string_view prefix) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return std::unexpected(Error{"Path is not a directory: " + path.string()});
  DirectoryListing out;
  std::set<std::filesystem::path> visiting;
  if (auto r = list_into(path, std::string(prefix), out, visiting); !r) return std::unexpected(r.error());
  return out;
}

namespace {

// Two layers of result come back: an error of spawn_blocking itself is turned into an Error,
// otherwise the job's own Result is passed on.
template <class F>
asio::awaitable<Result<>> on_blocking_pool(F job) {
  auto r = co_await async::spawn_blocking(std::move(job));
  if (!r) co_return std::unexpected(Error{r.error().text()});
  co_return std::move(*r);
}

}  // namespace

asio::awaitable<Result<>> archive_copy_file(ZipWriter writer, std::filesystem::path path, std::string name) {
  // A plain function, not a coroutine: its parameters end when it returns, before the job has run,
  // so the job must own the writer, path and name.
  return on_blocking_pool([writer = std::move(writer), path = std::move(path), name = std::move(name)] {
    return archive_copy_file_blocking(writer, path, name);
  });
}

asio::awaitable<Result<>> archive_add_file(ZipWriter writer, std::filesystem::path path, std::string prefix) {
  return on_blocking_pool([writer = std::move(writer), path = std::move(path), prefix = std::move(prefix)] {
    return archive_add_file_blocking(writer, path, prefix);
  });
}

asio::awaitable<Result<>> archive_finish_entry(ZipWriter writer, std::string name, std::vector<std::byte> data) {
  return on_blocking_pool([writer = std::move(writer), name = std::move(name), data = std::move(data)] {
    return archive_finish_entry_blocking(writer, name, data);
  });
}

}  // namespace ostrel::async_archive
