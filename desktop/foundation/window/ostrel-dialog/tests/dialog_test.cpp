// Dialog values: the future always completes, builder steps, filter patterns, message-box flags
// and answers.
#include <gtest/gtest.h>

#include <thread>

#include "ostrel/dialog/dialog.hpp"

namespace od = ostrel::dialog;

namespace dialog_test {

// Checks the dialog values without opening a window. The first test covers the promise and future
// pair: completion from another thread, a late callback, and the fallback when a promise is
// dropped. The others run descriptions through the builder steps and helper functions, mostly as
// tables of inputs and expected results, up to the setup that each kind of file chooser receives.
TEST(DialogFuture, CompletesOnceAndAlwaysEvenWhenThePromiseIsDropped) {
  {
    // The fallback is -1, so a wrong early completion would show up in the list of seen values.
    auto [promise, future] = od::make_dialog_future<int>(-1);
    std::vector<int> seen;
    future.on_complete([&](const int& v) { seen.push_back(v); });
    std::thread t([p = std::move(promise)]() mutable { p.complete(5); });
    // Joining before the check makes the other thread's write to `seen` visible here and free of a
    // race.
    t.join();
    EXPECT_EQ(seen, (std::vector<int>{5}));
    future.on_complete([&](const int& v) { seen.push_back(v * 10); });  // already done: runs at once
    EXPECT_EQ(seen, (std::vector<int>{5, 50}));
  }
  // A dialog that dies without an answer completes with the fallback.
  std::optional<od::DialogFuture<std::optional<std::string>>> future;
  {
    auto [promise, f] = od::make_dialog_future<std::optional<std::string>>(std::nullopt);
    // The copy outlives the inner scope, while the promise dies at its end without an answer.
    future.emplace(f);
    EXPECT_FALSE(future->ready());
  }
  ASSERT_TRUE(future->ready());
  // A zero wait is enough because the future is ready. The outer optional says that an answer
  // arrived; the inner one is the answer itself, here the empty fallback.
  auto result = future->wait_for(std::chrono::seconds(0));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST(DialogValues, FiltersDirectoriesFlagsAndAnswers) {
  // The second filter has no extensions on purpose, to pin down that its pattern is empty.
  auto d = od::FileDialog{}.add_filter("Video", {"mp4", "mov"}).add_filter("None", {}).set_directory("/tmp");
  EXPECT_EQ(od::filter_pattern(d.filters[0]), "*.mp4;*.mov");
  EXPECT_EQ(od::filter_pattern(d.filters[1]), "");
  EXPECT_EQ(od::default_extension(d.filters), std::optional<std::string>("mp4"));
  EXPECT_EQ(d.starting_directory, std::optional<std::filesystem::path>("/tmp"));
  // Setting an empty path must undo the "/tmp" given before, not store an empty directory.
  d = std::move(d).set_directory("");
  EXPECT_FALSE(d.starting_directory);
  // The literal doubles each backslash, so the prefix removed is four characters long.
  EXPECT_EQ(od::strip_verbatim_prefix("\\\\?\\C:\\x"), std::filesystem::path("C:\\x"));

  // Each part adds its own bits: 0x30 for Warning, 0x4 for YesNo and 0x1000 for System make
  // 0x1034.
  EXPECT_EQ(od::message_box_flags(od::MessageDialog{}
                                      .set_buttons(od::MessageBoxButtons::YesNo)
                                      .set_level(od::MessageBoxLevel::Warning)
                                      .set_modality(od::MessageBoxModality::System)),
            0x1034u);
  // A default description yields the Info level alone, as its buttons and modality add nothing.
  EXPECT_EQ(od::message_box_flags(od::MessageDialog{}), 0x40u);
  struct Row {
    int result;
    od::MessageBoxAnswer answer;
  };
  // Besides the three results with their own answer, the rows cover 0, the values from 2 to 5 and
  // a far-off 99, which must all read as Cancel.
  const std::vector<Row> rows = {{1, od::MessageBoxAnswer::Ok},     {6, od::MessageBoxAnswer::Yes},
                                 {7, od::MessageBoxAnswer::No},     {2, od::MessageBoxAnswer::Cancel},
                                 {3, od::MessageBoxAnswer::Cancel}, {4, od::MessageBoxAnswer::Cancel},
                                 {5, od::MessageBoxAnswer::Cancel}, {0, od::MessageBoxAnswer::Cancel},
                                 {99, od::MessageBoxAnswer::Cancel}};
  for (const auto& row : rows) EXPECT_EQ(od::message_box_answer(row.result), row.answer) << row.result;
}

}  // namespace dialog_test

namespace dialog_test {

// What each pick operation asks of the chooser: the folder picker drops filters and the file
// name, only the several-files dialog selects more than one, the save dialog confirms an
// overwrite and names its file with the first filter's first extension.
TEST(FileChooserSetup, EachKindTakesWhatItUses) {
  // One description feeds all four kinds, so differences in the results come from the kind alone.
  // The prefix before the folder checks that it is stripped for each kind, and the upper-case MOV
  // that the case of an extension does not matter.
  const auto d = od::FileDialog{}
                     .add_filter("Video", {"mp4", "MOV"})
                     .add_filter("Audio", {"wav"})
                     .set_directory("\\\\?\\/home/u/clips")
                     .set_file_name("clip")
                     .set_title("Export");
  // Letters become pairs and digits stay: mp4 turns into *.[mM][pP]4, and MOV gives the same
  // pattern as mov would.
  const std::vector<od::FileChooserFilter> filters = {{"Video", {"*.[mM][pP]4", "*.[mM][oO][vV]"}},
                                                      {"Audio", {"*.[wW][aA][vV]"}}};
  struct Row {
    od::FileDialogKind kind;
    std::vector<od::FileChooserFilter> filters;
    std::optional<std::string> file_name;
    std::optional<std::string> default_extension;
    bool multiple;
    bool overwrite;
  };
  // Only the save row turns "clip" into "clip.mp4"; the open rows keep the name as given and carry
  // no default extension.
  const std::vector<Row> rows = {
      {od::FileDialogKind::PickFile, filters, "clip", std::nullopt, false, false},
      {od::FileDialogKind::PickFiles, filters, "clip", std::nullopt, true, false},
      {od::FileDialogKind::PickFolder, {}, std::nullopt, std::nullopt, false, false},
      {od::FileDialogKind::SaveFile, filters, "clip.mp4", "mp4", false, true},
  };
  for (const auto& row : rows) {
    const auto s = od::file_chooser_setup(row.kind, d);
    EXPECT_EQ(s.filters, row.filters) << int(row.kind);
    EXPECT_EQ(s.file_name, row.file_name) << int(row.kind);
    EXPECT_EQ(s.default_extension, row.default_extension) << int(row.kind);
    EXPECT_EQ(s.select_multiple, row.multiple) << int(row.kind);
    EXPECT_EQ(s.confirm_overwrite, row.overwrite) << int(row.kind);
    EXPECT_EQ(s.folder, std::optional<std::filesystem::path>("/home/u/clips")) << int(row.kind);
    EXPECT_EQ(s.title, std::optional<std::string>("Export")) << int(row.kind);
  }
  // A filter without extensions matches nothing rather than everything; glob characters in an
  // extension are literal.
  EXPECT_TRUE(od::file_chooser_setup(od::FileDialogKind::PickFile, od::FileDialog{}.add_filter("None", {}))
                  .filters.front()
                  .patterns.empty());
  // The star must match only itself, so it is bracketed, while the letter gets both cases and the
  // digit passes through.
  EXPECT_EQ(od::extension_glob("t*2"), "*.[tT][*]2");

  struct Ext {
    std::string chosen;
    std::optional<std::string> extension;
    std::string saved;
  };
  // The rows cover a name without extension, one that keeps its own, no default to add, and a dot
  // that sits in the folder name only and must not count as an extension.
  const std::vector<Ext> exts = {{"/a/take", "mp4", "/a/take.mp4"},
                                 {"/a/take.mov", "mp4", "/a/take.mov"},
                                 {"/a/take", std::nullopt, "/a/take"},
                                 {"/a/v1.2/take", "mp4", "/a/v1.2/take.mp4"}};
  for (const auto& e : exts) EXPECT_EQ(od::with_default_extension(e.chosen, e.extension), e.saved) << e.chosen;
}

}  // namespace dialog_test
