/*
 * Checks the exact wording of each capture error, then that a removal yields text only when it
 * failed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "ostrel/media_errors/media_errors.hpp"

namespace ostrel::media {
namespace {

TEST(CaptureBackendError, DebugTextNamesTheVariantAndItsData) {
  using E = CaptureBackendError;
  // The codes cover a negative number, the largest 32-bit value and zero, which is still printed.
  // The last row shows that brackets and braces in the debug text pass through unescaped.
  const std::pair<E, const char*> rows[] = {
      {E{E::Disconnected{}}, "Disconnected"},
      {E{E::SCKTimeout{}}, "SCKTimeout"},
      {E{E::SCKStreamError{-3801}}, "SCKStreamError(-3801)"},
      {E{E::AVSessionRuntimeError{2147483647}}, "AVSessionRuntimeError(2147483647)"},
      {E{E::AVSessionInterrupted{0}}, "AVSessionInterrupted(0)"},
      {E{E::Other{R"(Io(Os { code: 2 }))"}}, R"(Other(Io(Os { code: 2 })))"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(debug_text(error), text);
}

TEST(ExportRemoveOutputError, OnlyAFailedRemovalIsAnError) {
  EXPECT_EQ(export_remove_output_error(std::error_code{}), std::nullopt);
  std::error_code failed;
  // This overload reports through `failed` and does not throw. A path that does not exist counts
  // as no error, so the assertion below stops the test on a system without /proc.
  std::filesystem::remove(std::filesystem::path("/proc/self/status"), failed);  // not removable
  ASSERT_TRUE(failed);
  EXPECT_EQ(export_remove_output_error(failed), "Failed to remove output file: " + failed.message());
  EXPECT_EQ(export_remove_output_error(std::make_error_code(std::errc::permission_denied)),
            "Failed to remove output file: Permission denied");
}

}  // namespace
}  // namespace ostrel::media
