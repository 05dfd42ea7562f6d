// The debug text generated for the store types: records, enums of every shape, scopes,
// commands, and the scalar and container forms inside them.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "ostrel/store/gen/debug_text.hpp"

namespace ostrel::store {
namespace {

// A scope is a variant around a record, so both names appear: the variant's outside the
// parentheses, the record's inside. A record without fields shows as its bare name, with no
// braces.
TEST(DebugText, ScopesShowTheVariantAndTheirRecordInDeclaredOrder) {
  struct Row {
    Scope scope;
    const char* text;
  };
  // Designated initializers must follow the order of declaration, so each row also spells out the
  // order its text has to show.
  const Row rows[] = {
      {RootScope{}, "Root(RootScope)"},
      {SettingsScope{}, "Settings(SettingsScope)"},
      {TeleprompterScope{}, "Teleprompter(TeleprompterScope)"},
      {ProjectScope{.project_id = "p1"}, R"(Project(ProjectScope { project_id: "p1" }))"},
      {TakeScope{.project_id = "p1", .scene_id = "s1", .take_id = "t1"},
       R"(Take(TakeScope { project_id: "p1", scene_id: "s1", take_id: "t1" }))"},
      // The clip scope holds its project id last, and so shows it last.
      {ClipScope{.scene_id = "s1", .take_id = "t1", .clip_id = "c1", .project_id = "p1"},
       R"(Clip(ClipScope { scene_id: "s1", take_id: "t1", clip_id: "c1", project_id: "p1" }))"},
      {ProjectSourceScope{.project_source_id = "ps1", .project_id = "p1"},
       R"(ProjectSource(ProjectSourceScope { project_source_id: "ps1", project_id: "p1" }))"},
      {WallpaperScope{.wallpaper_id = "w1", .project_id = "p1"},
       R"(Wallpaper(WallpaperScope { wallpaper_id: "w1", project_id: "p1" }))"},
      {SceneTimelineSegmentScope{.project_id = "p1", .scene_id = "s1", .scene_timeline_segment_id = "g1"},
       R"(SceneTimelineSegment(SceneTimelineSegmentScope { project_id: "p1", scene_id: "s1", )"
       R"(scene_timeline_segment_id: "g1" }))"},
      {NotificationScope{.notification_id = ""}, R"(Notification(NotificationScope { notification_id: "" }))"},
  };
  for (const Row& row : rows) {
    // The expected text is a const char*, which compares by content here because the other side is
    // a string.
    EXPECT_EQ(debug_text(row.scope), row.text);
  }
  // An optional adds its own layer, Some(...) around the full text of the value, and a bare None
  // when empty.
  EXPECT_EQ(debug_text(std::optional<Scope>(TakeScope{"p1", "s1", "t1"})),
            R"(Some(Take(TakeScope { project_id: "p1", scene_id: "s1", take_id: "t1" })))");
  EXPECT_EQ(debug_text(std::optional<Scope>()), "None");
  // Passed as a record and not as a Scope, so the variant's name is absent. The positional values
  // also pin the order: "p" lands in project_id, the last field.
  EXPECT_EQ(debug_text(ClipScope{"s", "t", "c", "p"}),
            R"(ClipScope { scene_id: "s", take_id: "t", clip_id: "c", project_id: "p" })");
}

// These alternatives carry one text without a field name, so it stands in parentheses where a
// record would use braces.
TEST(DebugText, BuilderErrorsShowTheirTextInParentheses) {
  EXPECT_EQ(debug_text(GenericCommandBuilderError(GenericCommandBuilderError::UninitializedField{"kind"})),
            R"(UninitializedField("kind"))");
  // The quotes and the line break inside the message come out escaped, which keeps an error on one
  // line of a log.
  EXPECT_EQ(debug_text(GenericCommandBuilderError(GenericCommandBuilderError::ValidationError{"no \"scope\"\n"})),
            R"(ValidationError("no \"scope\"\n"))");
}

TEST(DebugText, CommandsNestTheirPayloadAndScope) {
  // The same nesting as a numbered patch record: a record holding a variant with a payload
  // record, next to a scope without ids.
  GenericCommand font_size{.kind = cmd::TeleprompterFontSizeUpdate{.font_size = 18.0},
                           .scope = Scope(TeleprompterScope{}),
                           .interaction = 3u};
  // A floating-point 18 keeps its ".0" while the integer 3 has none, so the text tells the two
  // apart. Optional fields that were not set are listed as None and not left out.
  EXPECT_EQ(debug_text(font_size),
            "GenericCommand { kind: TeleprompterFontSizeUpdate { font_size: 18.0 }, "
            "scope: Some(Teleprompter(TeleprompterScope)), transaction: None, interaction: Some(3), "
            "source_window: None }");

  // A command without a payload is just its name, as with records that have no fields.
  EXPECT_EQ(debug_text(CommandKind(cmd::RequestUndo{})), "RequestUndo");
  // The name is an optional field, hence Some(...). The C++ literal "a\\b" holds one backslash,
  // and the raw string shows it doubled by the escaping.
  EXPECT_EQ(debug_text(cmd::TakeNameUpdate{.name = "a\\b"}), R"(TakeNameUpdate { name: Some("a\\b") })");

  Take take{.id = "t1", .started_at = 0.25};
  // One entry is enough to show a map inside a record inside a command.
  take.clips["c1"] = Clip{.id = "c1", .media = "m1", .start_offset = 0.0};
  CommandKind create = cmd::TakeCreate{.take = take};
  // A map is written as {"key": value} and an empty list as []. The media_track and duration that
  // were not set show as None at the inner level too.
  EXPECT_EQ(debug_text(create),
            R"(TakeCreate { take: Take { id: "t1", name: None, started_at: 0.25, ended_at: None, )"
            R"(clips: {"c1": Clip { id: "c1", media: "m1", media_track: None, start_offset: 0.0, )"
            R"(duration: None }} }, medias: [] })");

  // A command whose payload was moved out still names its variant.
  CommandKind moved = std::move(create);
  // The source keeps its alternative but has no payload to read, so a marker stands where the
  // fields would be. Printing such a command must neither fail nor show stale values.
  EXPECT_EQ(debug_text(create), "TakeCreate { <moved-from> }");  // NOLINT(bugprone-use-after-move)
  // The first 17 characters reach just past the first field's name, which is enough to show that
  // the payload arrived in the new owner.
  EXPECT_EQ(debug_text(moved).substr(0, 17), "TakeCreate { take");
}

TEST(DebugText, MenusShowTheCommandsTheyHold) {
  // Only the kind and scope are set; the other three fields must still appear in the menu's text.
  GenericCommand undo{.kind = cmd::RequestUndo{}, .scope = Scope(ProjectScope{.project_id = "p"})};
  // One item of each form: a full item, a separator and a builtin. Fields left out here, such as
  // primary and secondary, show their defaults.
  Menu menu{.items = {MenuItem::Item{.id = "u",
                                     .label = "Undo",
                                     .enabled = true,
                                     .command = undo,
                                     .accelerator = MenuItemAccellerator{.cmd_or_control = true, .key = "Z"}},
                      MenuItem::Separator{}, MenuItem::Builtin{.label = "Cut", .item = BuiltinMenuItem::Cut}}};
  // Menu items name the variant once and list its fields directly, unlike scopes, which repeat the
  // record's name. A plain bool is true or false, while an optional one is Some(true) or None, as
  // in the accelerator.
  EXPECT_EQ(debug_text(menu),
            R"(Menu { items: [Item { id: "u", label: "Undo", enabled: true, primary: false, secondary: false, )"
            R"(command: GenericCommand { kind: RequestUndo, scope: Some(Project(ProjectScope { project_id: "p" })), )"
            R"(transaction: None, interaction: None, source_window: None }, accelerator: Some(MenuItemAccellerator { )"
            R"(shift: None, meta: None, alt: None, control: None, cmd_or_control: Some(true), key: "Z" }) }, )"
            R"(Separator { primary: false, secondary: false }, Builtin { label: "Cut", enabled: false, )"
            R"(primary: false, secondary: false, item: Cut }] })");
}

TEST(DebugText, RecordsListEveryFieldInDeclaredOrder) {
  struct Row {
    // Holds the finished text, because the rows cover unrelated types that could not share one
    // field for the value.
    std::string text;
    const char* expected;
  };
  // Assigned from one alternative to get the enclosing type, so the row below tests the variant
  // and not the bare Camera record.
  SupportedSourceConfiguration camera = SupportedSourceConfiguration::Camera{.width = 1280, .height = 720, .framerate = 30.0};
  // A field that is named template_ because of the C++ keyword is shown as template. Small numbers
  // change form between the two in the token row: 1e-5 has an exponent, 0.0001 is written out. A
  // list stays [] when empty.
  const Row rows[] = {
      {debug_text(RenderTarget{.template_ = "youtube", .width = 1920, .height = 1080}),
       R"(RenderTarget { template: Some("youtube"), width: 1920, height: 1080 })"},
      {debug_text(ScreenBlurUpdate{}),
       "ScreenBlurUpdate { x_ratio: None, y_ratio: None, width_ratio: None, height_ratio: None, blur_kind: None }"},
      {debug_text(WizardDialog{}), "WizardDialog"},
      {debug_text(std::optional<ExportVideoDialog>(ExportVideoDialog{})), "Some(ExportVideoDialog)"},
      {debug_text(camera), "Camera { width: 1280, height: 720, framerate: 30.0 }"},
      {debug_text(CaptionsPosition(CaptionsPosition::Top{})), "Top"},
      {debug_text(CaptionsPosition(CaptionsPosition::Custom{0.1, 0.8, 0.8, 0.1})),
       "Custom { x_ratio: 0.1, y_ratio: 0.8, width_ratio: 0.8, height_ratio: 0.1 }"},
      {debug_text(MediaStatus(MediaStatus::Recovering{.progress = 0.5})), "Recovering { progress: 0.5 }"},
      {debug_text(MediaStatus(MediaStatus::Error{.error = "disk full"})), R"(Error { error: "disk full" })"},
      {debug_text(FramebufferMetadata{.id = "f1", .width = 1920.0, .height = 1080.0}),
       R"(FramebufferMetadata { id: "f1", width: 1920.0, height: 1080.0 })"},
      {debug_text(TranscriptionToken{.text = "hi", .start = 1e-5, .end = 0.0001}),
       R"(TranscriptionToken { text: "hi", start: 1e-5, end: 0.0001 })"},
      {debug_text(RecoveryDialog{.medias = {"m1", "m2"}}), R"(RecoveryDialog { medias: ["m1", "m2"] })"},
      {debug_text(RecoveryDialog{}), "RecoveryDialog { medias: [] }"},
      {debug_text(LSeq{"a0"}), R"(LSeq("a0"))"},
      {debug_text(PlaybackQuality::Faster), "Faster"},
      {debug_text(std::vector<MediaTrack>{MediaTrack::Video, MediaTrack::Audio}), "[Video, Audio]"},
      {debug_text(WindowState{.id = -3, .visible = true}), "WindowState { id: -3, visible: true }"},
  };
  for (const Row& row : rows) {
    // Both sides are fixed by the time the loop runs; a failure prints the two texts, which is
    // enough to find the row.
    EXPECT_EQ(row.text, row.expected);
  }
}

TEST(DebugText, NodesShowMapsInTheirOrderAndEveryValue) {
  // The script nests three levels, a text inside a paragraph inside the rich text, so the wrapping
  // of node variants is seen at each level.
  Scene scene{.id = "s1", .seq = LSeq{"O"}, .script = RichText{.content = {ParagraphNode{.content = {TextNode{.text = "Hello"}}}}}, .last_script_update = 18.0};
  // Added before t1 but expected after it, since the text follows the map's key order and not the
  // order of insertion. The negative zero must keep its sign and show as -0.0.
  scene.takes["t2"] = Take{.id = "t2", .ended_at = -0.0};
  // The tab and the quotes have to come out as escapes, also deep inside a nested value.
  scene.takes["t1"] = Take{.id = "t1", .name = "say \"hi\"\tnow"};
  // The order is an integer and shows as 3, next to the duration 2.5 and an unset start that shows
  // as 0.0.
  scene.timeline.segments["g1"] = SceneTimelineSegment{
      .id = "g1", .duration = 2.5, .kind = SceneTimelineSegmentKind::Layout{}, .order = 3};
  // Paragraph and Text repeat the record's name like scopes do, while Layout lists its fields
  // directly. The expected text is a raw string, so \" and \t in it are a backslash and a letter.
  EXPECT_EQ(debug_text(scene),
            R"(Scene { id: "s1", seq: LSeq("O"), name: None, script: Some(RichText { selection: None, content: )"
            R"([Paragraph(ParagraphNode { content: [Text(TextNode { text: Some("Hello"), bold: None, italic: None, )"
            R"(code: None, strike: None })] })] }), )"
            R"(last_script_update: Some(18.0), takes: {"t1": Take { id: "t1", name: Some("say \"hi\"\tnow"), )"
            R"(started_at: 0.0, ended_at: None, clips: {} }, "t2": Take { id: "t2", name: None, started_at: 0.0, )"
            R"(ended_at: Some(-0.0), clips: {} }}, timeline: SceneTimeline { segments: {"g1": SceneTimelineSegment { )"
            R"(id: "g1", start: 0.0, duration: 2.5, kind: Layout { layout_kind: None }, edited: false, group: None, )"
            R"(order: 3, created_at: 0.0 }} } })");

  Notification note{.id = "n1", .title = "line\nbreak \x01", .kind = NotificationKind::Warning,
                    .progress = std::numeric_limits<double>::quiet_NaN()};
  // Only the label is set, so the other fields of the action must each show None within the list.
  note.actions.push_back(NotificationAction{.label = "Open"});
  EXPECT_EQ(debug_text(note),
            R"(Notification { id: "n1", created_at: 0.0, title: "line\nbreak \u{1}", description: None, )"
            R"(kind: Warning, progress: Some(NaN), foreground: None, closeable: None, closed: false, )"
            R"(actions: [NotificationAction { label: "Open", command: None, close: None, delete: None, )"
            R"(primary: None }] })");
}

TEST(DebugText, AppendingAddsToTheEnd) {
  std::string line = "Failed to build command ";
  // The text is added without clearing the string or inserting a separator, so the space before
  // the error comes from the caller's own text.
  append_debug_text(line, GenericCommandBuilderError(GenericCommandBuilderError::UninitializedField{"kind"}));
  EXPECT_EQ(line, R"(Failed to build command UninitializedField("kind"))");
}

}  // namespace
}  // namespace ostrel::store
