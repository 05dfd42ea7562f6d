// Copy then paste through the process's clipboard, with the main thread's jobs run by the test.
#include <gtest/gtest.h>

#include "clipboard_fixture.hpp"
#include "command_actor_support.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/handlers/clipboard.hpp"
#include "shared/clipboard.hpp"
#include "timeline_fixture.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
using store::Scope;

// The clipboard helpers open the process's clipboard themselves instead of going through the
// handlers, so a test can plant bytes ahead of a paste or see exactly what a copy left behind.
class CopyPaste : public ClipboardFixture {
 protected:
  // Builds a scene "s" with a video segment "v" starting at 2 s and a layout "l" starting at 1 s,
  // both selected, so a copy has one segment that depends on a clip and one that does not. The
  // tool is a parameter because a copy only acts under the Edit tool.
  static store::Project edited_project(const std::string& id, store::ActiveProjectTool tool) {
    store::Project project;
    project.id = id;
    auto& scene = store::test::add_scene(project, "s", "a");
    store::test::add_video(scene, "v", 2.0, 3.0, std::nullopt);
    store::test::add_clip(scene, "v", "m");
    store::test::add_layout(scene, "l", 1.0, 4.0, std::nullopt);
    project.active_tool = tool;
    project.timeline_selection = {store::TimelineSelection::Segment{"s", "v"}, store::TimelineSelection::Segment{"s", "l"}};
    return project;
  }
  static void set_private_data(std::string bytes) {
    auto open = ::ostrel::app::clipboard::clipboard_open();
    ASSERT_TRUE(open.set_data(runtime::kClipboardFormat, bytes).has_value());
  }
  static std::optional<std::string> private_data() {
    auto bytes = ::ostrel::app::clipboard::clipboard_get_data(runtime::kClipboardFormat);
    if (!bytes) return std::nullopt;
    return *bytes;
  }
  // Expects exactly one command, carrying interaction 6, the number the tests put on their paste
  // requests. With any other count it returns an empty list, so that sent[0] is not read from an
  // empty vector and the caller fails on its own size check.
  std::vector<store::SceneTimelineSegmentClipboardPayload> pasted() {
    auto sent = drain(commands.receiver);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].interaction, 6u);
    return sent[0].kind.get_if<cmd::ProjectTimelinePasteSegments>()->segments;
  }
};

TEST_F(CopyPaste, ARoundTripKeepsEverySegmentInTheSameProjectAndOnlyEffectsInAnother) {
  put_project(edited_project("p", store::ActiveProjectTool::Edit));
  store::Project other;
  other.id = "q";
  put_project(other);
  auto c = clipboard_context();
  handle_with_main(c, make_command(cmd::RequestProjectCopy{}, Scope(store::ProjectScope{"p"})));
  ASSERT_TRUE(private_data().has_value());

  handle_with_main(c, make_command(cmd::RequestProjectPaste{}, Scope(store::ProjectScope{"p"}), 6));
  auto same = pasted();
  ASSERT_EQ(same.size(), 2u);
  // Starts are made relative to the earliest one (the layout at 1 s).
  std::vector<double> starts{same[0].start, same[1].start};
  // The order of the pasted segments is not part of what is tested, so the starts are sorted
  // first. The layout gives 1 - 1 = 0 and the video 2 - 1 = 1.
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<double>{0.0, 1.0}));

  // No copy happens in between: the same clipboard content now goes to "q", which has no scenes or
  // media, so the video segment is dropped and only the layout arrives.
  handle_with_main(c, make_command(cmd::RequestProjectPaste{}, Scope(store::ProjectScope{"q"}), 6));
  auto elsewhere = pasted();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_TRUE(elsewhere[0].kind.is<store::SceneTimelineSegmentKind::Layout>());
  auto sent_scope = store::Scope(store::ProjectScope{"q"});
  (void)sent_scope;
}

TEST_F(CopyPaste, CopyOutsideTheEditToolLeavesTheClipboardAlone) {
  put_project(edited_project("p", store::ActiveProjectTool::Script));
  // Known bytes are planted first, so that a copy that wrote or cleared anything would show as a
  // change.
  set_private_data("earlier");
  auto c = clipboard_context();
  handle_with_main(c, make_command(cmd::RequestProjectCopy{}, Scope(store::ProjectScope{"p"})));
  EXPECT_EQ(private_data(), "earlier");
}

