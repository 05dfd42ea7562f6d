// Dialog values: the future always completes, builder steps, filter patterns, message-box flags
// and answers.
#include <gtest/gtest.h>

#include <thread>

#include "ostrel/dialog/dialog.hpp"

namespace od = ostrel::dialog;

namespace dialog_test {

TEST(DialogFuture, CompletesOnceAndAlwaysEvenWhenThePromiseIsDropped) {
  {
    auto [promise, future] = od::make_dialog_future<int>(-1);
    std::vector<int> seen;
    future.on_complete([&](const int& v) { seen.push_back(v); });
    std::thread t([p = std::move(promise)]() mutable { p.complete(5); });
    t.join();
    EXPECT_EQ(seen, (std::vector<int>{5}));
    future.on_complete([&](const int& v) { seen.push_back(v * 10); });  // already done: runs at once
    EXPECT_EQ(seen, (std::vector<int>{5, 50}));
  }
  // A dialog that dies without an answer completes with the fallback.
  std::optional<od::DialogFuture<std::optional<std::string>>> future;
  {
    auto [promise, f] = od::make_dialog_future<std::optional<std::string>>(std::nullopt);
    future.emplace(f);
    EXPECT_FALSE(future->ready());
  }
  ASSERT_TRUE(future->ready());
  auto result = future->wait_for(std::chrono::seconds(0));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST(DialogValues, FiltersDirectoriesFlagsAndAnswers) {
  auto d = od::FileDialog{}.add_filter("Video", {"mp4", "mov"}).add_filter("None", {}).set_directory("/tmp");
  EXPECT_EQ(od::filter_pattern(d.filters[0]), "*.mp4;*.mov");
  EXPECT_EQ(od::filter_pattern(d.filters[1]), "");
  EXPECT_EQ(od::default_extension(d.filters), std::optional<std::string>("mp4"));
  EXPECT_EQ(d.starting_directory, std::optional<std::filesystem::path>("/tmp"));
  d = std::move(d).set_directory("");
  EXPECT_FALSE(d.starting_directory);
  EXPECT_EQ(od::strip_verbatim_prefix("\\\\?\\C:\\x"), std::filesystem::path("C:\\x"));

  EXPECT_EQ(od::message_box_flags(od::MessageDialog{}
                                      .set_buttons(od::MessageBoxButtons::YesNo)
                                      .set_level(od::MessageBoxLevel::Warning)
                                      .set_modality(od::MessageBoxModality::System)),
            0x1034u);
  EXPECT_EQ(od::message_box_flags(od::MessageDialog{}), 0x40u);
  struct Row {
    int result;
    od::MessageBoxAnswer answer;
  };
  const std::vector<Row> rows = {{1, od::MessageBoxAnswer::Ok},     {6, od::MessageBoxAnswer::Yes},
                                 {7, od::MessageBoxAnswer::No},     {2, od::MessageBoxAnswer::Cancel},
                                 {3, od::MessageBoxAnswer::Cancel}, {4, od::MessageBoxAnswer::Cancel},
                                 {5, od::MessageBoxAnswer::Cancel}, {0, od::MessageBoxAnswer::Cancel},
                                 {99, od::MessageBoxAnswer::Cancel}};
  for (const auto& row : rows) EXPECT_EQ(od::message_box_answer(row.result), row.answer) << row.result;
}

}  // namespace dialog_test
