// The page bridge: message forms, what is forwarded where, refused origins, and the events
// written for the pages.
#include <gtest/gtest.h>

#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/window/bridge.hpp"

namespace ostrel::window {
namespace {

// Scheme and host only, with no trailing slash or path. The tests pass it both as the context's
// application origin and as the sending page's origin, and a message is forwarded when it comes
// from this origin.
constexpr std::string_view kApp = "zudidavodoraru://app";

// Collects what the bridge forwards. The callbacks made by context() capture `this`, so an Outbox
// must stay in place and outlive each BridgeContext taken from it; the tests keep it in a local
// variable for that reason.
struct Outbox {
  std::vector<PageCommand> commands;
  std::vector<BridgeWindowRequest> requests;
  // Read when a callback runs, not when the context is made. Setting either flag to false makes
  // the matching callback fail from then on.
  bool subscribed = true;
  bool loop_running = true;

  // The default of 3 is the window number that the expected requests below carry. Tests that must
  // tell the sender's number from this default pass 9 or 4.
  BridgeContext context(WindowNumber id = 3) {
    return BridgeContext{id, std::string(kApp),
                         [this](PageCommand c) -> std::expected<void, std::string> {
                           // The failure is returned before the push, so a refused send leaves the
                           // recorded commands as they were.
                           if (!subscribed) return std::unexpected(std::string("channel closed"));
                           commands.push_back(std::move(c));
                           return {};
                         },
                         [this](BridgeWindowRequest r) -> std::expected<void, std::string> {
                           if (!loop_running) return std::unexpected(std::string("event loop closed"));
                           requests.push_back(std::move(r));
                           return {};
                         }};
  }
};

// Each body must end in one of two ways: exactly one forwarded request and no error line, or no
// request and exactly one error line.
TEST(BridgeMessages, ControlRequestsForTheSendingWindow) {
  using namespace bridge_request;
  struct Row {
    std::string_view body;
    std::optional<BridgeWindowRequest> request;  // nullopt: a parse error
  };
  // The window number is not in the bodies: the 3 in the expected requests comes from the context,
  // and Shortcut has none. Unknown members such as "extra" are skipped, and "message" may come
  // before "type". Sizes take the whole signed 32-bit range, so 2147483647 passes while
  // 2147483648, 800.5 and "800" fail. A sizing_mode that is absent or null gives nullopt, but an
  // unknown one such as "stretch" is an error. A trailing newline is accepted, a second JSON value
  // is not.
  const Row rows[] = {
      {R"({"type":"control","message":{"type":"toggle-maximize"}})", ToggleMaximizeWindow{3}},
      {R"({"message":{"type":"toggle-maximize","extra":[1]},"type":"control","more":{}})", ToggleMaximizeWindow{3}},
      {R"({"type":"control","message":{"type":"start-dragging"}})", StartDraggingWindow{3}},
      {R"({"type":"control","message":{"type":"close"}})", CloseWindow{3}},
      {R"({"type":"control","message":{"type":"minimize"}})", MinimizeWindow{3}},
      {R"({"type":"control","message":{"type":"stale-snapshot"}})", RefreshState{3}},
      {R"({"type":"control","message":{"type":"set-size","width":-1,"height":600}})", SetSize{-1, 600, 3}},
      {R"({"type":"control","message":{"type":"set-min-size","width":-2147483648,"height":2147483647}})",
       SetMinSize{-2147483648, 2147483647, 3}},
      {R"({"type":"control","message":{"type":"shortcut","ctrl":true,"shift":false,"meta":false,"alt":false,"code":"KeyS"}})",
       Shortcut{true, false, false, false, "KeyS"}},
      {"{\"type\":\"control\",\"message\":{\"type\":\"close\"}}\n", CloseWindow{3}},
      {R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[]}})",
       UpdateFramebufferViews{{}, 3}},
      {R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[
          {"channel":"camera","xRatio":0,"yRatio":0.5,"widthRatio":1,"heightRatio":0.25,"mirrored":true,"rotation":-90},
          {"channel":"player","xRatio":0.1,"yRatio":0,"widthRatio":0.5,"heightRatio":1,"mirrored":false,"sizing_mode":null,"rotation":0},
          {"channel":"screen","xRatio":0,"yRatio":0,"widthRatio":1,"heightRatio":1,"mirrored":false,"sizing_mode":"fill","rotation":0}]}})",
       UpdateFramebufferViews{{FramebufferView{"camera", 0, 0.5, 1, 0.25, true, std::nullopt, -90},
                               FramebufferView{"player", 0.1, 0, 0.5, 1, false, std::nullopt, 0},
                               FramebufferView{"screen", 0, 0, 1, 1, false, ViewSizingMode::Fill, 0}},
                              3}},
      // Errors.
      {R"({"type":"IPC","message":{}})", std::nullopt},
      {R"({"message":{"type":"close"}})", std::nullopt},
      {R"({"type":"control","message":{"type":"maximize"}})", std::nullopt},
      {R"({"type":"control","message":{"type":"set-size","width":800.5,"height":600}})", std::nullopt},
      {R"({"type":"control","message":{"type":"set-size","width":2147483648,"height":600}})", std::nullopt},
      {R"({"type":"control","message":{"type":"set-size","width":"800","height":600}})", std::nullopt},
      {R"({"type":"control","message":{"type":"shortcut","ctrl":true,"shift":false,"meta":false,"code":"KeyS"}})",
       std::nullopt},
      {R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[
          {"channel":"c","xRatio":0,"yRatio":0,"widthRatio":1,"heightRatio":1,"mirrored":false,"sizing_mode":"stretch","rotation":0}]}})",
       std::nullopt},
      {R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[
          {"channel":"c","xRatio":0,"yRatio":0,"widthRatio":1,"mirrored":false,"rotation":0}]}})",
       std::nullopt},
      {R"({"type":"control","message":{"type":"close"}} {"type":"control","message":{"type":"close"}})", std::nullopt},
      {R"({"type":"control"})", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
  };
  for (const auto& row : rows) {
    // A fresh outbox and log capture for each row, so the counts of one below belong to this body
    // alone.
    Outbox box;
    log::Capture logs;
    parse_ipc_message(box.context(), kApp, row.body);
    if (row.request) {
      // The size must be asserted before requests[0] is read; a failure here ends the whole test,
      // not only this row.
      ASSERT_EQ(box.requests.size(), 1u) << row.body;
      EXPECT_TRUE(box.requests[0] == *row.request) << row.body;
      EXPECT_EQ(logs.count(log::Level::Error, ""), 0u) << row.body;
    } else {
      EXPECT_TRUE(box.requests.empty()) << row.body;
      // A bad envelope or control message is logged as an "IPC request", whereas a bad command
      // inside a good envelope is logged as an "IPC message". The next tests rely on that
      // difference.
      EXPECT_EQ(logs.count(log::Level::Error, "Failed to parse IPC request: "), 1u) << row.body;
    }
    EXPECT_TRUE(box.commands.empty()) << row.body;
  }
}

