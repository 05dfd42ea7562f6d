// The deep link check (a table of links), the deep link actor's queue, and the external command
// actor fed by a broadcast like the IPC manager's, with recording channels behind the command
// actor's and the window actor's places.
#include <gtest/gtest.h>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/deep_link/deep_link_actor.hpp"
#include "process/main/runtime/actors/external_command/external_command_actor.hpp"

namespace ostrel::app::actors {
namespace {

namespace st = ::ostrel::store;

// Takes what is queued right now and never waits: the loop ends when try_recv has nothing to give.
// The values leave the channel, so a second call returns only what was sent in between.
template <class T>
std::vector<T> drain(async::Receiver<T>& receiver) {
  std::vector<T> out;
  while (auto value = receiver.try_recv()) out.push_back(std::move(*value));
  return out;
}

TEST(ParseDeepLink, RefusesEveryLinkWithTheReasonOfItsFirstFailure) {
  struct Row {
    const char* url;
    const char* error;
  };
  const std::vector<Row> rows = {
      // Not a URL at all: the parser's message.
      {"hello", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/tmp/project.otprojbundle", "relative URL without a base"},
      {"1ostrel://x", "relative URL without a base"},
      {"ostrel://x:99999", "invalid port number"},
      {"ostrel://x:8a", "invalid port number"},
      {"https://", "empty host"},
      {"https://exa mple.com/", "invalid domain character"},
      {"ostrel://a b/", "invalid host character"},
      // Another scheme: refused with the URL in its normalised form.
      {"file:///tmp/a b", "Invalid deep link URL: file:///tmp/a%20b"},
      {"file:/tmp/x", "Invalid deep link URL: file:///tmp/x"},
      {"HTTPS://Example.COM:443/a/./b/../c?q=1 2#f g", "Invalid deep link URL: https://example.com/a/c?q=1%202#f%20g"},
      {"http://example.com", "Invalid deep link URL: http://example.com/"},
      {"mailto:Someone@Example.com", "Invalid deep link URL: mailto:Someone@Example.com"},
      {"javascript:alert(1)", "Invalid deep link URL: javascript:alert(1)"},
      // Both deep-link schemes reach the form lookup, whatever the scope; no form is served.
      {"ostrel://project/open?id=1", "Invalid deep link URL: ostrel://project/open?id=1"},
      {"  OSTREL-DEV://Project/Open\n", "Invalid deep link URL: ostrel-dev://Project/Open"},
      {"ostrel:project", "Invalid deep link URL: ostrel:project"},
      {"ostrel://", "Invalid deep link URL: ostrel://"},
  };
  for (const auto& row : rows) {
    auto parsed = deep_link::parse_deep_link(row.url);
    // An accepted link has no error to read, so this stops the test, while a wrong text below lets
    // the remaining rows run.
    ASSERT_FALSE(parsed) << row.url;
    EXPECT_EQ(parsed.error().text(), row.error) << row.url;
  }
}

TEST(ParseDeepLink, AServedFormGetsTheHostsSegmentsAndBuildsItsCommand) {
  // Passed as the second argument in place of the default table, which serves no form. An entry is
  // chosen by the link's host, here "project", and its function builds the command or gives the
  // error.
  std::vector<deep_link::DeepLinkForm> forms = {
      {"project",
       [](const deep_link::ParsedUrl& url) -> std::expected<st::GenericCommand, ContextError> {
         auto segments = url.segments();
         if (segments.size() < 2) return std::unexpected(ContextError::of("Missing project path"));
         return runtime::command_of(st::cmd::RequestDeepLinkOpen{segments[0] + "|" + segments[1]});
       }},
  };
  auto served = deep_link::parse_deep_link("ostrel-dev://project/open/p1", forms);
  ASSERT_TRUE(served);
  const auto* payload = served->kind.get_if<st::cmd::RequestDeepLinkOpen>();
  // get_if gives null when the command is of another kind, so this must hold before payload is
  // read.
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->url, "open|p1");
  auto short_one = deep_link::parse_deep_link("ostrel://project/open", forms);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().text(), "Missing project path");
  auto other_host = deep_link::parse_deep_link("ostrel://settings/open/p1", forms);
  ASSERT_FALSE(other_host);
  // A host without a form gets the general refusal, not the error of the form's own function.
  EXPECT_EQ(other_host.error().text(), "Invalid deep link URL: ostrel://settings/open/p1");
}

class DeepLinkActor : public async::testing::IoTest {
 protected:
  log::Capture capture;
  async::Channel<st::GenericCommand> commands{16};
};

TEST_F(DeepLinkActor, LogsEachBadLinkAndServesTheNextOne) {
  auto handle = deep_link::spawn_deep_link_actor(io.get_executor(), commands.sender);
  ASSERT_TRUE(handle.available());
  // All three links are queued before run() lets the actor work, so the later ones are served only
  // if a bad link does not end its loop.
  for (const char* url : {"hello", "file:///etc/passwd", "ostrel://x"}) {
    auto sent = handle.requests.try_send(deep_link::request::Open{url});
    ASSERT_TRUE(sent) << url;
  }
  run();
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to handle deep link request: relative URL without a base"));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to handle deep link request: Invalid deep link URL: file:///etc/passwd"));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to handle deep link request: Invalid deep link URL: ostrel://x"));
  // A refused link leaves a log line and no command.
  EXPECT_TRUE(drain(commands.receiver).empty());
}

