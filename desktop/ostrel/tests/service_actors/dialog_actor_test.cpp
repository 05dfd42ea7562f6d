// The dialog actor's serialising of message boxes (a scripted box that the test closes), the
// debug form of its log lines, and the way its dialogs take to the window manager's event loop:
// a dialog whose job never runs (the loop is gone, or drops it) answers as a cancelled one.
#include <gtest/gtest.h>

#include "ostrel/async/oneshot.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/actors/dialog/dialog_actor.hpp"

namespace ostrel::app::actors::dialog {
namespace {

namespace st = ::ostrel::store;

// Pins the exact text, escapes included: a quote inside the title and a line break in the
// description have to come out as \" and \n, which keeps a log entry on one line.
TEST(MessageDialogParamsDebug, NamesEveryFieldInOrder) {
  // The initialiser gives the level before the buttons, while the expected text names the buttons
  // first: the printed order is not the order of the members.
  MessageDialogParams p{"Delete \"Demo\"?", "It goes\nfor good.", MessageDialogLevel::Warning,
                        MessageDialogButtons::YesNo, true};
  EXPECT_EQ(message_dialog_params_debug(p),
            R"(MessageDialogParams { title: "Delete \"Demo\"?", description: "It goes\nfor good.", buttons: YesNo, )"
            R"(level: Warning, critical: true })");
}

// Replaces real message boxes with ones that stay open until the test answers them. Opening a box
// records its title and queues a sender, and sending through that sender closes the box.
class DialogActor : public async::testing::IoTest {
 protected:
  log::Capture capture;
  std::vector<std::string> shown;
  // Oldest box first. A test that answers a box and wants to reach the next one through front()
  // has to pop the answered sender.
  std::deque<async::OneshotSender<DialogAnswer>> open_boxes;

  // The handle gets a fresh lock, and its message box function writes to members of this fixture,
  // so the handle must not be used after the fixture is gone.
  DialogActorHandle scripted() {
    DialogActorHandle h{true, {}, std::make_shared<async::AsyncMutex<std::monostate>>()};
    h.show_message = [this](MessageDialogParams p) -> asio::awaitable<std::expected<DialogAnswer, ActorError>> {
      shown.push_back(p.title);
      async::Oneshot<DialogAnswer> closed;
      open_boxes.push_back(std::move(closed.sender));
      // The coroutine is suspended here for as long as the box is open, and the caller keeps the
      // message dialog lock during that time. This is what makes a second dialog wait.
      auto answer = co_await closed.receiver.recv();
      // A sender destroyed without an answer yields no value, which counts as a cancelled box.
      co_return answer ? *answer : DialogAnswer::Cancel;
    };
    return h;
  }
};

TEST_F(DialogActor, ASecondMessageBoxWaitsWithOneWarningUntilTheFirstIsClosed) {
  auto handle = scripted();
  // The first dialog is run until it is suspended in its open box before the second one starts, so
  // it is certain which of them holds the lock.
  auto first = async::testing::start(io, show_message_dialog(handle, MessageDialogParams{"first", "", {}, {}, false}));
  run();
  auto second = async::testing::start(
      io, show_message_dialog(handle, MessageDialogParams{"second", "", {}, MessageDialogButtons::YesNo, false}));
  run();
  EXPECT_EQ(shown, (std::vector<std::string>{"first"}));
  // The request is logged before the lock is taken and the showing after it. While the second
  // dialog waits there is therefore one "Requested" line for it and no "Showing" line yet.
  EXPECT_EQ(capture.count(log::Level::Info, "Requested to show message dialog: MessageDialogParams { title: \"second\""), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "Message dialog mutex is locked, waiting for it to be unlocked"), 1u);
  EXPECT_EQ(capture.count(log::Level::Info, "Showing message dialog: MessageDialogParams { title: \"second\""), 0u);

