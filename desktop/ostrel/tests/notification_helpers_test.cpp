// The notification helpers: the commands they put on the command queue (in their JSON form), the
// creation time, what the store makes of them, and a command queue that has closed.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <functional>
#include <regex>

#include "ostrel/async/testing.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/commands_json.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/helpers/notification.hpp"

namespace ostrel::app::runtime::helpers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2023-11-14 22:13:20.25 UTC.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000) + 250ms);

// Each test has its own queue and plays the command actor itself: a helper puts commands in, and
// drain takes them out.
class NotificationHelpers : public async::testing::IoTest {
 protected:
  // Runs one helper call and returns its result; the commands it sent stay in `sent`.
  template <class T>
  T call(std::function<asio::awaitable<T>(const CommandSender&)> helper) {
    // T cannot be deduced from a bare lambda, so callers wrap theirs in a std::function type such
    // as Call or Create. The helper runs to its end inside this call, so lambdas may capture the
    // caller's locals by reference.
    return async::testing::run_to_end(io, helper(queue.sender));
  }
  // Leaves the queue empty, so each check counts only the commands sent since the last drain.
  std::vector<store::GenericCommand> drain() {
    std::vector<store::GenericCommand> out;
    while (auto command = queue.receiver.try_recv()) out.push_back(std::move(*command));
    return out;
  }
  static std::string text(const store::GenericCommand& command) { return json::to_text(command); }

  // Nothing reads the queue while a helper runs, so it needs room for what is sent between two
  // drains; that is at most two commands here.
  async::Channel<store::GenericCommand> queue{8};
};

// An action with a whole command nested in it. Its delete field stays unset, which is why the
// expected JSON has "delete":null beside the two flags set to true.
store::NotificationAction open_action() {
  store::NotificationAction action;
  action.label = "Open in Explorer";
  action.command = store::Box<store::GenericCommand>(command_of(store::CommandKind(store::cmd::RequestUpdate{})));
  action.close = true;
  action.primary = true;
  return action;
}

// The expected texts are complete, so the order of the keys and the nulls of unset fields count as
// much as the values.
TEST_F(NotificationHelpers, EachHelperSendsOneCommandAddressedToTheNotification) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The raw strings are split around the id to give
  // "scope":{"kind":"Notification","notification_id":"..."} with the id in place. The text is the
  // same for updates and the delete, because the scope and not the command's kind says which
  // notification is meant.
  const std::string scope = R"("scope":{"kind":"Notification","notification_id":")" + id + R"("})";
  const std::string tail = R"(,"transaction":null,"interaction":null,"source_window":null})";
  using Call = std::function<asio::awaitable<std::expected<void, ContextError>>(const CommandSender&)>;
  struct Row {
    const char* label;
    Call call;
    std::string json;
  };
  // In an update an unset field means "leave as it is", so removing the description or the
  // progress needs a flag of its own. This one sets both flags while description and progress
  // themselves stay null.
  store::NotificationUpdate finished;
  finished.kind = store::NotificationKind::Success;
  finished.title = "Video exported";
  finished.clear_description = true;
  finished.clear_progress = true;
  finished.closeable = true;
  finished.actions = std::vector<store::NotificationAction>{open_action()};
  store::NotificationUpdate progress;
  progress.progress = 0.5;
  // The lambdas hold id, progress and finished by reference, so these have to be declared before
  // the rows and outlive them.
  const Row rows[] = {
      {"update that sets nothing",
       [&](const CommandSender& s) { return notification_update(s, id, store::NotificationUpdate{}); },
       R"({"kind":{"kind":"notification.update","update":{"title":null,"description":null,)"
       R"("clear_description":null,"kind":null,"progress":null,"clear_progress":null,"foreground":null,)"
       R"("closeable":null,"closed":null,"actions":null}},)" + scope + tail},
      {"update of the progress", [&](const CommandSender& s) { return notification_update(s, id, progress); },
       R"({"kind":{"kind":"notification.update","update":{"title":null,"description":null,)"
       R"("clear_description":null,"kind":null,"progress":0.5,"clear_progress":null,"foreground":null,)"
       R"("closeable":null,"closed":null,"actions":null}},)" + scope + tail},
      {"update to a success", [&](const CommandSender& s) { return notification_update(s, id, finished); },
       R"({"kind":{"kind":"notification.update","update":{"title":"Video exported","description":null,)"
       R"("clear_description":true,"kind":{"kind":"Success"},"progress":null,"clear_progress":true,"foreground":null,)"
       R"("closeable":true,"closed":null,"actions":[{"label":"Open in Explorer","command":{"kind":)"
       R"({"kind":"request.update"},"scope":null,"transaction":null,"interaction":null,"source_window":null},)"
       R"("close":true,"delete":null,"primary":true}]}},)" + scope + tail},
      {"delete", [&](const CommandSender& s) { return notification_delete(s, id); },
       R"({"kind":{"kind":"notification.delete"},)" + scope + tail},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto sent = call(row.call);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    auto commands = drain();
    // Exactly one command for each call; an extra one would be caught here and could not slip into
    // the next row.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(text(commands[0]), row.json);
  }
}

