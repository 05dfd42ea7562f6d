/*
 * Builds the diagnostics archive and the small texts that go with it: the system line, the
 * build-information document, the API base address and the feedback JSON. The archive is a
 * coroutine that sends its blocking file work to `async::spawn_blocking` and writes its entries
 * one after another into one `ZipWriter`: logs, attachments, the message, then the system line. An
 * error ends it at once, except that an attachment which is not a file or is too large is logged
 * and left out.
 */
#include "ostrel/diagnostics/diagnostics.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async_archive/zip.hpp"
#include "ostrel/diagnostics/gen/json.hpp"
#include "ostrel/json/content.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/system_info/system_info.hpp"

namespace ostrel::diagnostics {
namespace fs = std::filesystem;
namespace zip = ostrel::async_archive;

std::string system_info_line(std::string_view version, std::string_view os, std::string_view os_version,
                             std::string_view arch) {
  return fmt::format("Ostrel: {}, OS: {} ({} - {})", version, os, os_version, arch);
}

std::string system_info_line(std::string_view version) {
  return system_info_line(version, system_info::os_name(), system_info::os_version(), system_info::os_arch());
}

namespace {

// Copies the text, so the result does not depend on the lifetime of `s`; this matters where it is
// made from a temporary, as with the system line.
std::vector<std::byte> bytes_of(std::string_view s) {
  auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

DiagnosticsError from_zip(const zip::Error& e) { return {e.message}; }

}  // namespace

asio::awaitable<Result<>> build_diagnostics_archive(Result<fs::path> logs_dir, fs::path output,
                                                    std::vector<fs::path> attachments,
                                                    std::optional<std::string> message, std::string version) {
  log::info(kTarget, "Creating diagnostics archive...");
  // Checked before the archive is created, so a missing logs folder leaves no output file behind.
  if (!logs_dir) co_return std::unexpected(logs_dir.error());
  // Jobs are named before they are awaited: g++ 12 mishandles temporaries in co_await.
  auto create_job = [output] { return zip::ZipWriter::create(output); };
  auto created = co_await async::spawn_blocking(std::move(create_job));
  // Two results are nested here: the outer one is that of running the job, the inner one that of
  // the zip call. The outer must be checked before the inner is read, and the same holds for the
  // other jobs below.
  if (!created) co_return std::unexpected(DiagnosticsError{"Failed to create the archive"});
  if (!*created) co_return std::unexpected(from_zip(created->error()));
  zip::ZipWriter writer = std::move(**created);

  auto list_job = [dir = *logs_dir] { return zip::archive_add_directory(dir, "logs"); };
  auto listing = co_await async::spawn_blocking(std::move(list_job));
  if (!listing) co_return std::unexpected(DiagnosticsError{"Failed to list the logs folder"});
  if (!*listing) co_return std::unexpected(from_zip(listing->error()));
  // Each pair holds the file to read and its name in the archive. A log file that cannot be copied
  // ends the whole build.
  for (auto& [path, name] : **listing) {
    auto r = co_await zip::archive_copy_file(writer, fs::path(path), std::string(name));
    if (!r) co_return std::unexpected(from_zip(r.error()));
  }

  for (const auto& path : attachments) {
    struct Info {
      bool regular = false;
      std::error_code size_error;
      uint64_t size = 0;
    };
    auto info_job = [path] {
      Info i;
      std::error_code ec;
      // `ec` keeps this from throwing and is not looked at: a path that does not exist or cannot
      // be examined counts as not regular and is skipped.
      i.regular = fs::is_regular_file(path, ec);
      // Asked only of regular files, so `size_error` stays clear for anything else. Unlike a path
      // that is no file, a failed size query ends the build.
      if (i.regular) i.size = fs::file_size(path, i.size_error);
      return i;
    };
    auto info = co_await async::spawn_blocking(std::move(info_job));
    if (!info) co_return std::unexpected(DiagnosticsError{"Failed to inspect an attachment"});
    if (!info->regular) {
      log::error(kTarget, "Failed to add attachment: {} is not a file", path.string());
      continue;
    }
    if (info->size_error) co_return std::unexpected(DiagnosticsError{info->size_error.message()});
    // A file of exactly 209,715,200 bytes (200 * 1024 * 1024) is still added; one byte more and it
    // is skipped.
    if (info->size > kMaxAttachmentBytes) {
      log::error(kTarget, "Failed to add attachment: {} is larger than 200MB", path.string());
      continue;
    }
    auto r = co_await zip::archive_add_file(writer, fs::path(path), std::string("attachments"));
    if (!r) co_return std::unexpected(from_zip(r.error()));
  }

  log::info(kTarget, "Checking for crash reports...");  // none are kept on this platform

  // Presence decides, not length: an empty message still gets its entry, while nullopt writes
  // none.
  if (message) {
    auto message_bytes = bytes_of(*message);
    auto r = co_await zip::archive_finish_entry(writer, std::string("message.txt"), std::move(message_bytes));
    if (!r) co_return std::unexpected(from_zip(r.error()));
  }
  auto info_bytes = bytes_of(system_info_line(version));
  auto r = co_await zip::archive_finish_entry(writer, std::string("system_info.txt"), std::move(info_bytes));
  if (!r) co_return std::unexpected(from_zip(r.error()));
  // Closing comes after the last entry and runs as a blocking job like the creation; its failure
  // is the caller's error too, although every entry was written.
  auto close_job = [writer]() mutable { return writer.close(); };
  auto closed = co_await async::spawn_blocking(std::move(close_job));
  if (!closed) co_return std::unexpected(DiagnosticsError{"Failed to finish the archive"});
  if (!*closed) co_return std::unexpected(from_zip(closed->error()));
  co_return Result<>{};
}

// A null pointer, which getenv gives for an unset variable, becomes an empty string. For
// "/usr/bin" the document has the single member "Path" with that value, and the line end is added
// after printing.
std::string build_info_document(const char* path_value) {
  json::Object o;
  o.insert("Path", std::string(path_value ? path_value : ""));
  std::string text = json::print_pretty(o);
  text.push_back('\n');
  return text;
}

std::string api_base_url(std::string_view default_base) {
  const char* v = std::getenv("OSTREL_API_BASE_URL");
  // A value that is not valid UTF-8 is passed over without an error, and the default is used.
  if (v != nullptr && json::is_valid_utf8(v)) return v;
  return std::string(default_base);
}

// Without an email, a Bug of severity 2 begins {"email":null,"type":"bug","severity":2 and the
// remaining members follow.
std::string feedback_request_json(const FeedbackReportRequest& r) {
  // Members in the form's own order (not sorted), so written by hand.
  auto str = [](std::string_view s) { return json::print(json::Value(s)); };
  std::string out = "{\"email\":";
  out += r.email ? str(*r.email) : "null";
  out += ",\"type\":";
  // Anything other than Bug is written as "idea", so a new FeedbackType needs a case here.
  out += r.type == FeedbackType::Bug ? "\"bug\"" : "\"idea\"";
  out += ",\"severity\":" + std::to_string(r.severity);
  out += ",\"context\":" + str(r.context);
  out += ",\"description\":" + str(r.description);
  out += ",\"hasAttachment\":";
  out += r.has_attachment ? "true" : "false";
  out += "}";
  return out;
}

Result<FeedbackReportResponse> read_feedback_response(std::string_view text) {
  auto read = json::from_text<FeedbackReportResponse>(text);
  if (!read) return std::unexpected(DiagnosticsError{read.error().text()});
  return std::move(*read);
}

}  // namespace ostrel::diagnostics
