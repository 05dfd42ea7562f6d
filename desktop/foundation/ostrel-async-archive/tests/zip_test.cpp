// The zip writer and the archive operations on real files, checked with `unzip` (when installed)
// and by reading the archive's own bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "ostrel/async/runtime.hpp"
#include "ostrel/async_archive/zip.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::async_archive {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Checks the writer twice over: by reading header fields at fixed offsets in the finished archive,
// and by letting unzip test and extract it. The helpers at the top make input files, run shell
// commands and decode little-endian numbers. The tests then cover the entry format, folder listing
// with links and bad paths, the two size limits, and the awaitable operations on a runtime. Each
// test works in its own TempDir.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shell's exit status 0 means that the tool was found; without it the tests still do their own
// byte checks.
bool have_unzip() { return std::system("command -v unzip >/dev/null 2>&1") == 0; }

// Exit status and output of a shell command.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // pclose returns a wait status, from which WEXITSTATUS takes the exit code that the tests
  // compare.
  int status = ::pclose(f);
  return {WEXITSTATUS(status), out};
}

// Starts at the highest byte, s[at + 3], and shifts it up, so 50 4B 03 04 reads back as
// 0x04034b50. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended. The
// caller makes sure that four bytes are there.
uint32_t u32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
uint16_t u16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

// The fixed seed gives the same text on every run, so a failure can be repeated.
std::string random_text(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

TEST(Zip, EntriesAreStreamedWithTheRequiredProperties) {
  TempDir dir;
  write_file(dir / "empty.log", "");
  // 24,593 bytes: three full 8192-byte reads and one of 17, which covers both a refilled and a
  // partly filled copy buffer.
  const std::string big = random_text(3 * 8192 + 17);
  write_file(dir / "big.log", big);
  auto zip_path = dir / "out.zip";
  auto zip = ZipWriter::create(zip_path);
  ASSERT_TRUE(zip);
  ASSERT_TRUE(archive_copy_file_blocking(*zip, dir / "empty.log", "logs/empty.log"));
  // The entry name is built here from the prefix and the file's own name, giving "logs/big.log",
  // which unzip is asked for below.
  ASSERT_TRUE(archive_add_file_blocking(*zip, dir / "big.log", "logs"));
  const std::string text = "système\n";
  ASSERT_TRUE(archive_finish_entry_blocking(*zip, "message.txt", std::as_bytes(std::span(text.data(), text.size()))));
  ASSERT_TRUE(zip->close());

  const std::string bytes = read_file(zip_path);
  // The first local header: data descriptor and UTF-8 flags, Deflate, zero time and date, sizes
  // left to the descriptor, no extra field.
  ASSERT_EQ(u32(bytes, 0), 0x04034b50u);
  // 0x0008 for the data descriptor together with 0x0800 for UTF-8 names.
  EXPECT_EQ(u16(bytes, 6), 0x0808);
  EXPECT_EQ(u16(bytes, 8), 8);
  EXPECT_EQ(u32(bytes, 10), 0u);
  EXPECT_EQ(u32(bytes, 18), 0u);
  EXPECT_EQ(u32(bytes, 22), 0u);
  EXPECT_EQ(u16(bytes, 26), std::string("logs/empty.log").size());
  EXPECT_EQ(u16(bytes, 28), 0);
  // Its data descriptor: raw Deflate of nothing is two bytes, length 0, CRC 0.
  const size_t desc = 30 + 14 + 2;
  EXPECT_EQ(u32(bytes, desc), 0x08074b50u);
  EXPECT_EQ(u32(bytes, desc + 4), 0u);
  EXPECT_EQ(u32(bytes, desc + 8), 2u);
  EXPECT_EQ(u32(bytes, desc + 12), 0u);
  // The end record counts three entries and has no comment.
  ASSERT_GE(bytes.size(), 22u);
  // The end record is 22 bytes long when it has no comment, so it can be found by counting back
  // from the end.
  const size_t eocd = bytes.size() - 22;
  EXPECT_EQ(u32(bytes, eocd), 0x06054b50u);
  EXPECT_EQ(u16(bytes, eocd + 10), 3);

  // Comes after the byte checks, so those count even where the tool is absent.
  if (!have_unzip()) GTEST_SKIP() << "unzip is not installed";
  auto [rc, out] = run("unzip -t '" + zip_path.string() + "'");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  EXPECT_EQ(run("unzip -p '" + zip_path.string() + "' logs/big.log").second, big);
  EXPECT_EQ(run("unzip -p '" + zip_path.string() + "' logs/empty.log").second, "");
  EXPECT_EQ(run("unzip -p '" + zip_path.string() + "' message.txt").second, text);
  auto extract = dir / "x";
  EXPECT_EQ(run("unzip -q '" + zip_path.string() + "' -d '" + extract.string() + "'").first, 0);
  EXPECT_EQ(read_file(extract / "logs" / "big.log"), big);
}

TEST(Zip, DirectoryListingAndPathErrors) {
  TempDir dir;
  write_file(dir / "logs" / "a.log", "a");
  write_file(dir / "logs" / "sub" / "b.log", "b");
  fs::create_directories(dir / "empty");
  fs::create_symlink(dir / "nowhere", dir / "logs" / "dangling");
  // A link from logs/sub back to its own ancestor logs, which would recurse forever if the walk
  // did not remember where it is.
  fs::create_directory_symlink(dir / "logs", dir / "logs" / "sub" / "loop");

  auto listing = archive_add_directory(dir / "logs", "logs");
  ASSERT_TRUE(listing) << listing.error().message;
  std::vector<std::string> names;
  for (auto& [path, name] : *listing) names.push_back(name);
  // The system may list a folder in any order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"logs/a.log", "logs/sub/b.log"}));
  for (auto& [path, name] : *listing) EXPECT_EQ(read_file(path), name.ends_with("a.log") ? "a" : "b");

  // Without a prefix; the link back to "logs" is walked once and stops where it loops.
  auto bare = archive_add_directory(dir / "logs" / "sub", "");
  ASSERT_TRUE(bare);
  names.clear();
  for (auto& [path, name] : *bare) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.log", "loop/a.log"}));

  auto empty = archive_add_directory(dir / "empty", "x");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto not_dir = archive_add_directory(dir / "logs" / "a.log", "x");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message, "Path is not a directory: " + (dir / "logs" / "a.log").string());

  auto zip = ZipWriter::create(dir / "o.zip");
  ASSERT_TRUE(zip);
  // Neither path needs to exist: both are refused by name alone, before the writer is touched.
  for (const char* root : {"/", "a/.."}) {
    auto r = archive_add_file_blocking(*zip, root, "p");
    ASSERT_FALSE(r) << root;
    EXPECT_EQ(r.error().message, "Path has no file name");
  }
  auto missing = archive_copy_file_blocking(*zip, dir / "gone.log", "gone.log");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
  // The failed open happened before any entry was started, so the archive is still empty and can
  // be closed normally.
  EXPECT_EQ(zip->entries(), 0u);
  EXPECT_TRUE(zip->close());

  // 0xFF can't begin a UTF-8 sequence, so that one byte becomes the three bytes of U+FFFD, while
  // the valid "é" below passes unchanged.
  EXPECT_EQ(entry_name("logs", "a\xFF.log"), "logs/a\xEF\xBF\xBD.log");
  EXPECT_EQ(entry_name("", "é.log"), "é.log");
}