// The steps share one outbox and one log capture, so their order matters: the count of one parse
// error and the unchanged command count both include what earlier steps did.
TEST(BridgeMessages, CommandsGoToThePageCommandChannel) {
  Outbox box;
  log::Capture logs;
  parse_ipc_message(box.context(9), kApp, R"({"type":"ipc","message":{"kind":{"kind":"request.undo"}}})");
  ASSERT_EQ(box.commands.size(), 1u);
  EXPECT_EQ(box.commands[0].window_id, 9u);
  EXPECT_NE(box.commands[0].command.kind.get_if<store::cmd::RequestUndo>(), nullptr);

  // The envelope itself is well formed here, so the error comes from reading 42 as a command, and
  // the command count stays at one.
  parse_ipc_message(box.context(), kApp, R"({"type":"ipc","message":42})");
  EXPECT_EQ(logs.count(log::Level::Error, "Failed to parse IPC message: "), 1u);
  EXPECT_EQ(box.commands.size(), 1u);

  // The message parses, so the only failure left is the send. The callback's own text, "channel
  // closed", is appended to the log line's prefix.
  box.subscribed = false;
  parse_ipc_message(box.context(), kApp, R"({"type":"ipc","message":{"kind":{"kind":"request.undo"}}})");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to send IPC message: channel closed"));

  // The command channel is still closed at this point, but a control message goes through the
  // other callback, so the logged reason is the event loop's.
  box.loop_running = false;
  parse_ipc_message(box.context(), kApp, R"({"type":"control","message":{"type":"close"}})");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to forward IPC request: event loop closed"));
}