// The id is made by the helper and differs from call to call, so the expected JSON is put together
// around the id that was returned, while the creation time is fixed through kNow.
TEST_F(NotificationHelpers, CreateSendsTheCompleteNotificationUnderANewId) {
  using Create = std::function<asio::awaitable<std::expected<std::string, ContextError>>(const CommandSender&)>;
  NewNotification bare;
  bare.title = "Importing media...";
  // Set to nullopt here and on the next line so that both fields appear as null in the JSON. The
  // kind is left alone and is expected as Info.
  bare.foreground = std::nullopt;
  bare.closeable = std::nullopt;
  // A progress of 0.0 is a value and not an absence: it has to come out as 0.0, where the bare
  // notification has null.
  NewNotification full{"Exporting video...", "Rendering", store::NotificationKind::Warning, 0.0, true, false,
                       {open_action()}};
  struct Row {
    const char* label;
    NewNotification fields;
    std::string notification;  // the JSON of the notification after its id and creation time
  };
  // Neither row sets closed, as the fields have no such member; the helper is expected to add
  // "closed":false by itself.
  const Row rows[] = {
      {"no description, progress nor actions", bare,
       R"("title":"Importing media...","description":null,"kind":{"kind":"Info"},"progress":null,"foreground":null,)"
       R"("closeable":null,"closed":false,"actions":[])"},
      {"every field", full,
       R"("title":"Exporting video...","description":"Rendering","kind":{"kind":"Warning"},"progress":0.0,)"
       R"("foreground":true,"closeable":false,"closed":false,"actions":[{"label":"Open in Explorer","command":)"
       R"({"kind":{"kind":"request.update"},"scope":null,"transaction":null,"interaction":null,)"
       R"("source_window":null},"close":true,"delete":null,"primary":true}])"},
  };
  // The third group has to start with 4, the version, and the fourth with 8, 9, a or b, the
  // variant of a random UUID.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    NewNotification fields = row.fields;
    auto id = call(Create([&](const CommandSender& s) { return notification_create_at(s, fields, kNow); }));
    ASSERT_TRUE(id.has_value()) << id.error().text();
    // Checked before the id goes into the expected text, which would match whatever id the helper
    // returned.
    EXPECT_TRUE(std::regex_match(*id, uuid_v4)) << *id;
    auto commands = drain();
    ASSERT_EQ(commands.size(), 1u);
    // The returned id has to appear twice, in the notification and in the scope. The time
    // 1700000000.25 is kNow, 1,700,000,000 seconds and 250 milliseconds.
    EXPECT_EQ(text(commands[0]), R"({"kind":{"kind":"notification.create","notification":{"id":")" + *id +
                                     R"(","created_at":1700000000.25,)" + row.notification +
                                     R"(}},"scope":{"kind":"Notification","notification_id":")" + *id +
                                     R"("},"transaction":null,"interaction":null,"source_window":null})");
  }

  // Two creates in the same instant are two notifications.
  auto first = call(Create([&](const CommandSender& s) { return notification_create_at(s, bare, kNow); }));
  // Same fields and same time as the first, so the ids can differ only if they do not depend on
  // these alone.
  auto second = call(Create([&](const CommandSender& s) { return notification_create_at(s, bare, kNow); }));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(drain().size(), 2u);

  // The helper that reads the clock itself.
  const auto before = notification_created_at(Clock::now()).value();
  // The time cannot be fixed here, so it is enclosed: one reading is taken before the call and one
  // after it, and the creation time has to lie between them. Equal values pass, since the clock
  // may not have moved on.
  auto now = call(Create([&](const CommandSender& s) { return notification_create(s, bare); }));
  ASSERT_TRUE(now.has_value());
  auto commands = drain();
  ASSERT_EQ(commands.size(), 1u);
  const auto* create = commands[0].kind.get_if<store::cmd::NotificationCreate>();
  ASSERT_NE(create, nullptr);
  const auto& created = create->notification;
  EXPECT_GE(created.created_at, before);
  EXPECT_LE(created.created_at, notification_created_at(Clock::now()).value());
}

