#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "ostrel/async/runtime.hpp"
#include "ostrel/diagnostics/diagnostics.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::diagnostics {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  out += "\nexit " + std::to_string(WEXITSTATUS(st));
  return out;
}

Result<> build(const fs::path& logs, const fs::path& out, std::vector<fs::path> attachments,
               std::optional<std::string> message) {
  auto rt = async::Runtime::create({.worker_threads = 2});
  EXPECT_TRUE(rt);
  auto r = (*rt)->block_on(build_diagnostics_archive(Result<fs::path>(logs), out, std::move(attachments),
                                                     std::move(message), "0.1.0"));
  (*rt)->shutdown();
  return r;
}

void sparse_file(const fs::path& p, uint64_t size) {
  std::ofstream(p).close();
  fs::resize_file(p, size);
}

TEST(DiagnosticsArchive, LogsAttachmentsMessageAndSystemInfo) {
  TempDir dir;
  fs::path logs = dir.path() / "logs";
  fs::create_directories(logs / "1700000000");
  std::ofstream(logs / "1700000000" / "42-0.log") << "{\"name\":\"main\",\"pid\":42}\n";
  std::ofstream(logs / "1700000000" / "lock");
  fs::path good = dir.path() / "notes.txt";
  std::ofstream(good) << "hello";
  fs::create_directories(dir.path() / "folder");
  fs::path out = dir.path() / "out.zip";
  log::Capture capture;
  auto r = build(logs, out, {dir.path() / "folder", dir.path() / "missing.txt", good}, std::string("it broke"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(capture.contains(log::Level::Info, "Creating diagnostics archive..."));
  EXPECT_TRUE(capture.contains(log::Level::Info, "Checking for crash reports..."));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to add attachment: " + (dir.path() / "folder").string() + " is not a file"));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to add attachment: " + (dir.path() / "missing.txt").string() + " is not a file"));
  std::string test = sh("unzip -t '" + out.string() + "' 2>&1");
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  std::string list = sh("unzip -Z1 '" + out.string() + "'");
  // The logs come first, in the order the system lists them.
  auto logs_end = list.find("attachments/");
  std::string logs_part = list.substr(0, logs_end);
  EXPECT_TRUE(logs_part == "logs/1700000000/42-0.log\nlogs/1700000000/lock\n" ||
              logs_part == "logs/1700000000/lock\nlogs/1700000000/42-0.log\n") << list;
  EXPECT_EQ(list.substr(logs_end), "attachments/notes.txt\nmessage.txt\nsystem_info.txt\n\nexit 0") << list;
  EXPECT_EQ(sh("unzip -p '" + out.string() + "' message.txt"), "it broke\nexit 0");
  std::string info = sh("unzip -p '" + out.string() + "' system_info.txt");
  EXPECT_TRUE(info.starts_with("Ostrel: 0.1.0, OS: Linux (")) << info;
  EXPECT_TRUE(info.ends_with(")\nexit 0")) << info;  // no line end of its own
}

TEST(DiagnosticsArchive, EmptyMessageAndNoMessage) {
  TempDir dir;
  fs::create_directories(dir.path() / "logs");
  ASSERT_TRUE(build(dir.path() / "logs", dir.path() / "a.zip", {}, std::string()));
  EXPECT_EQ(sh("unzip -Z1 '" + (dir.path() / "a.zip").string() + "'"), "message.txt\nsystem_info.txt\n\nexit 0");
  EXPECT_EQ(sh("unzip -p '" + (dir.path() / "a.zip").string() + "' message.txt"), "\nexit 0");
  ASSERT_TRUE(build(dir.path() / "logs", dir.path() / "b.zip", {}, std::nullopt));
  EXPECT_EQ(sh("unzip -Z1 '" + (dir.path() / "b.zip").string() + "'"), "system_info.txt\n\nexit 0");
}