TEST_F(CopyPaste, PasteRefusesWhatTheTargetDoesNotHoldAndMalformedData) {
  store::Project target = edited_project("p", store::ActiveProjectTool::Edit);
  put_project(target);
  auto c = clipboard_context();
  struct Row {
    const char* label;
    std::string bytes;
    std::string error;  // empty: nothing sent, success
  };
  // Another program wrote the private format, naming a clip of this project that does not exist.
  store::SceneTimelineSegmentKind::VideoClip missing;
  missing.scene_id = "s";
  missing.take_id = "take";
  // The scene and the take are the ones the reader test below uses with success, so the unknown
  // clip id alone makes this segment invalid.
  missing.clip_id = "nope";
  store::SceneTimelineSegment forged_segment;
  forged_segment.id = "g";
  forged_segment.duration = 1.0;
  forged_segment.kind = missing;
  // The program's own writer makes this text, so it parses well and the refusal has to come from
  // the check against the target project.
  const std::string forged =
      runtime::clipboard_payload_json(runtime::clipboard_payload_of("p", {{"s", forged_segment, 0, 1}}));
  std::vector<Row> rows = {
      {"forged clip", forged, "No valid segments found"},
      {"trailing text", R"({"project_id":"p","payload":{"EditTool":{"Segments":{"segments":[]}}}} x)", "trailing"},
      {"not a payload", R"([1,2])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    set_private_data(row.bytes);
    // The capture starts afresh in each row, so an error logged by an earlier row cannot satisfy
    // the checks of this one.
    log::Capture capture;
    handle_with_main(c, make_command(cmd::RequestProjectPaste{}, Scope(store::ProjectScope{"p"}), 6));
    EXPECT_TRUE(drain(commands.receiver).empty());
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: "));
    EXPECT_TRUE(capture.contains(log::Level::Error, row.error)) << row.error;
  }
}

TEST_F(CopyPaste, TheSegmentReaderKeepsAClipThatTheTargetHolds) {
  store::Project target = edited_project("p", store::ActiveProjectTool::Edit);
  store::SceneTimelineSegmentKind::VideoClip clip;
  clip.scene_id = "s";
  clip.take_id = "take";
  clip.clip_id = "clip-v";
  store::SceneTimelineSegment segment;
  segment.id = "g";
  segment.start = 4.0;
  segment.duration = 1.0;
  segment.kind = clip;
  const auto payload = runtime::clipboard_payload_of("p", {{"s", segment, 0, 1}});
  store::Root root;
  root.projects["p"] = target;
  auto json = runtime::clipboard_payload_json(payload);
  // White space after the JSON is accepted, unlike the " x" in the malformed rows above. The
  // reader and the conversion are called directly here, with a root built by hand, so no store or
  // command queue takes part.
  auto read = handlers::clipboard_payload_from_json(json + "\n  ");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  auto kinds = handlers::clipboard_payload_to_commands(*read, target, root);
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(kinds->at(0).get_if<cmd::ProjectTimelinePasteSegments>()->segments.size(), 1u);
}

TEST_F(CopyPaste, PasteWithoutPrivateDataDoesNothing) {
  put_project(edited_project("p", store::ActiveProjectTool::Edit));
  {
    auto open = ::ostrel::app::clipboard::clipboard_open();
    // Only text is put on the clipboard, so the private format is absent. That counts as nothing
    // to paste rather than as an error, which is why no "Failed" line may appear below.
    ASSERT_TRUE(open.set_text("plain words").has_value());
  }
  log::Capture capture;
  auto c = clipboard_context();
  handle_with_main(c, make_command(cmd::RequestProjectPaste{}, Scope(store::ProjectScope{"p"}), 6));
  EXPECT_TRUE(drain(commands.receiver).empty());
  EXPECT_EQ(capture.count(log::Level::Error, "Failed"), 0u);
}

}  // namespace
}  // namespace ostrel::app::actors::command