TEST_F(DeepLinkActor, QueueHoldsEightLinksAndEndsWithTheLastHandle) {
  // The channel is made by hand so that the test holds its one sender and can end the queue, and
  // the loop is started directly so that loop->done can be read.
  auto [sender, receiver] = async::Channel<deep_link::DeepLinkActorRequest>(deep_link::kRequestCapacity);
  auto loop = async::testing::start(io, deep_link::deep_link_actor_loop(std::move(receiver), commands.sender));
  // Nothing here runs io between the sends, so links 0 to 7 stay queued and fill all eight places.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(sender.try_send(deep_link::request::Open{"ostrel://" + std::to_string(i)}));
  // The ninth has to wait until the actor takes one.
  auto ninth = sender.try_send(deep_link::request::Open{"ostrel://8"});
  ASSERT_FALSE(ninth);
  // Tells a full queue from a closed one, which would refuse the send as well.
  EXPECT_TRUE(ninth.error().is_full());
  run();
  EXPECT_TRUE(sender.try_send(deep_link::request::Open{"ostrel://8"}));
  run();
  // Counts a shared prefix: eight links from the first run and one from the second make 9. The
  // refused send left nothing behind, or there would be ten.
  EXPECT_EQ(capture.count(log::Level::Error, "Invalid deep link URL: ostrel://"), 9u);
  // With an empty queue the loop still waits as long as a sender lives; destroying the moved-out
  // sender below is what ends it.
  EXPECT_FALSE(loop->done);
  { auto gone = std::move(sender); }
  run();
  EXPECT_TRUE(loop->done);
}

class ExternalCommandActor : public async::testing::IoTest {
 protected:
  log::Capture capture;
  // The lag test depends on this capacity of four: six unread messages leave the last four.
  async::Broadcast<ipc::ExternalMessage> external{4};
  async::Channel<st::GenericCommand> commands{16};
  async::Channel<window::WindowActorRequest> window_queue{16};