TEST(Zip, RefusesToGoPastWhatAClassicZipHolds) {
  TempDir dir;
  // Entry count: the third entry is refused, the archive stays valid with two.
  {
    auto path = dir / "count.zip";
    auto zip = ZipWriter::create(path, ZipLimits{.max_entries = 2});
    ASSERT_TRUE(zip);
    const std::string t = "x";
    auto bytes = std::as_bytes(std::span(t.data(), t.size()));
    ASSERT_TRUE(archive_finish_entry_blocking(*zip, "1", bytes));
    ASSERT_TRUE(archive_finish_entry_blocking(*zip, "2", bytes));
    // The refusal leaves the writer usable, which the successful close below depends on.
    auto third = archive_finish_entry_blocking(*zip, "3", bytes);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, "the zip archive already holds 2 entries, the most a zip file without ZIP64 can hold");
    ASSERT_TRUE(zip->close());
    // An if rather than GTEST_SKIP, which would leave the test before the size check below.
    if (have_unzip()) {
      EXPECT_EQ(run("unzip -t '" + path.string() + "'").first, 0);
    }
  }
  // Size: writing past the limit fails, and so does every later operation.
  {
    auto zip = ZipWriter::create(dir / "size.zip", ZipLimits{.max_bytes = 4096});
    ASSERT_TRUE(zip);
    // Random letters carry about 4.7 bits each, so 65,536 of them still need some 38 KB after
    // compression, far above the 4096-byte limit.
    const std::string noise = random_text(1 << 16);
    write_file(dir / "noise.bin", noise);
    auto r = archive_copy_file_blocking(*zip, dir / "noise.bin", "noise.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the zip archive would grow past 4096 bytes, the most a zip file without ZIP64 can hold");
    auto closed = zip->close();
    ASSERT_FALSE(closed);
    // close gives back the stored message instead of trying to write a directory.
    EXPECT_EQ(closed.error().message, r.error().message);
  }
}

TEST(Zip, AwaitableOperationsOnARuntime) {
  TempDir dir;
  write_file(dir / "logs" / "a.log", random_text(20000));
  auto rt = async::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  auto path = dir / "async.zip";
  // The paths are taken by value, so the coroutine's frame owns them. Errors come back as text
  // because the ASSERT macros use a plain return, which a coroutine can't contain.
  auto task = [](fs::path d, fs::path out) -> asio::awaitable<std::string> {
    auto zip = ZipWriter::create(out);
    if (!zip) co_return zip.error().message;
    auto listing = archive_add_directory(d / "logs", "logs");
    if (!listing) co_return listing.error().message;
    for (auto& [file, name] : *listing)
      if (auto r = co_await archive_copy_file(*zip, file, name); !r) co_return r.error().message;
    // An empty prefix stores the same file again as "a.log", beside the "logs/a.log" from the
    // listing.
    if (auto r = co_await archive_add_file(*zip, d / "logs" / "a.log", ""); !r) co_return r.error().message;
    std::string text = "hello";
    std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(text.data()),
                                 reinterpret_cast<const std::byte*>(text.data()) + text.size());
    if (auto r = co_await archive_finish_entry(*zip, "system_info.txt", std::move(bytes)); !r) co_return r.error().message;
    if (auto r = zip->close(); !r) co_return r.error().message;
    co_return "ok";
  };
  // Comparing with "ok" makes a failure print the error message that the coroutine returned.
  EXPECT_EQ((*rt)->block_on(task(dir.path(), path)), "ok");
  (*rt)->shutdown();
  if (!have_unzip()) GTEST_SKIP() << "unzip is not installed";
  auto [rc, out] = run("unzip -l '" + path.string() + "'");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("logs/a.log"), std::string::npos);
  EXPECT_NE(out.find("system_info.txt"), std::string::npos);
  EXPECT_EQ(run("unzip -t '" + path.string() + "'").first, 0);
}

}  // namespace
}  // namespace ostrel::async_archive