TEST(DiagnosticsArchive, AttachmentSizeLimitIsInclusive) {
  TempDir dir;
  fs::create_directories(dir.path() / "logs");
  fs::path exact = dir.path() / "exact.bin", over = dir.path() / "over.bin";
  sparse_file(exact, kMaxAttachmentBytes);
  sparse_file(over, kMaxAttachmentBytes + 1);
  log::Capture capture;
  ASSERT_TRUE(build(dir.path() / "logs", dir.path() / "c.zip", {exact, over}, std::nullopt));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to add attachment: " + over.string() + " is larger than 200MB"));
  EXPECT_FALSE(capture.contains(log::Level::Error, exact.string()));
  EXPECT_EQ(sh("unzip -Z1 '" + (dir.path() / "c.zip").string() + "'"), "attachments/exact.bin\nsystem_info.txt\n\nexit 0");
}

TEST(DiagnosticsArchive, MissingLogsFolderFails) {
  TempDir dir;
  auto r = build(dir.path() / "nope", dir.path() / "d.zip", {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Path is not a directory: "), std::string::npos) << r.error().message;
}

TEST(SystemInfo, LineForm) {
  EXPECT_EQ(system_info_line("0.21.3", "Linux", "6.1.0-18-amd64", "x86_64"),
            "Ostrel: 0.21.3, OS: Linux (6.1.0-18-amd64 - x86_64)");
}

TEST(BuildInfo, PathDocumentIsPrettyJson) {
  EXPECT_EQ(build_info_document("/usr/bin:/bin"), "{\n  \"Path\": \"/usr/bin:/bin\"\n}\n");
  EXPECT_EQ(build_info_document("C:\\a;C:\\b"), "{\n  \"Path\": \"C:\\\\a;C:\\\\b\"\n}\n");
  EXPECT_EQ(build_info_document(nullptr), "{\n  \"Path\": \"\"\n}\n");
}

TEST(WebApi, BaseAddressFromTheEnvironment) {
  ::setenv("OSTREL_API_BASE_URL", "", 1);
  EXPECT_EQ(api_base_url("https://api.invalid"), "");
  ::setenv("OSTREL_API_BASE_URL", "http://127.0.0.1:9/v1", 1);
  EXPECT_EQ(api_base_url("https://api.invalid") + "/feedback/report", "http://127.0.0.1:9/v1/feedback/report");
  ::setenv("OSTREL_API_BASE_URL", "\xff", 1);
  EXPECT_EQ(api_base_url("https://api.invalid"), "https://api.invalid");
  ::unsetenv("OSTREL_API_BASE_URL");
  EXPECT_EQ(api_base_url("https://api.invalid"), "https://api.invalid");
  EXPECT_EQ(api_base_url(), "");
}

TEST(Feedback, RequestAndResponseForms) {
  EXPECT_EQ(feedback_request_json({std::nullopt, FeedbackType::Bug, 3, "ctx", "it \"broke\"", true}),
            R"({"email":null,"type":"bug","severity":3,"context":"ctx","description":"it \"broke\"","hasAttachment":true})");
  EXPECT_EQ(feedback_request_json({"a@b.c", FeedbackType::Idea, -1, "", "", false}),
            R"({"email":"a@b.c","type":"idea","severity":-1,"context":"","description":"","hasAttachment":false})");
  auto only_id = read_feedback_response(R"({"reportId":"r1"})");
  ASSERT_TRUE(only_id);
  EXPECT_EQ(only_id->report_id, "r1");
  EXPECT_FALSE(only_id->attachment_upload_url);
  auto both = read_feedback_response(R"({"attachmentUploadUrl":"https://u","reportId":"r2","x":1})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->attachment_upload_url, "https://u");
  EXPECT_FALSE(read_feedback_response(R"({"attachmentUploadUrl":"https://u"})"));
  EXPECT_FALSE(read_feedback_response("not json"));
  EXPECT_FALSE(read_feedback_response(R"({"reportId":5})"));
}

}  // namespace
}  // namespace ostrel::diagnostics