// Rows without a created_at are times before the epoch and expect an error. Zero itself is still
// valid and gives 0.0.
TEST_F(NotificationHelpers, TheCreationTimeIsSecondsAndNanosecondsSinceTheEpoch) {
  struct Row {
    Clock::duration since_epoch;
    std::optional<double> created_at;
  };
  // A double near 1.7 billion has steps of about 0.00000024, so the extra nanosecond in the fourth
  // row is lost in rounding. The literal rounds in the same way, to 1700000000.0.
  const Row rows[] = {
      {Clock::duration::zero(), 0.0},
      {std::chrono::duration_cast<Clock::duration>(1500ms), 1.5},
      {std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1'700'000'000) + 250ms), 1700000000.25},
      {std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1'700'000'000) + 1ns), 1700000000.000000001},
      {std::chrono::duration_cast<Clock::duration>(-1ns), std::nullopt},
      {std::chrono::duration_cast<Clock::duration>(-std::chrono::seconds(86400)), std::nullopt},
  };
  for (const auto& row : rows) {
    // The rows have no label, so a failure is identified by its offset from the epoch in
    // nanoseconds.
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::nanoseconds>(row.since_epoch).count());
    auto got = notification_created_at(Clock::time_point(row.since_epoch));
    if (!row.created_at) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "system clock is before the Unix epoch");
      // Nothing is sent for a clock that cannot be used.
      NewNotification fields{"t", {}, store::NotificationKind::Info, {}, {}, {}, {}};
      // The same time goes through the create helper, which has to pass the error on before it
      // sends anything.
      auto created = async::testing::run_to_end(
          io, notification_create_at(queue.sender, fields, Clock::time_point(row.since_epoch)));
      EXPECT_FALSE(created.has_value());
      EXPECT_TRUE(drain().empty());
      // There is no value to compare for these rows.
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // Exact comparison works because .5 and .25 have exact binary forms and the nanosecond row
    // rounds alike on both sides.
    EXPECT_EQ(*got, *row.created_at);
  }
}