  // Answering the first box lets its coroutine finish and release the lock. The next run() then
  // carries the second dialog as far as its own open box.
  ASSERT_TRUE(open_boxes.front().send(DialogAnswer::Ok));
  open_boxes.pop_front();
  run();
  ASSERT_TRUE(first->done);
  // The first dereference opens the finished task's optional value, the second the expected result
  // inside it.
  EXPECT_EQ(**first->value, DialogAnswer::Ok);
  EXPECT_EQ(shown, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(capture.count(log::Level::Info, "Showing message dialog: MessageDialogParams { title: \"second\""), 1u);
  ASSERT_TRUE(open_boxes.front().send(DialogAnswer::No));
  run();
  ASSERT_TRUE(second->done);
  EXPECT_EQ(**second->value, DialogAnswer::No);
  // The total is still one after both dialogs have closed, so the warning comes once per wait and
  // is not repeated.
  EXPECT_EQ(capture.count(log::Level::Warn, "Message dialog mutex is locked"), 1u);
}

// A folder dialog must be able to finish while a message box is still open, so it may not take the
// lock that message boxes share.
TEST_F(DialogActor, FileDialogsAreNotSerialisedWithMessageBoxes) {
  auto handle = scripted();
  int opened = 0;
  handle.pick_folder = [&](std::optional<std::string>) -> asio::awaitable<std::expected<std::optional<std::string>, ActorError>> {
    ++opened;
    co_return std::optional<std::string>("/chosen");
  };
  auto box = async::testing::start(io, show_message_dialog(handle, MessageDialogParams{"box", "", {}, {}, false}));
  run();
  auto folder = async::testing::start(io, show_pick_folder_dialog(handle, std::string("Export Recordings")));
  run();
  ASSERT_TRUE(folder->done);
  EXPECT_EQ(**folder->value, std::optional<std::string>("/chosen"));
  // The box being still open proves that the folder answer came while the lock was held, and not
  // after its release.
  EXPECT_FALSE(box->done);
  open_boxes.front().send(DialogAnswer::Ok);
  run();
  EXPECT_TRUE(box->done);
}

// Covers the two ways a job can be lost. Both must end the waiting coroutine, because otherwise
// the caller would hang for good.
TEST_F(DialogActor, DialogsGoToTheEventLoopAndALostOneAnswersAsCancelled) {
  auto queue = ::ostrel::window::WindowEventQueue::create();
  auto manager = st::store_manager_new();
  auto handle = build_dialog_actor(st::store_view_new(manager), ::ostrel::window::WindowHandle(queue));
  ASSERT_TRUE(handle.available());

  // The loop takes the job and drops it without running it.
  auto box = async::testing::start(io, show_message_dialog(handle, MessageDialogParams{"box", "", {}, {}, false}));
  run();
  // The test plays the window loop here: it takes the packet out of the queue but never runs the
  // job inside.
  auto packet = queue->try_pop();
  ASSERT_TRUE(packet);
  EXPECT_EQ(::ostrel::window::window_request_name(packet->request), "RunOnMain");
  // Destroying the packet destroys the job with it, and that alone has to wake the waiting dialog.
  packet.reset();
  run();
  EXPECT_FALSE(queue->try_pop()) << "a second packet";
  ASSERT_TRUE(box->done);
  EXPECT_EQ(**box->value, DialogAnswer::Cancel);

  // The loop is gone: the file dialogs answer nothing.
  queue->close();
  auto folder = async::testing::start(io, show_pick_folder_dialog(handle, std::nullopt));
  OpenFileDialogParams open{"Import", {{"Video", {"mp4"}}}, std::nullopt};
  auto file = async::testing::start(io, show_open_file_dialog(handle, std::move(open)));
  auto files = async::testing::start(io, show_pick_files_dialog(handle, "Select attachments"));
  SaveFileDialogParams save{"Export", "clip.mp4", {}, std::filesystem::path()};
  auto saved = async::testing::start(io, show_save_file_dialog(handle, std::move(save)));
  run();
  // Checked before the values are read, since an unfinished task has nothing to dereference.
  ASSERT_TRUE(folder->done && file->done && files->done && saved->done);
  // A lost file dialog is a successful result without a path, the same as a user who cancels, and
  // not an ActorError.
  EXPECT_EQ(**folder->value, std::nullopt);
  EXPECT_EQ(**file->value, std::nullopt);
  EXPECT_EQ(**files->value, std::nullopt);
  EXPECT_EQ(**saved->value, std::nullopt);
}

// Copies of one handle share the lock through a shared pointer, so dialogs opened from different
// copies still wait for each other. Handles from separate builds do not.
TEST(DialogActorHandle, EachBuildHasALockOfItsOwn) {
  auto manager = st::store_manager_new();
  auto queue = ::ostrel::window::WindowEventQueue::create();
  auto a = build_dialog_actor(st::store_view_new(manager), ::ostrel::window::WindowHandle(queue));
  auto b = build_dialog_actor(st::store_view_new(manager), ::ostrel::window::WindowHandle(queue));
  auto copy = a;
  EXPECT_NE(a.lock, b.lock);
  EXPECT_EQ(a.lock, copy.lock);
}

}  // namespace
}  // namespace ostrel::app::actors::dialog
