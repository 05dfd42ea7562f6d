// Copy and paste of timeline segments through the CLIPBOARD selection of a private X server:
// this process copies and pastes through its handlers; a second X client reads what was copied
// in the private format and writes content of its own, hostile or not.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../../media/ostrel-capture/tests/xvfb.hpp"
#include "../clipboard_fixture.hpp"
#include "command_actor_support.hpp"
#include "ostrel/clipboard_x11/selection.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/handlers/clipboard.hpp"
#include "shared/clipboard.hpp"
#include "timeline_fixture.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
using store::Scope;
using ::ostrel::clipboard_x11::SelectionContents;
using ::ostrel::clipboard_x11::X11Selection;

// The two helpers supply the two ends of a paste: layout builds what the other client offers, and
// paste_into makes the application take it.
class ClipboardBetweenClients : public ClipboardFixture {
 protected:
  // Runs the paste handler for the project, with nothing but the clipboard to say what is pasted.
  // Whatever the handler sends stays queued in commands.receiver, so a test drains it afterwards
  // to see the outcome.
  void paste_into(const std::string& project) {
    handle_with_main(clipboard_context(), make_command(cmd::RequestProjectPaste{}, Scope(store::ProjectScope{project}), 6));
  }
  // The start given here is counted from the beginning of the scene. The position on the project
  // timeline is a separate pair of numbers that the tests pass next to the segment, and the two
  // need not agree.
  static store::SceneTimelineSegment layout(const std::string& id, double start, double duration) {
    store::SceneTimelineSegment s;
    s.id = id;
    s.start = start;
    s.duration = duration;
    s.kind = store::SceneTimelineSegmentKind::Layout{};
    return s;
  }
};

// Covers both directions in one run: first the application owns the selection and a client reads
// it, then that client takes ownership and the application pastes.
TEST_F(ClipboardBetweenClients, ACopyIsReadByAnotherClientAndItsPasteKeepsTimelineDistances) {
  OSTREL_START_XVFB(server);
  store::Project project;
  project.id = "p";
  auto& scene = store::test::add_scene(project, "s", "a");
  store::test::add_video(scene, "v", 2.0, 3.0, std::nullopt);
  store::test::add_clip(scene, "v", "m");
  store::test::add_layout(scene, "l", 1.0, 4.0, std::nullopt);
  project.active_tool = store::ActiveProjectTool::Edit;
  // The selection names the video before the layout, although the layout starts earlier on the
  // timeline (1.0 against 2.0).
  project.timeline_selection = {store::TimelineSelection::Segment{"s", "v"}, store::TimelineSelection::Segment{"s", "l"}};
  put_project(project);
  // An empty project as paste target, so the pasted segments are not measured against anything
  // already on its timeline.
  store::Project other;
  other.id = "q";
  put_project(other);

  handle_with_main(clipboard_context(), make_command(cmd::RequestProjectCopy{}, Scope(store::ProjectScope{"p"})));
  // A connection of its own makes the bytes travel through the X server, so the check covers what
  // is really offered to others and not an object kept in this process.
  auto reader = X11Selection::open();
  ASSERT_TRUE(reader.has_value());
  auto bytes = (*reader)->get(runtime::kClipboardFormat);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  auto copied = handlers::clipboard_payload_from_json(*bytes);
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  EXPECT_EQ(copied->project_id, "p");
  // Only which segments were copied matters here, so the ids are sorted before the comparison and
  // the order inside the payload is left open.
  std::vector<std::string> ids;
  for (const auto& item : runtime::clipboard_payload_segments(*copied)) ids.push_back(item.segment.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"l", "v"}));

  // The other client copies layouts of two scenes, 10 s apart on the project timeline though
  // each starts early in its own scene: the pasted starts follow the project timeline.
  SelectionContents contents;
  // Segment "a" stands at 1.0 and "b" at 11.0 on the project timeline. Taking the earliest
  // position as zero gives 1.0 - 1.0 = 0.0 and 11.0 - 1.0 = 10.0, the starts expected below. Using
  // the scene starts 1.0 and 0.5 instead would put "b" before "a".
  contents.data[std::string(runtime::kClipboardFormat)] = runtime::clipboard_payload_json(
      runtime::clipboard_payload_of("elsewhere", {{"s1", layout("a", 1.0, 2.0), 1.0, 3.0},
                                                  {"s2", layout("b", 0.5, 1.0), 11.0, 12.0}}));
  // Taking the selection replaces the application's own copy, so the paste that follows has to
  // read foreign content.
  ASSERT_TRUE((*reader)->set(contents));
  paste_into("q");
  auto sent = drain(commands.receiver);
  // Both segments travel in one command, which keeps the paste a single change addressed to
  // project "q".
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].scope, Scope(store::ProjectScope{"q"}));
  const auto& segments = sent[0].kind.get_if<cmd::ProjectTimelinePasteSegments>()->segments;
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].start, 0.0);
  EXPECT_EQ(segments[1].start, 10.0);
  EXPECT_EQ(segments[1].duration, 1.0);
}

