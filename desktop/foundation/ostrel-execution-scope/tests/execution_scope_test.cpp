/*
 * Checks how raw environment text becomes a scope, that the process keeps its first answer, and
 * what is derived from each scope. Parsing is tested through scope_from_environment_value, which
 * caches nothing and so can be called with many values. The cached execution_scope() is called in
 * one test only, because its first call fixes the answer for the whole process.
 */
#include "ostrel/execution_scope/execution_scope.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ostrel::scope {
namespace {

TEST(ExecutionScope, EnvironmentValuesChooseTheScope) {
  EXPECT_EQ(scope_from_environment_value(nullptr), ExecutionScope::Prod);
  EXPECT_EQ(scope_from_environment_value("prod"), ExecutionScope::Prod);
  EXPECT_EQ(scope_from_environment_value("dev"), ExecutionScope::Dev);
  EXPECT_EQ(scope_from_environment_value("sidekick"), ExecutionScope::Sidekick);
  // Not valid UTF-8: discarded, no error.
  EXPECT_EQ(scope_from_environment_value("\xff\xfe"), ExecutionScope::Prod);
}

TEST(ExecutionScope, AnyOtherValueIsFatalWithTheValueAsRead) {
  // Matching is exact: case and surrounding spaces are not forgiven.
  for (const char* bad : {"Dev", "PROD", " prod", "prod ", ""}) {
    // The values hold no regular-expression characters, so they match themselves.
    std::string expected = std::string("fatal: Invalid execution scope: ") + bad + "\n";
    // The death test runs the call in a child process, so the fatal exit does not end the test
    // run.
    EXPECT_DEATH(scope_from_environment_value(bad), expected) << bad;
  }
}

TEST(ExecutionScope, ComputedOnceAndNeverChanged) {
  ::setenv("OSTREL_EXECUTION_SCOPE", "sidekick", 1);
  // This has to be the first call in the process, or the variable set above would come too late.
  EXPECT_EQ(execution_scope(), ExecutionScope::Sidekick);
  ::setenv("OSTREL_EXECUTION_SCOPE", "dev", 1);
  EXPECT_EQ(execution_scope(), ExecutionScope::Sidekick);
}

TEST(ExecutionScope, DerivedNamesPerScope) {
  struct Row {
    ExecutionScope scope;
    const char* pipe;
    const char* lock;
    const char* scheme;
    log::Level level;
    bool crash;
    bool analytics;
    const char* pool;
    bool legacy;
  };
  const Row rows[] = {
      {ExecutionScope::Prod, "prod-ostrel_main.sock", "ostrel-single-instance-prod", "ostrel",
       log::Level::Info, true, false, "capture-prod", false},
      {ExecutionScope::Dev, "dev-ostrel_main.sock", "ostrel-single-instance-dev", "ostrel-dev",
       log::Level::Debug, false, true, "capture-dev", false},
      {ExecutionScope::Sidekick, "sidekick-ostrel_main.sock", "ostrel-single-instance-sidekick",
       "ostrel", log::Level::Info, true, true, "capture-sidekick", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(main_pipe_name(r.scope), r.pipe);
    EXPECT_EQ(single_instance_lock_name(r.scope), r.lock);
    EXPECT_EQ(url_scheme(r.scope), r.scheme);
    EXPECT_EQ(default_log_level(r.scope), r.level);
    EXPECT_EQ(crash_reporting_enabled(r.scope), r.crash);
    EXPECT_EQ(analytics_flag(r.scope), r.analytics);
    EXPECT_EQ(shared_pool_scope("capture", r.scope), r.pool);
    EXPECT_EQ(legacy_capture_flag(r.scope), r.legacy);
    // The modern flag has no column of its own, since it must be the opposite of the legacy one.
    EXPECT_EQ(modern_capture_flag(r.scope), !r.legacy);
  }
  EXPECT_EQ(cache_folder_name("1.2.3", ExecutionScope::Dev), "1.2.3___dev");
}

}  // namespace
}  // namespace ostrel::scope