// A page's command goes through the command reader over the parsed message: its failure is one
// error line on the bridge's target with the reader's exact text, and nothing is published.
TEST(BridgeMessages, CommandReaderFailuresAreLoggedWithTheirText) {
  struct Row {
    std::string_view rule;
    std::string_view message;  // the envelope's `message` member
    std::string_view error;    // the text after the line's prefix; empty: the command is published
  };
  // Members are read in key order, not in the order of the text: with {"kind":5,"interaction":"1"}
  // the interaction error is reported, because "interaction" sorts first. A missing kind is
  // reported only after the members that are present have been read. Of two equal keys the later
  // one counts. Ids go up to 4294967295, and 7.0 is refused although it is whole. The array form
  // needs exactly five elements, and too few and too many give different texts.
  const Row rows[] = {
      {"not a record", "42", "invalid type: integer `42`, expected struct GenericCommand"},
      {"a bare dotted name", R"("request.undo")", "invalid type: string \"request.undo\", expected struct GenericCommand"},
      {"kind is required", "{}", "missing field `kind`"},
      {"a member error comes before the missing kind", R"({"interaction":"1"})",
       "invalid type: string \"1\", expected u32"},
      {"interaction sorts before kind", R"({"kind":5,"interaction":"1"})", "invalid type: string \"1\", expected u32"},
      {"kind sorts before scope", R"({"scope":5,"kind":5})", "invalid type: integer `5`, expected internally tagged enum CommandKind"},
      {"source_window sorts before transaction", R"({"kind":{"kind":"request.undo"},"transaction":"t","source_window":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"above the 32-bit range", R"({"kind":{"kind":"request.undo"},"transaction":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"a fraction is no id", R"({"kind":{"kind":"request.undo"},"transaction":7.0})",
       "invalid type: floating point `7.0`, expected u32"},
      {"array of four", R"([{"kind":"request.undo"},null,null,null])",
       "invalid length 4, expected struct GenericCommand with 5 elements"},
      {"array of six", R"([{"kind":"request.undo"},null,null,null,null,null])",
       "invalid length 6, expected fewer elements in array"},
      {"the later kind is read", R"({"kind":5,"kind":{"kind":"request.undo"}})", ""},
      {"largest id, null scope, misspelt key skipped",
       R"({"kind":{"kind":"request.undo"},"transaction":4294967295,"scope":null,"Transaction":"x"})", ""},
      {"array of five with the kind as an array", R"([["request.undo"],null,1,2,3])", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    Outbox box;
    log::Capture logs;
    // The row's text is spliced in unquoted, so each one has to be valid JSON by itself; otherwise
    // the envelope would fail first, with the other log prefix.
    parse_ipc_message(box.context(4), kApp, "{\"type\":\"ipc\",\"message\":" + std::string(row.message) + "}");
    if (row.error.empty()) {
      ASSERT_EQ(box.commands.size(), 1u);
      EXPECT_NE(box.commands[0].command.kind.get_if<store::cmd::RequestUndo>(), nullptr);
      EXPECT_FALSE(box.commands[0].command.scope.has_value());
      // A published command leaves no log line of any level, not merely no error.
      EXPECT_TRUE(logs.records().empty());
      continue;
    }
    EXPECT_TRUE(box.commands.empty());
    const auto records = logs.records();
    // Exactly one line in total, so a failure is not reported a second time at another level. It
    // also guards the reads of records[0].
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "ostrel_window::ipc");
    EXPECT_EQ(records[0].message, "Failed to parse IPC message: " + std::string(row.error));
  }
  // The ids of a command are kept as the page sent them.
  Outbox box;
  // The array form fills kind, scope, transaction, interaction and source_window in that order.
  // The values 1, 2 and 3 differ so that two swapped ids would show, and the sender's number 4
  // stays apart from the page's source_window.
  parse_ipc_message(box.context(4), kApp, R"({"type":"ipc","message":[["request.undo"],null,1,2,3]})");
  ASSERT_EQ(box.commands.size(), 1u);
  EXPECT_EQ(box.commands[0].command.transaction, std::optional<uint32_t>(1));
  EXPECT_EQ(box.commands[0].command.interaction, std::optional<uint32_t>(2));
  EXPECT_EQ(box.commands[0].command.source_window, std::optional<uint32_t>(3));
  EXPECT_EQ(box.commands[0].window_id, 4u);
}

// Both bodies are valid and would be forwarded for kApp, so the origin alone decides. Four origins
// with two messages each give the eight warnings.
TEST(BridgeMessages, PagesOfOtherOriginsAreIgnored) {
  Outbox box;
  log::Capture logs;
  // The third origin shares the application's scheme but has another host, so a check of the
  // scheme alone would let it through. The empty origin is what url_origin gives for about:blank.
  for (const auto origin : {"https://example.com", "http://127.0.0.1:34256", "zudidavodoraru://resource", ""}) {
    parse_ipc_message(box.context(), origin, R"({"type":"ipc","message":{"kind":{"kind":"request.undo"}}})");
    parse_ipc_message(box.context(), origin, R"({"type":"control","message":{"type":"close"}})");
  }
  EXPECT_TRUE(box.commands.empty());
  EXPECT_TRUE(box.requests.empty());
  EXPECT_EQ(logs.count(log::Level::Warn, "Ignored a bridge message from a page outside the application"), 8u);

  // Path, query, fragment and user name are dropped, and scheme and host become lower case, but a
  // written port stays, even 80 for http. A URL without a host part gives an empty origin.
  const std::pair<std::string_view, std::string_view> origins[] = {
      {"zudidavodoraru://app/index.html", "zudidavodoraru://app"},
      {"http://127.0.0.1:34256/editor?x=1#top", "http://127.0.0.1:34256"},
      {"HTTP://User@LOCALHOST:80/", "http://localhost:80"},
      {"about:blank", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : origins) EXPECT_EQ(url_origin(url), origin) << url;
}

// When writing fails, the expectation records it and an empty string is returned, so the missing
// value is not dereferenced and the caller's comparison still runs.
std::string printed(const MainEventPayload& payload) {
  auto value = write_main_event_payload(payload);
  EXPECT_TRUE(value.has_value());
  return value ? json::print(*value) : std::string();
}

// Every object of a text has its keys in ascending byte order.
bool keys_sorted(const json::Content& content) {
  if (content.kind() == json::Kind::Object) {
    std::string previous;
    bool first = true;
    for (const auto& [key, value] : content.as_map()) {
      // The strict comparison also rejects a repeated key. std::string compares its chars as
      // unsigned bytes, which gives the byte order wanted here. Without `first`, an empty first
      // key would fail against the empty `previous`.
      if (!first && !(previous < std::string(key))) return false;
      previous = std::string(key);
      first = false;
      if (!keys_sorted(value)) return false;
    }
  } else if (content.kind() == json::Kind::Array) {
    for (const auto& element : content.as_seq()) {
      if (!keys_sorted(element)) return false;
    }
  }
  return true;
}

TEST(MainEventPayloads, WrittenWithSortedKeys) {
  using namespace main_event;
  // The initialisers give undo before redo, but the text has them sorted, with "kind" taking its
  // place among the other keys. JSON has no NaN or infinity, so such a peak is written as null.
  // Undo counts are unsigned: 4294967295 must not turn into -1.
  const std::pair<MainEventPayload, std::string_view> rows[] = {
      {HistoryUpdate{"p1", 2, 0}, R"({"kind":"HistoryUpdate","project_id":"p1","redo":0,"undo":2})"},
      {HistoryUpdate{"p\"2", 4294967295u, 3}, R"({"kind":"HistoryUpdate","project_id":"p\"2","redo":3,"undo":4294967295})"},
      {StorePatch{}, R"({"kind":"StorePatch","records":[]})"},
      {AudioStatsUpdate{"mic", 0.5f}, R"({"kind":"AudioStatsUpdate","peak":0.5,"source_id":"mic"})"},
      {AudioStatsUpdate{"mic", std::numeric_limits<float>::quiet_NaN()},
       R"({"kind":"AudioStatsUpdate","peak":null,"source_id":"mic"})"},
      {AudioStatsUpdate{"mic", std::numeric_limits<float>::infinity()},
       R"({"kind":"AudioStatsUpdate","peak":null,"source_id":"mic"})"},
  };
  for (const auto& [payload, text] : rows) EXPECT_EQ(printed(payload), text);

  // A whole store: every nested object sorted as well.
  const auto snapshot = printed(StoreSnapshot{store::Store{}});
  // Asserted before the parse, and only the first 80 characters are shown on failure, since a
  // store's text can be long.
  ASSERT_TRUE(snapshot.starts_with(R"({"kind":"StoreSnapshot","snapshot":{)")) << snapshot.substr(0, 80);
  auto content = json::parse_content(snapshot);
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE(keys_sorted(*content));
}

}  // namespace
}  // namespace ostrel::window