  // Wraps the sender of window_queue, so the actor's window requests stay queued there until
  // trace() reads them.
  window::WindowActorHandle window_handle() {
    window::WindowActorHandle w;
    w.requests = RequestSender<window::WindowActorRequest>(window::kActorName, window_queue.sender);
    return w;
  }
  void publish(ipc::IpcExternalMessage message) {
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
    // on.
    ASSERT_TRUE(external.sender.send(std::make_shared<const ipc::IpcExternalMessage>(std::move(message))));
  }
  // The commands and the window requests in the order the actor made them.
  std::vector<std::string> trace() {
    // Commands are listed first and window requests after them, since they sit in two channels;
    // the order shown is that within each channel. Both are emptied, so the next call shows only
    // what came later.
    std::vector<std::string> out;
    for (auto& c : drain(commands.receiver)) {
      if (const auto* open = c.kind.get_if<st::cmd::RequestProjectOpen>()) {
        EXPECT_FALSE(open->template_);
        EXPECT_FALSE(open->create_if_not_exist);
        out.push_back("open " + open->project_path);
      } else if (const auto* link = c.kind.get_if<st::cmd::RequestDeepLinkOpen>()) {
        out.push_back("link " + link->url);
      }
      // Checked for every command, including kinds that add no entry to the trace.
      EXPECT_FALSE(c.scope);
      EXPECT_FALSE(c.source_window);
    }
    for (auto& r : drain(window_queue.receiver))
      if (std::holds_alternative<window::request::FocusMainWindow>(r)) out.push_back("focus");
    return out;
  }
};

TEST_F(ExternalCommandActor, ForwardsEachMessageThenFocusesTheMainWindow) {
  // The receiver moves into the loop, and the fixture keeps the sender, whose end later finishes
  // the loop.
  auto loop = async::testing::start(
      io, external_command::external_command_actor_loop(std::move(external.receiver), commands.sender, window_handle()));
  publish(ipc::IpcExternalMessage::open_project("/home/u/Demo.otprojbundle"));
  run();
  EXPECT_TRUE(capture.contains(log::Level::Info, "Received external request to open project: /home/u/Demo.otprojbundle"));
  EXPECT_EQ(trace(), (std::vector<std::string>{"open /home/u/Demo.otprojbundle", "focus"}));

  ipc::IpcExternalMessage link;
  link.kind = ipc::IpcExternalMessage::Kind::RequestOpenDeepLink;
  // The capitals and the trailing space would not survive URL parsing, so finding them in the
  // command shows that this actor passes the text on unparsed.
  link.text = "OSTREL://Project/Open?id=1 ";
  publish(link);
  run();
  EXPECT_TRUE(capture.contains(log::Level::Info, "Received external request to open deep link: OSTREL://Project/Open?id=1 "));
  // The link goes on exactly as received.
  EXPECT_EQ(trace(), (std::vector<std::string>{"link OSTREL://Project/Open?id=1 ", "focus"}));

  { auto gone = std::move(external.sender); }
  run();
  EXPECT_TRUE(loop->done);
}

TEST_F(ExternalCommandActor, LagIsCountedAndFailuresOfItsNeighboursAreLoggedOnly) {
  // The command actor is gone, and the window actor is not there.
  commands.receiver.close();
  auto loop = async::testing::start(io, external_command::external_command_actor_loop(
                                            std::move(external.receiver), commands.sender, window::WindowActorHandle{}));
  // Six messages into a broadcast that keeps four: two are lost to the actor.
  for (int i = 0; i < 6; ++i) publish(ipc::IpcExternalMessage::open_project("/p" + std::to_string(i)));
  run();
  // Messages /p0 and /p1 were pushed out before the loop first read, which gives the 2; /p2 to /p5
  // are still delivered.
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Lagged external command events: 2"));
  EXPECT_FALSE(capture.contains(log::Level::Info, "open project: /p1"));
  EXPECT_EQ(capture.count(log::Level::Info, "Received external request to open project: "), 4u);
  EXPECT_EQ(capture.count(log::Level::Error, "unable to forward external command: channel closed"), 4u);
  // Four errors here as well as four above: a failed forward does not skip the focus request for
  // the same message.
  EXPECT_EQ(capture.count(log::Level::Error, "unable to activate main window: Window actor is not available"), 4u);
  // Neither the lag nor the failed sends end the loop; only the end of the broadcast does.
  EXPECT_FALSE(loop->done);
  { auto gone = std::move(external.sender); }
  run();
  EXPECT_TRUE(loop->done);
}

}  // namespace
}  // namespace ostrel::app::actors
