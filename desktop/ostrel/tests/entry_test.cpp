/*
 * Checks how the words of a command line become a role and its arguments. Each line goes through
 * parse_entry_arguments, which answers with a parsed role, the text for standard output and error,
 * and an exit status. A line that gives no role as it stands is tried again as a `main` line, and
 * the injected line printed first is how the tests tell the second attempt from the first. Main
 * lines then pass through main_process_args, which splits project paths from deep links and checks
 * the ui target.
 */
#include <gtest/gtest.h>

#include "entry.hpp"
#include "process/main/args.hpp"

namespace ostrel::app {
namespace {

// Puts a program path in front, as in a real argv, so the rows list only what a user types after
// it.
EntryParse parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/ostrel/bin/ostrel");
  return parse_entry_arguments(words);
}

MainProcessArgs main_args(const EntryParse& p) {
  EXPECT_TRUE(p.cli && std::holds_alternative<MainCli>(*p.cli));
  auto args = main_process_args(std::get<MainCli>(*p.cli));
  EXPECT_TRUE(args.has_value());
  // A refused ui target has already failed the test above; the default value lets the remaining
  // checks of the row run instead of reading an expected that holds an error.
  return args.value_or(MainProcessArgs{});
}

const std::string kInjected(kInjectingMainLine);

// The words of a command line, the role they give, what is printed first, the exit status when
// no role runs.
TEST(Entry, ChoosesTheMainRoleOnTheSecondAttempt) {
  struct Row {
    std::vector<std::string> words;
    MainProcessArgs expected;
    bool injected;
  };
  MainProcessArgs plain;
  MainProcessArgs project;
  project.project_path = "/home/me/Videos/My project";
  MainProcessArgs link;
  link.deep_link = "ostrel://project/open?id=1";
  MainProcessArgs dev_link;
  dev_link.deep_link = "ostrel-dev://x";
  MainProcessArgs capital;
  capital.project_path = "OSTREL://x";
  MainProcessArgs one_slash;
  one_slash.project_path = "ostrel:/x";
  MainProcessArgs dev;
  dev.ui_target = MainUITarget::Dev;
  MainProcessArgs full = project;
  full.ui_target = MainUITarget::Dev;
  full.recorder = true;
  full.template_ = "tutorial";
  full.tool = "edit";
  full.preview_first_take = true;
  full.create_if_not_exist = true;
  const Row rows[] = {
      {{}, plain, true},
      {{"/home/me/Videos/My project"}, project, true},
      {{"ostrel://project/open?id=1"}, link, true},
      {{"ostrel-dev://x"}, dev_link, true},
      {{"OSTREL://x"}, capital, true},
      {{"ostrel:/x"}, one_slash, true},
      {{"--ui", "dev"}, dev, true},
      {{"main"}, plain, false},
      {{"main", "--ui=dev", "--recorder", "/home/me/Videos/My project", "--template", "tutorial", "--tool", "edit",
        "--preview-first-take", "--create-if-not-exist"},
       full, false},
      {{"main", "--recorder", "-u", "dev", "--template=tutorial", "--tool=edit", "--preview-first-take",
        "--create-if-not-exist", "/home/me/Videos/My project"},
       full, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.words));
    auto p = parse(row.words);
    // The whole output is compared, so a line that starts with `main` must print nothing at all.
    EXPECT_EQ(p.out, row.injected ? kInjected : "");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(main_args(p), row.expected);
  }
}