TEST_F(NotificationHelpers, TheStoreAppliesTheCommandsToTheNotification) {
  auto manager = store::store_manager_new();
  // Carries commands from the queue to the store. Helpers only send, so the store changes when
  // this is called: each step below is a helper, then apply_sent, then a look at the notification.
  auto apply_sent = [&] {
    for (auto& command : drain()) {
      auto applied = async::testing::run_to_end(io, store::store_manager_apply_command(manager, std::move(command)));
      ASSERT_TRUE(applied.has_value());
    }
  };
  auto notification = [&](const std::string& id) -> std::optional<store::Notification> {
    // The lambda captures nothing and takes the manager and the id by value: a coroutine's
    // parameters are kept in its frame, while captures would live only as long as the lambda
    // object.
    return async::testing::run_to_end(io, [](store::StoreManagerHandle m, std::string id)
                                              -> asio::awaitable<std::optional<store::Notification>> {
      // The guard is held during the lookup, and the result is a copy, so it stays usable after
      // the lock is released.
      auto guard = co_await m->store->read();
      auto found = guard->root.app.notifications.find(id);
      // A missing id gives nullopt, which is what the check after the delete relies on.
      if (found == guard->root.app.notifications.end()) co_return std::nullopt;
      co_return found->second;
    }(manager, id));
  };

  NewNotification fields{"Exporting video...", "Rendering", store::NotificationKind::Info, 0.25, true, std::nullopt, {}};
  auto id = async::testing::run_to_end(io, notification_create_at(queue.sender, fields, kNow));
  ASSERT_TRUE(id.has_value());
  apply_sent();
  auto created = notification(*id);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->title, "Exporting video...");
  EXPECT_EQ(created->description, "Rendering");
  EXPECT_EQ(created->progress, 0.25);
  EXPECT_EQ(created->created_at, 1700000000.25);
  EXPECT_FALSE(created->closed);

  // An update that sets nothing changes nothing.
  ASSERT_TRUE(async::testing::run_to_end(io, notification_update(queue.sender, *id, store::NotificationUpdate{})));
  apply_sent();
  // Compares the whole notification with the earlier copy, not just the fields an update could
  // name.
  EXPECT_EQ(notification(*id), created);

  // Removing the description and the progress and turning it into a success keeps its title.
  store::NotificationUpdate done;
  // Leaving description and progress unset would keep "Rendering" and 0.25, as the empty update
  // above showed; the flags are what removes them.
  done.clear_description = true;
  done.clear_progress = true;
  done.kind = store::NotificationKind::Success;
  ASSERT_TRUE(async::testing::run_to_end(io, notification_update(queue.sender, *id, done)));
  apply_sent();
  auto updated = notification(*id);
  ASSERT_TRUE(updated.has_value());
  // The title was unset in the update and therefore stays.
  EXPECT_EQ(updated->title, "Exporting video...");
  EXPECT_EQ(updated->description, std::nullopt);
  EXPECT_EQ(updated->progress, std::nullopt);
  EXPECT_EQ(updated->kind, store::NotificationKind::Success);

  ASSERT_TRUE(async::testing::run_to_end(io, notification_delete(queue.sender, *id)));
  apply_sent();
  EXPECT_EQ(notification(*id), std::nullopt);
}

// Moving the receiver into a local of an inner block destroys it at the closing brace, so the
// queue has no reader left while its sender still exists.
TEST_F(NotificationHelpers, AfterTheCommandActorHasEndedEveryHelperFails) {
  { auto gone = std::move(queue.receiver); }
  // The fields and kNow are valid, so the create fails on the closed queue and not on the clock.
  // The id "x" names no notification, which does not matter as no store takes part.
  NewNotification fields{"t", {}, store::NotificationKind::Info, {}, {}, {}, {}};
  auto created = async::testing::run_to_end(io, notification_create_at(queue.sender, fields, kNow));
  auto updated = async::testing::run_to_end(io, notification_update(queue.sender, "x", store::NotificationUpdate{}));
  auto deleted = async::testing::run_to_end(io, notification_delete(queue.sender, "x"));
  ASSERT_FALSE(created.has_value());
  ASSERT_FALSE(updated.has_value());
  ASSERT_FALSE(deleted.has_value());
  // The three texts are compared with each other, which demands the same error from each helper
  // without fixing its wording.
  EXPECT_EQ(updated.error().text(), created.error().text());
  EXPECT_EQ(deleted.error().text(), created.error().text());
  // Without this, three empty texts would also count as equal.
  EXPECT_FALSE(created.error().text().empty());
}

}  // namespace
}  // namespace ostrel::app::runtime::helpers