// Every row must leave the command queue empty and log an error that names the broken rule. The
// target project has no scenes, which only the missing take row depends on.
TEST_F(ClipboardBetweenClients, HostileContentOfAnotherClientIsRefusedBeforeAnyCommand) {
  OSTREL_START_XVFB(server);
  store::Project target;
  target.id = "p";
  put_project(target);
  auto writer = X11Selection::open();
  ASSERT_TRUE(writer.has_value());
  // Starts from one well-formed item and lets the row spoil a single property, so a refusal can be
  // put down to that property and not to some other defect of the payload.
  auto payload_with = [](auto change) {
    runtime::TimelineSegmentPayload item{"s", layout("a", 1.0, 2.0), 1.0, 3.0};
    change(item);
    return runtime::clipboard_payload_json(runtime::clipboard_payload_of("p", {item}));
  };
  using Item = runtime::TimelineSegmentPayload;
  // The error is a fragment looked up in the logged message, so a row need not spell out the whole
  // line.
  struct Row {
    const char* rule;
    std::string bytes;
    std::string error;
  };
  // Two rows are written as raw JSON because the typed payload cannot express them: 1e999 exceeds
  // the largest double (about 1.8e308), and "Script" is no kind the types offer.
  const Row rows[] = {
      {"negative duration", payload_with([](Item& i) { i.segment.duration = -1; }), "Invalid clipboard content: bad segment time"},
      {"a number beyond doubles", R"({"project_id":"p","payload":{"EditTool":{"Segments":{"segments":[{"scene_id":"s","segment":{"id":"a","start":0,"duration":1e999,"kind":{"kind":"Layout"},"edited":false,"group":null,"order":0,"created_at":null},"absolute_start_time":0,"absolute_end_time":1}]}}}})",
       "number out of range"},
      {"end before start", payload_with([](Item& i) { i.absolute_end_time = 0.5; }), "Invalid clipboard content: bad timeline position"},
      {"negative position", payload_with([](Item& i) { i.absolute_start_time = -4; }), "Invalid clipboard content: bad timeline position"},
      {"empty group", payload_with([](Item& i) { i.segment.group = ""; }), "Invalid clipboard content: bad segment group"},
      {"oversized id", payload_with([](Item& i) { i.segment.id = std::string(4096, 'x'); }), "Invalid clipboard content: bad segment id"},
      {"unknown kind", R"({"project_id":"p","payload":{"EditTool":{"Segments":{"segments":[{"scene_id":"s","segment":{"id":"a","start":0,"duration":1,"kind":{"kind":"Script"},"edited":false,"group":null,"order":0,"created_at":null},"absolute_start_time":0,"absolute_end_time":1}]}}}})",
       "unknown variant `Script`"},
      {"a clip of a take the target lacks",
       payload_with([](Item& i) {
         // This clip is well-formed and passes the checks on times, ids and groups. It is turned
         // down later, when its take is looked up in the target project, hence the different
         // message.
         store::SceneTimelineSegmentKind::VideoClip clip;
         clip.scene_id = "s";
         clip.take_id = "t";
         clip.clip_id = "c";
         i.segment.kind = clip;
       }),
       "No valid segments found"},
      {"not JSON", "\x01\x02 not json", "expected"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    SelectionContents contents;
    contents.data[std::string(runtime::kClipboardFormat)] = row.bytes;
    // The selection is set before the log capture begins, and each row has a capture of its own,
    // so a message from an earlier row cannot satisfy a later one.
    ASSERT_TRUE((*writer)->set(contents));
    ::ostrel::log::Capture capture;
    paste_into("p");
    // The refusal has to come before anything reaches the store: not even a partial or empty paste
    // command may be sent.
    EXPECT_TRUE(drain(commands.receiver).empty());
    std::string logged;
    for (const auto& r : capture.records()) logged += r.message + "\n";
    EXPECT_TRUE(capture.contains(::ostrel::log::Level::Error, row.error)) << row.error << "\n" << logged;
  }
}

// A copy through the application's clipboard asks clipboard managers to leave it alone only when
// the opening says so: another client then finds "x-kde-passwordManagerHint" holding "secret".
TEST(ClipboardMonitoring, TheExclusionOfAnOpeningReachesTheSelection) {
  OSTREL_START_XVFB(server);
  auto reader = X11Selection::open();
  ASSERT_TRUE(reader.has_value());
  // The closing false matters: it shows that the hint disappears again when a copy without the
  // exclusion follows one that had it.
  for (const bool exclude : {false, true, false}) {
    SCOPED_TRACE(exclude);
    {
      // The opening is destroyed at the end of this block, before the reader asks, so the text and
      // its hint must stay available without it.
      auto open = ::ostrel::app::clipboard::clipboard_open();
      open.exclude_from_monitoring = exclude;
      ASSERT_TRUE(open.set_text(exclude ? "hidden" : "shown"));
    }
    // The owner answers from a thread of its own, which a loaded machine may leave waiting
    // longer than the reader's default second: the wait is only a guard against a lost answer.
    constexpr std::chrono::seconds kGuard{30};
    // The text is read before the hint, which confirms that the selection already belongs to this
    // round's copy and not to the previous one.
    EXPECT_EQ((*reader)->get(std::nullopt, kGuard).value(), exclude ? "hidden" : "shown");
    auto hint = (*reader)->get("x-kde-passwordManagerHint", kGuard);
    if (exclude) {
      EXPECT_EQ(hint.value(), "secret");
    } else {
      // An ordinary copy must not offer the format at all, since its mere presence could be taken
      // as a request.
      EXPECT_FALSE(hint.has_value());
    }
  }
}

}  // namespace
}  // namespace ostrel::app::actors::command