TEST(Entry, RefusedLinesEndWithTheParsersReport) {
  struct Row {
    std::vector<std::string> words;
    int status;
    std::string_view out_contains;
    std::string_view err_contains;
  };
  // 2147483648 is one more than the largest int32_t, 2147483647, so it is refused rather than
  // wrapped to a negative region.
  const Row rows[] = {
      // The help of `main`, after the injected line, with status 0.
      {{"--help"}, 0, "--preview-first-take", ""},
      // `main` has no --service.
      {{"service", "--service", "capture"}, 2, "", "--service"},
      // `target` takes one value.
      {{"main", "a", "b"}, 2, "", "b"},
      {{"dump-build-info", "x"}, 2, "", "x"},
      {{"screen-overlay", "--target", "screen", "--target-id", "1", "--region-x", "2147483648"}, 2, "", "2147483648"},
      {{"screen-overlay", "--target", "screen", "--target-id", "1", "--region-y", "abc"}, 2, "", "abc"},
      {{"screen-overlay", "--target", "screen"}, 2, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.words));
    auto p = parse(row.words);
    EXPECT_FALSE(p.cli.has_value());
    EXPECT_EQ(p.status, row.status);
    // Rows that name a role also start with the injected line: their first attempt failed too, and
    // the report comes after the second.
    EXPECT_TRUE(p.out.starts_with(kInjected)) << p.out;
    // An empty expected text is found at position 0, so such a row checks nothing here; for errors
    // the emptiness check below still applies.
    EXPECT_NE(p.out.find(row.out_contains), std::string::npos) << p.out;
    EXPECT_NE(p.err.find(row.err_contains), std::string::npos) << p.err;
    if (row.status != 0) {
      EXPECT_FALSE(p.err.empty());
    }
  }
}

TEST(Entry, OtherRolesParseOnTheFirstAttempt) {
  auto service = parse({"service", "--service", "capture", "--ipc", "N:::prod-ostrel_main.sock:::3", "--enable-gpu"});
  EXPECT_EQ(service.out, "");
  ASSERT_TRUE(service.cli);
  EXPECT_EQ(std::get<ServiceCli>(*service.cli), (ServiceCli{"capture", "N:::prod-ostrel_main.sock:::3", true}));
  auto no_gpu = parse({"service", "--service", "capture", "--ipc", "x"});
  EXPECT_FALSE(std::get<ServiceCli>(*no_gpu.cli).enable_gpu);

  // The short and long spellings must give the same arguments.
  for (auto words : {std::vector<std::string>{"log", "-l", "-s", "123"},
                     std::vector<std::string>{"log", "--list", "--session", "123"}}) {
    auto log = parse(words);
    ASSERT_TRUE(log.cli);
    const auto& args = std::get<LogArgs>(*log.cli);
    EXPECT_TRUE(args.list);
    EXPECT_EQ(args.session, "123");
  }

  // A negative value is accepted both joined with "=" and as a separate word, where its leading
  // minus must not be read as an option. The height is the smallest int32_t, the lower end of the
  // range.
  auto overlay = parse({"screen-overlay", "--target", "window", "--target-id", "158010", "--region-x=-120",
                        "--region-height", "-2147483648"});
  ASSERT_TRUE(overlay.cli);
  const auto& o = std::get<ScreenOverlayCli>(*overlay.cli);
  EXPECT_EQ(o.target, "window");
  EXPECT_EQ(o.target_id, "158010");
  EXPECT_EQ(o.region_x, -120);
  // Region options that are not given stay empty, which keeps them apart from a given 0.
  EXPECT_EQ(o.region_y, std::nullopt);
  EXPECT_EQ(o.region_width, std::nullopt);
  EXPECT_EQ(o.region_height, std::numeric_limits<int32_t>::min());

  auto picker = parse({"screen-picker", "--mode", "region"});
  EXPECT_EQ(std::get<ScreenPickerCli>(*picker.cli).mode, "region");
  EXPECT_TRUE(std::holds_alternative<DumpBuildInfoCli>(*parse({"dump-build-info"}).cli));
}

TEST(Entry, TheUiTargetIsCheckedExactly) {
  for (std::string ui : {"Dev", "DEV", "bundled ", ""}) {
    MainCli cli;
    // The field is set directly, so the check in main_process_args is tested without the parser in
    // front of it. Case, a trailing space and an empty value each make the target invalid.
    cli.ui = ui;
    auto args = main_process_args(cli);
    ASSERT_FALSE(args.has_value()) << ui;
    EXPECT_EQ(args.error(), "Invalid ui target");
  }
  MainCli bundled;
  bundled.ui = "bundled";
  EXPECT_EQ(main_process_args(bundled)->ui_target, MainUITarget::Bundled);
}

}  // namespace
}  // namespace ostrel::app
