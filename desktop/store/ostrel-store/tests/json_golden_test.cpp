// Exact JSON of the store types: key order on write (declaration order in text, byte order in
// trees), nulls for absent optionals, the tagged forms, the command envelope, and the reader
// errors whose texts and precedence depend on the type's declaration and on the input path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/json_samples.hpp"
#include "json_cases.hpp"

namespace ostrel::store {
namespace {

template <class T>
std::string tree_text(const T& v) {
  return json::print(json::to_tree(v));
}

// The keys of a JSON object text in the order they stand (buffered content keeps it).
std::vector<std::string> keys_of(std::string_view text) {
  std::vector<std::string> out;
  auto c = json::parse_content(text);
  EXPECT_TRUE(c.has_value()) << text;
  if (c && c->kind() == json::Kind::Object)
    for (const auto& [k, v] : c->as_map()) out.push_back(k);
  return out;
}

using Keys = std::vector<std::string>;

// ---- writers -----------------------------------------------------------------------------------

TEST(JsonWriters, TextKeepsDeclarationOrderTreesSortKeysByBytes) {
  const ProjectTimeline timeline{};
  EXPECT_EQ(json::to_text(timeline),
            R"({"background":{"main_kind":{"kind":"Solid","color":{"r":0,"g":0,"b":0}}},"cursor_style":null,)"
            R"("cursor_size_factor":0.0,"cursor_hide_camera_on_overlap":false,"cursor_hide_when_still":false,)"
            R"("cursor_following_mode":{"kind":"Auto"},"captions":null})");
  EXPECT_EQ(tree_text(timeline),
            R"({"background":{"main_kind":{"color":{"b":0,"g":0,"r":0},"kind":"Solid"}},"captions":null,)"
            R"("cursor_following_mode":{"kind":"Auto"},"cursor_hide_camera_on_overlap":false,)"
            R"("cursor_hide_when_still":false,"cursor_size_factor":0.0,"cursor_style":null})");

  // Maps keyed by id list their ids in byte order in both forms.
  Project project;
  for (const char* id : {"b", "a", "B"}) project.wallpapers[id] = Wallpaper{id, std::nullopt, std::nullopt};
  const std::string wallpapers = R"({"B":{"id":"B","thumbnail_path":null,"high_res_path":null},)"
                                 R"("a":{"id":"a","thumbnail_path":null,"high_res_path":null},)"
                                 R"("b":{"id":"b","thumbnail_path":null,"high_res_path":null}})";
  EXPECT_NE(json::to_text(project).find(R"("wallpapers":)" + wallpapers), std::string::npos);
  EXPECT_EQ(json::print(*json::to_tree(project).as_object().find("wallpapers")),
            R"({"B":{"high_res_path":null,"id":"B","thumbnail_path":null},)"
            R"("a":{"high_res_path":null,"id":"a","thumbnail_path":null},)"
            R"("b":{"high_res_path":null,"id":"b","thumbnail_path":null}})");

  // A command: the tag first in text; among the fields in the tree.
  const CommandKind reg = cmd::RequestPlayerRegister{"s", {}, std::nullopt};
  EXPECT_EQ(json::to_text(reg), R"({"kind":"request.player.register","session_id":"s","medias":[],"autoplay":null})");
  EXPECT_EQ(tree_text(reg), R"({"autoplay":null,"kind":"request.player.register","medias":[],"session_id":"s"})");

  // Records of the same fields in other orders keep their own order.
  EXPECT_EQ(keys_of(json::to_text(Source{})),
            (Keys{"id", "kind", "name", "status", "supported_configurations", "is_default", "transport"}));
  EXPECT_EQ(keys_of(json::to_text(SourceUpdate{})),
            (Keys{"id", "name", "kind", "status", "supported_configurations", "is_default", "transport"}));
  EXPECT_EQ(keys_of(json::to_text(ClipScope{})), (Keys{"scene_id", "take_id", "clip_id", "project_id"}));
}

TEST(JsonWriters, AbsentOptionalsAreNullAndNoKeyIsLeftOut) {
  EXPECT_EQ(json::to_text(CaptionsStyle{}),
            R"({"position":null,"paragraph_mode":null,"text_size":null,"text_color":null,"future_color":null,)"
            R"("background_color":null,"border_radius":null,"accent_color":null,"highlight_color":null,)"
            R"("casing_mode":null,"font_families":null,"bold":null,"italic":null,"stroke_color":null,)"
            R"("stroke_width":null})");
  EXPECT_EQ(json::to_tree(CaptionsStyle{}).as_object().size(), 15u);
  EXPECT_EQ(json::to_text(Wallpaper{"w", std::nullopt, std::nullopt}),
            R"({"id":"w","thumbnail_path":null,"high_res_path":null})");
  EXPECT_EQ(json::to_text(Wallpaper{"w", "", "/x"}), R"({"id":"w","thumbnail_path":"","high_res_path":"/x"})");
  // Empty records are empty objects, present or absent.
  EXPECT_EQ(json::to_text(WizardDialog{}), "{}");
  EXPECT_EQ(tree_text(ExportVideoDialog{}), "{}");
  Project project;
  EXPECT_NE(json::to_text(project).find(R"("export_video_dialog":null,)"), std::string::npos);
  project.export_video_dialog = ExportVideoDialog{};
  EXPECT_NE(json::to_text(project).find(R"("export_video_dialog":{},)"), std::string::npos);
  // An empty list and an empty map are written, not left out.
  EXPECT_EQ(json::to_text(RecoveryDialog{}), R"({"medias":[]})");
  EXPECT_EQ(json::to_text(SceneTimeline{}), R"({"segments":{}})");
}

TEST(JsonWriters, TaggedForms) {
  struct Row {
    std::string text;
    std::string tree;
  };
  auto row = [](const auto& v) { return Row{json::to_text(v), tree_text(v)}; };
  auto check = [](const Row& got, const std::string& text, const std::string& tree) {
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(got.tree, tree);
  };
  // A unit-only enum: an object holding the tag alone.
  check(row(TimelineTool::Cut), R"({"kind":"Cut"})", R"({"kind":"Cut"})");
  check(row(CaptureSyncAdjustmentReason::Explicit), R"({"kind":"Explicit"})", R"({"kind":"Explicit"})");
  // Unit and struct variants of an enum with data.
  check(row(MediaStatus{MediaStatus::Ready{}}), R"({"kind":"Ready"})", R"({"kind":"Ready"})");
  check(row(BackgroundMediaImportStatus{BackgroundMediaImportStatus::Error{"disk full"}}),
        R"({"kind":"Error","error":"disk full"})", R"({"error":"disk full","kind":"Error"})");
  check(row(ActiveScreen{ActiveScreen::Settings{SettingsTab::Editing, std::nullopt}}),
        R"({"kind":"Settings","tab":{"kind":"Editing"},"focused_setting_id":null})",
        R"({"focused_setting_id":null,"kind":"Settings","tab":{"kind":"Editing"}})");
  // A scope variant: the tag and the fields of the record it wraps, in one object.
  check(row(Scope{ClipScope{"s", "t", "c", "p"}}),
        R"({"kind":"Clip","scene_id":"s","take_id":"t","clip_id":"c","project_id":"p"})",
        R"({"clip_id":"c","kind":"Clip","project_id":"p","scene_id":"s","take_id":"t"})");
  check(row(Scope{RootScope{}}), R"({"kind":"Root"})", R"({"kind":"Root"})");
  // Commands: dotted names as tags.
  check(row(CommandKind{cmd::RequestUndo{}}), R"({"kind":"request.undo"})", R"({"kind":"request.undo"})");
  check(row(CommandKind{cmd::ProjectTimelineToolUpdate{TimelineTool::Selection}}),
        R"({"kind":"project.timeline.tool.update","tool":{"kind":"Selection"}})",
        R"({"kind":"project.timeline.tool.update","tool":{"kind":"Selection"}})");
  // The ordering key of scenes is a plain string.
  Scene scene;
  scene.seq = LSeq{"O!a"};
  EXPECT_NE(json::to_text(scene).find(R"("seq":"O!a",)"), std::string::npos);
  EXPECT_EQ(json::to_text(LSeq{"x\"y"}), R"("x\"y")");
}

TEST(JsonWriters, NonFiniteFloatsAreNull) {
  SceneTimelineSegmentKind::VideoClip clip;
  clip.clip_start = std::numeric_limits<double>::quiet_NaN();
  clip.speed = std::numeric_limits<double>::infinity();
  const SceneTimelineSegmentKind kind{clip};
  const std::string text = json::to_text(kind);
  EXPECT_NE(text.find(R"("clip_start":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("speed":null})"), std::string::npos) << text;
  const json::Value tree = json::to_tree(kind);
  EXPECT_TRUE(tree.as_object().find("clip_start")->is_null());
  EXPECT_TRUE(tree.as_object().find("speed")->is_null());
  // Read back: a required float refuses the null; an optional one reads it as none.
  EXPECT_EQ(via_text<SceneTimelineSegmentKind>(text), "invalid type: null, expected f64");
  EXPECT_EQ(via_tree<SceneTimelineSegmentKind>(text), "invalid type: null, expected f64");
  clip.clip_start = 2;
  auto back = read_ok<SceneTimelineSegmentKind>(json::to_text(SceneTimelineSegmentKind{clip}));
  ASSERT_NE(back.get_if<SceneTimelineSegmentKind::VideoClip>(), nullptr);
  EXPECT_EQ(back.get_if<SceneTimelineSegmentKind::VideoClip>()->clip_start, 2.0);
  EXPECT_EQ(back.get_if<SceneTimelineSegmentKind::VideoClip>()->speed, std::nullopt);
  // Float texts: shortest round-trip digits.
  Playback playback;
  playback.time = 1e16;
  playback.duration = 1e-7;
  playback.playback_speed = 0.00001;
  EXPECT_TRUE(json::to_text(playback).starts_with(R"({"time":1e16,"duration":1e-7,"playback_speed":0.00001,)"))
      << json::to_text(playback);
}

// ---- commands ----------------------------------------------------------------------------------

TEST(JsonCommands, TheEnvelopeHoldsTheWholeCommandUnderKind) {
  GenericCommand undo{cmd::RequestUndo{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const std::string text = R"({"kind":{"kind":"request.undo"},"scope":null,"transaction":null,)"
                           R"("interaction":null,"source_window":null})";
  EXPECT_EQ(json::to_text(undo), text);
  EXPECT_EQ(tree_text(undo), R"({"interaction":null,"kind":{"kind":"request.undo"},"scope":null,)"
                             R"("source_window":null,"transaction":null})");
  EXPECT_TRUE(read_ok<GenericCommand>(text) == undo);
  auto minimal = read_ok<GenericCommand>(R"({"kind":{"kind":"request.undo"}})");
  EXPECT_TRUE(minimal == undo);

  GenericCommand open{cmd::RequestProjectOpen{"/p", std::nullopt, true}, Scope{ProjectScope{"p1"}}, 7u, 0u, 4294967295u};
  const std::string open_text =
      R"({"kind":{"kind":"request.project.open","project_path":"/p","template":null,"create_if_not_exist":true},)"
      R"("scope":{"kind":"Project","project_id":"p1"},"transaction":7,"interaction":0,"source_window":4294967295})";
  EXPECT_EQ(json::to_text(open), open_text);
  EXPECT_TRUE(read_ok<GenericCommand>(open_text) == open);
  EXPECT_TRUE(*json::from_tree<GenericCommand>(json::to_tree(open)) == open);

  check_cases<GenericCommand>({
      same(R"({"kind":"request.undo"})", "invalid type: string \"request.undo\", expected internally tagged enum CommandKind"),
      same(R"({"scope":null})", "missing field `kind`"),
      same(R"({"kind":{}})", "missing field `kind`"),
      same(R"({"kind":{"kind":"request.undo"},"transaction":-1})", "invalid value: integer `-1`, expected u32"),
      same(R"({"kind":{"kind":"request.undo"},"transaction":4294967296})",
           "invalid value: integer `4294967296`, expected u32"),
      same(R"({"kind":{"kind":"request.undo"},"source_window":1.0})",
           "invalid type: floating point `1.0`, expected u32"),
      same(R"({"kind":{"kind":"request.undo"},"scope":{"kind":"Nowhere"}})",
           "unknown variant `Nowhere`, expected one of `Root`, `App`, `Settings`, `Windows`, `Activity`, "
           "`Permissions`, `RecentProjects`, `Notification`, `Recorder`, `Teleprompter`, `Capture`, `Player`, "
           "`FeedbackReporting`, `ProjectLoadingSession`, `Project`, `Scene`, `Take`, `Clip`, `Media`, "
           "`SceneTimeline`, `SceneTimelineSegment`, `Source`, `ProjectSource`, `ProjectTimeline`, "
           "`ProjectBackground`, `Playback`, `RenderTarget`, `Wallpaper`"),
      same(R"([{"kind":"request.undo"},null,1,2,3])", kOk),
  });
}

TEST(JsonCommands, EveryDottedNameSelectsItsCommand) {
  for (size_t i = 0; i < command_kind_count; ++i) {
    const auto id = static_cast<CommandKindId>(i);
    const std::string name(command_kind_name(id));
    SCOPED_TRACE(name);
    // The payload's field count, from the tree of a sample command of this kind.
    samples::Sampler sampler;
    CommandKind sample;
    samples::fill_variant(sampler, sample, i);
    const size_t fields = json::to_tree(sample).as_object().size() - 1;
    const std::string object = R"({"kind":")" + name + R"("})";
    const std::string array = R"([")" + name + R"("])";
    auto from_object = json::from_text<CommandKind>(object);
    auto from_array = json::from_text<CommandKind>(array);
    if (fields == 0) {
      // A command without fields reads from its tag alone.
      ASSERT_TRUE(from_object.has_value()) << from_object.error().text();
      EXPECT_EQ(from_object->id(), id);
      ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
      EXPECT_EQ(from_array->id(), id);
      EXPECT_EQ(json::to_text(*from_object), object);
      continue;
    }
    // A command with fields: the name was recognised, its payload then lacks its elements.
    ASSERT_FALSE(from_array.has_value());
    EXPECT_EQ(from_array.error().message, "invalid length 0, expected struct variant CommandKind::" +
                                              std::string(command_kind_variant_name(id)) + " with " +
                                              std::to_string(fields) + (fields == 1 ? " element" : " elements"));
    if (!from_object) {
      EXPECT_EQ(from_object.error().message.substr(0, 15), "missing field `");
    }
    else EXPECT_EQ(from_object->id(), id);
  }
}

TEST(JsonCommands, AnUnknownNameListsEveryNameInDeclaredOrder) {
  std::string list;
  for (size_t i = 0; i < command_kind_count; ++i)
    list += (i ? ", `" : "`") + std::string(command_kind_name(static_cast<CommandKindId>(i))) + "`";
  for (const std::string& bad : std::initializer_list<std::string>{"", "exi", "exit ", " exit", "Exit", "Request.undo", "request.und", "request.undoo",
                          "request.project.timeline.background.main_kind.import_from_media.", std::string(64, 'x')}) {
    const std::string expected = "unknown variant `" + bad + "`, expected one of " + list;
    EXPECT_EQ(via_text<CommandKind>(R"({"kind":")" + bad + R"("})"), expected);
    EXPECT_EQ(via_tree<CommandKind>(R"({"kind":")" + bad + R"("})"), expected);
    EXPECT_EQ(via_content<CommandKind>(R"([")" + bad + R"("])"), expected);
  }
  const std::string message = via_text<CommandKind>(R"({"kind":"request.Undo"})");
  const std::string head =
      "unknown variant `request.Undo`, expected one of `app.active_screen.update`, `select.active_project_tool`, ";
  EXPECT_EQ(message.substr(0, head.size()), head);
  const std::string tail = "`request.preload_transcription_models`, `settings.transcription_model.update`";
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
  // The shortest and the longest names are recognised.
  EXPECT_EQ(read_ok<CommandKind>(R"({"kind":"exit"})").id(), CommandKindId::Exit);
  const auto longest =
      read_ok<CommandKind>(R"({"kind":"request.project.timeline.background.main_kind.import_from_media"})");
  EXPECT_EQ(longest.id(), CommandKindId::RequestProjectTimelineBackgroundMainKindImportFromMedia);
  EXPECT_EQ(read_ok<CommandKind>(R"({"kind":"request.undo"})").id(), CommandKindId::RequestUndo);
}

TEST(JsonCommands, IntegerTagsSelectByPositionOnlyInBufferedContent) {
  check_cases<CommandKind>({
      {R"({"kind":231})", "invalid type: integer `231`, expected variant identifier",
       "invalid type: integer `231`, expected variant identifier", kOk},
      {R"({"kind":289})", "invalid type: integer `289`, expected variant identifier",
       "invalid type: integer `289`, expected variant identifier",
       "invalid value: integer `289`, expected variant index 0 <= i < 289"},
      same(R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"),
      same(R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"),
      same(R"({"kind":1.5})", "invalid type: floating point `1.5`, expected variant identifier"),
  });
  EXPECT_EQ(json::from_content<CommandKind>(*json::parse_content(R"({"kind":231})"))->id(), CommandKindId::RequestUndo);
  EXPECT_EQ(json::from_content<CommandKind>(*json::parse_content(R"({"kind":288})"))->id(),
            CommandKindId::SettingsTranscriptionModelUpdate);
  // A page message arrives as a tree: its command refuses an integer tag, while an enum inside
  // the payload is buffered and may be chosen by position (Cut is the second tool).
  EXPECT_EQ(via_tree<GenericCommand>(R"({"kind":{"kind":231}})"), "invalid type: integer `231`, expected variant identifier");
  auto tool = json::from_tree<GenericCommand>(*json::parse(R"({"kind":{"kind":"project.timeline.tool.update","tool":{"kind":1}}})"));
  ASSERT_TRUE(tool.has_value()) << tool.error().text();
  ASSERT_NE(tool->kind.get_if<cmd::ProjectTimelineToolUpdate>(), nullptr);
  EXPECT_EQ(tool->kind.get_if<cmd::ProjectTimelineToolUpdate>()->tool, TimelineTool::Cut);
  EXPECT_EQ(via_content<PlayerStatus>(R"({"kind":6})"), "invalid value: integer `6`, expected variant index 0 <= i < 6");
  EXPECT_EQ(json::from_content<PlayerStatus>(*json::parse_content(R"({"kind":4})")).value(), PlayerStatus::End);
}

TEST(JsonCommands, PayloadErrors) {
  check_cases<CommandKind>({
      // Fields in declared order: start_countdown (optional), then target.
      same(R"({"kind":"request.recorder.open","start_countdown":true})", "missing field `target`"),
      same(R"({"start_countdown":true,"kind":"request.recorder.open"})", "missing field `target`"),
      same(R"(["request.recorder.open",true])",
           "invalid length 1, expected struct variant CommandKind::RequestRecorderOpen with 2 elements"),
      same(R"(["request.recorder.open",null,{"project_id":"p","scene_id":"s","sources":[]}])", kOk),
      same(R"(["request.recorder.open",true,["p","s",["a"]],1])", "invalid length 3, expected 2 elements in sequence"),
      same(R"({"kind":"request.open_url"})", "missing field `url`"),
      same(R"(["request.open_url","a","b"])", "invalid length 2, expected 1 element in sequence"),
      same(R"(["request.open_url"])", "invalid length 0, expected struct variant CommandKind::RequestOpenUrl with 1 element"),
      same(R"({"kind":"request.open_url","url":5})", "invalid type: integer `5`, expected a string"),
      {R"({"kind":"request.open_url","url":"a","url":"b"})", "duplicate field `url`", kOk, "duplicate field `url`"},
      same(R"({"kind":"request.undo","ignored":[1,{"x":2}]})", kOk),
      same(R"(["request.undo",1])", "invalid length 1, expected 0 elements in sequence"),
      same(R"({"kind":"project.scene.split","position":2147483648})",
           "invalid value: integer `2147483648`, expected i32"),
      same(R"({"kind":"project.scene.split","position":1.0})", "invalid type: floating point `1.0`, expected i32"),
      same(R"({"kind":"project.timeline.tool.update","tool":"Cut"})",
           "invalid type: string \"Cut\", expected internally tagged enum TimelineTool"),
      same(R"({"kind":"app.active_screen.update","screen":{"kind":"Settings"}})", "missing field `tab`"),
  });
}

// ---- readers -----------------------------------------------------------------------------------

TEST(JsonReaders, TheFirstMissingFieldInDeclaredOrderIsNamed) {
  json::Value project = json::to_tree(Project{});
  project.as_object().erase("wallpapers");
  project.as_object().erase("name");
  EXPECT_EQ(json::from_tree<Project>(project).error().message, "missing field `name`");
  EXPECT_EQ(json::from_text<Project>(json::print(project)).error().message, "missing field `name`");
  project.as_object().insert("name", json::Value("n"));
  EXPECT_EQ(json::from_tree<Project>(project).error().message, "missing field `wallpapers`");
  // Optional fields may be absent.
  EXPECT_EQ(via_text<Wallpaper>(R"({"id":"w"})"), kOk);
  EXPECT_EQ(via_text<Wallpaper>(R"({"thumbnail_path":"t"})"), "missing field `id`");
  check_cases<SceneScope>({same(R"({})", "missing field `project_id`"), same(R"({"scene_id":"s"})", "missing field `project_id`")});
}

TEST(JsonReaders, UnknownVariantListsInDeclaredOrder) {
  EXPECT_EQ(via_text<PlayerStatus>(R"({"kind":"idle"})"),
            "unknown variant `idle`, expected one of `Idle`, `Loading`, `Playing`, `Paused`, `End`, `Error`");
  EXPECT_EQ(via_tree<LayoutFitBehavior>(R"({"kind":"cover"})"), "unknown variant `cover`, expected `Cover` or `Padding`");
  EXPECT_EQ(via_content<SupportedSourceConfiguration>(R"({"kind":"Screen"})"),
            "unknown variant `Screen`, expected `Camera`");
  EXPECT_EQ(via_text<CaptureSyncAdjustmentReason>(R"({"kind":"explicit"})"),
            "unknown variant `explicit`, expected `Explicit` or `Bluetooth`");
  EXPECT_EQ(via_text<MediaStatus>(R"({"kind":"error","error":"x"})"),
            "unknown variant `error`, expected one of `Recording`, `Ready`, `Recovering`, `Error`");
}

TEST(JsonReaders, ArrayLengthTextsDependOnThePath) {
  // A record at the top of a text: the surplus element is left over text.
  EXPECT_EQ(json::from_text<RenderTarget>("[null,1920,1080,1]").error().text(), "trailing characters at line 1 column 17");
  EXPECT_EQ(via_tree<RenderTarget>("[null,1920,1080,1]"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(via_content<RenderTarget>("[null,1920,1080,1]"), "invalid length 4, expected 3 elements in sequence");
  // The same surplus inside a tagged value is buffered.
  check_cases<CommandKind>({
      same(R"({"kind":"project.render_target.update","target":[null,1920,1080,1]})",
           "invalid length 4, expected 3 elements in sequence"),
      same(R"({"kind":"project.render_target.update","target":[null,1920]})",
           "invalid length 2, expected struct RenderTarget with 3 elements"),
      same(R"({"kind":"project.render_target.update","target":["youtube",1920,1080]})", kOk),
  });
  // A six-element envelope from a page (a tree) and from text.
  check_cases<GenericCommand>({
      {R"([{"kind":"request.undo"},null,1,2,3,4])", "trailing characters", "invalid length 6, expected fewer elements in array",
       "invalid length 6, expected 5 elements in sequence"},
      same(R"([{"kind":"request.undo"},null,1,2])", "invalid length 4, expected struct GenericCommand with 5 elements"),
      same(R"(5)", "invalid type: integer `5`, expected struct GenericCommand"),
  });
}

TEST(JsonReaders, TreesMeetKeysInByteOrderAndHaveNoRepeats) {
  // Two bad fields: text meets `transaction` first, a tree meets `interaction` first.
  const std::string two_errors = R"({"kind":{"kind":"request.undo"},"transaction":1.5,"interaction":"1"})";
  EXPECT_EQ(via_text<GenericCommand>(two_errors), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(via_tree<GenericCommand>(two_errors), "invalid type: string \"1\", expected u32");
  // A repeated command: a tree kept the last one, text refuses it.
  const std::string repeated = R"({"kind":{"kind":"request.undo"},"kind":{"kind":"request.redo"}})";
  auto tree = json::from_tree<GenericCommand>(*json::parse(repeated));
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->kind.id(), CommandKindId::RequestRedo);
  EXPECT_EQ(via_text<GenericCommand>(repeated), "duplicate field `kind`");
  // Inside a menu item of a command read from text, the repeat is buffered and refused too.
  const std::string menu =
      R"({"kind":{"kind":"request.context_menu.show","menu":{"items":[{"kind":"Item","id":"i","label":"l",)"
      R"("enabled":true,"primary":false,"secondary":false,"command":)" +
      repeated + "}]}}}";
  EXPECT_EQ(via_text<GenericCommand>(menu), "duplicate field `kind`");
  auto from_tree = json::from_tree<GenericCommand>(*json::parse(menu));
  ASSERT_TRUE(from_tree.has_value()) << from_tree.error().text();
  const auto* show = from_tree->kind.get_if<cmd::RequestContextMenuShow>();
  ASSERT_NE(show, nullptr);
  ASSERT_EQ(show->menu.items.size(), 1u);
  const auto* item = show->menu.items[0].get_if<MenuItem::Item>();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->command->kind.id(), CommandKindId::RequestRedo);
  // Duplicates against bad values: the first failure wins.
  check_cases<MediaStatus>({
      {R"({"kind":"Error","error":5,"error":"x"})", "invalid type: integer `5`, expected a string", kOk,
       "invalid type: integer `5`, expected a string"},
      {R"({"kind":"Error","error":"x","error":5})", "duplicate field `error`",
       "invalid type: integer `5`, expected a string", "duplicate field `error`"},
      {R"({"kind":"Error","error":null,"error":"x"})", "invalid type: null, expected a string", kOk,
       "invalid type: null, expected a string"},
  });
}

TEST(JsonReaders, UnitVariants) {
  check_cases<TimelineTool>({
      same(R"({"kind":"Cut","x":1})", kOk),
      same(R"({"x":{"kind":"Selection"},"kind":"Cut"})", kOk),
      same(R"(["Cut"])", kOk),
      same(R"(["Cut",1])", "invalid length 1, expected 0 elements in sequence"),
      same(R"("Cut")", "invalid type: string \"Cut\", expected internally tagged enum TimelineTool"),
      same(R"(1)", "invalid type: integer `1`, expected internally tagged enum TimelineTool"),
      same(R"(null)", "invalid type: null, expected internally tagged enum TimelineTool"),
      same(R"({})", "missing field `kind`"),
      same(R"([])", "missing field `kind`"),
      {R"({"kind":"Cut","kind":"Cut"})", "duplicate field `kind`", kOk, "duplicate field `kind`"},
  });
  EXPECT_EQ(read_ok<TimelineTool>(R"({"kind":"Cut","x":1})"), TimelineTool::Cut);
  EXPECT_EQ(read_ok<TimelineTool>(R"(["Selection"])"), TimelineTool::Selection);
  check_cases<MediaStatus>({
      same(R"({"kind":"Ready","progress":"anything"})", kOk),
      same(R"(["Ready",0.5])", "invalid length 1, expected 0 elements in sequence"),
      same(R"(["Recovering"])", "invalid length 0, expected struct variant MediaStatus::Recovering with 1 element"),
      same(R"({"kind":"Recovering"})", "missing field `progress`"),
  });
}

TEST(JsonReaders, PositionalFormsFollowTheDeclaredFieldOrder) {
  // LayoutKind::Corner: main_source, corner_source, corner_shape, main_fit.
  auto corner = read_ok<LayoutKind>(R"(["Corner",[null,0],[{"kind":"Camera"},1],{"kind":"Circle"},{"kind":"Cover"}])");
  const auto* c = corner.get_if<LayoutKind::Corner>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->main_source.layer_index, 0);
  EXPECT_EQ(c->corner_source.content_kind, VideoContentKind::Camera);
  EXPECT_EQ(c->corner_shape, LayoutCornerShape::Circle);
  EXPECT_EQ(c->main_fit, LayoutFitBehavior::Cover);
  EXPECT_EQ(via_text<LayoutKind>(R"(["Corner",[null,0],[null,1],{"kind":"Cover"},{"kind":"Circle"}])"),
            "unknown variant `Cover`, expected one of `RoundedRect`, `Circle`, `Squircle`");
  // Delete names the project first, duplicate names the path first.
  auto del = read_ok<CommandKind>(R"(["request.project.delete","id","path"])");
  EXPECT_EQ(del.get_if<cmd::RequestProjectDelete>()->project_id, "id");
  EXPECT_EQ(del.get_if<cmd::RequestProjectDelete>()->project_path, "path");
  auto dup = read_ok<CommandKind>(R"(["request.project.duplicate","path","id"])");
  EXPECT_EQ(dup.get_if<cmd::RequestProjectDuplicate>()->project_path, "path");
  EXPECT_EQ(dup.get_if<cmd::RequestProjectDuplicate>()->project_id, "id");
  // content_kind is the 9th field of an audio clip and the 6th of a video clip.
  const Keys audio = keys_of(json::to_text(SceneTimelineSegmentKind{SceneTimelineSegmentKind::AudioClip{}}));
  const Keys video = keys_of(json::to_text(SceneTimelineSegmentKind{SceneTimelineSegmentKind::VideoClip{}}));
  ASSERT_EQ(audio.size(), 12u);
  ASSERT_EQ(video.size(), 10u);
  EXPECT_EQ(audio[9], "content_kind");  // after the tag
  EXPECT_EQ(video[6], "content_kind");
  // The clip scope holds the project id last.
  auto clip = read_ok<Scope>(R"(["Clip","s","t","c","p"])");
  EXPECT_TRUE(clip == (Scope{ClipScope{"s", "t", "c", "p"}}));
  // A source update names before kind; a source kind before name.
  auto update = read_ok<SourceUpdate>(R"(["id","name",{"kind":"Camera"},{"kind":"Connected"},[],true,null])");
  EXPECT_EQ(update.name, "name");
  EXPECT_EQ(via_text<Source>(R"(["id","name",{"kind":"Camera"},{"kind":"Connected"},[],true,null])"),
            "invalid type: string \"name\", expected internally tagged enum SourceKind");
}

TEST(JsonReaders, EmptyRecordsScopesAndOrderingKeys) {
  check_cases<WizardDialog>({
      same("{}", kOk),
      same(R"({"anything":[1,2]})", kOk),
      same("[]", kOk),
      {"[1]", "trailing characters", "invalid length 1, expected fewer elements in array",
       "invalid length 1, expected 0 elements in sequence"},
      same("null", "invalid type: null, expected struct WizardDialog"),
  });
  check_cases<Scope>({
      same(R"({"kind":"Root","extra":1})", kOk),
      same(R"({"project_id":"p","kind":"Clip","clip_id":"c","take_id":"t","scene_id":"s"})", kOk),
      same(R"({"kind":"Clip","project_id":"p"})", "missing field `scene_id`"),
      same(R"(["Clip","s"])", "invalid length 1, expected struct ClipScope with 4 elements"),
      same(R"(["Root",1])", "invalid length 1, expected 0 elements in sequence"),
      same(R"(null)", "invalid type: null, expected internally tagged enum Scope"),
      same(R"({"kind":"Project","project_id":7})", "invalid type: integer `7`, expected a string"),
  });
  check_cases<LSeq>({
      same(R"("O!a")", kOk),
      same("5", "invalid type: integer `5`, expected a string"),
      same(R"({"value":"x"})", "invalid type: map, expected a string"),
  });
  EXPECT_EQ(read_ok<LSeq>(R"("O!a")").value, "O!a");
  // The script of a scene is a rich-text document; an absent script is null.
  auto scene = read_ok<Scene>(R"({"id":"s","seq":"O","name":null,"script":{"content":[{"type":"quote","content":[]}]},)"
                              R"("last_script_update":null,"takes":{},"timeline":{"segments":{}}})");
  ASSERT_TRUE(scene.script.has_value());
  EXPECT_EQ(json::to_text(*scene.script), R"({"selection":null,"content":[{"type":"quote","content":[]}]})");
  EXPECT_EQ(read_ok<Scene>(R"({"id":"s","seq":"O","name":null,"script":null,"last_script_update":null,)"
                           R"("takes":{},"timeline":{"segments":{}}})")
                .script,
            std::nullopt);
}

TEST(JsonReaders, ScalarFieldTexts) {
  auto color = [](std::string v) { return R"({"r":)" + v + R"(,"g":0,"b":0})"; };
  check_cases<RgbColor>({
      same(color("2147483647"), kOk),
      same(color("-2147483648"), kOk),
      same(color("2147483648"), "invalid value: integer `2147483648`, expected i32"),
      same(color("1.0"), "invalid type: floating point `1.0`, expected i32"),
      same(color("true"), "invalid type: boolean `true`, expected i32"),
      same(color("null"), "invalid type: null, expected i32"),
  });
  check_cases<Store>({
      same(R"({"root":[],"patch_sequence":1})", "invalid length 0, expected struct Root with 15 elements"),
  });
  auto device = [](std::string v) { return R"({"id":"d","name":"n","is_default":)" + v + "}"; };
  check_cases<AudioOutputDevice>({
      same(device("1"), "invalid type: integer `1`, expected a boolean"),
      same(device("\"true\""), "invalid type: string \"true\", expected a boolean"),
      same(device("false"), kOk),
  });
  auto metadata = [](std::string v) { return R"({"id":"f","width":)" + v + R"(,"height":1})"; };
  EXPECT_EQ(read_ok<FramebufferMetadata>(metadata("2")).width, 2.0);
  EXPECT_EQ(read_ok<FramebufferMetadata>(metadata("-3")).width, -3.0);
  EXPECT_EQ(via_text<FramebufferMetadata>(metadata("\"2\"")), "invalid type: string \"2\", expected f64");
  EXPECT_EQ(via_text<RecoveryDialog>(R"({"medias":{}})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(via_text<SceneTimeline>(R"({"segments":[]})"), "invalid type: sequence, expected a map");
  // A later repeat of an id in a keyed map replaces the earlier entry.
  auto update = read_ok<CommandKind>(
      R"({"kind":"project.wallpapers.update","wallpapers":{"a":{"id":"1"},"a":{"id":"2"}}})");
  EXPECT_EQ(update.get_if<cmd::ProjectWallpapersUpdate>()->wallpapers.at("a").id, "2");
}

TEST(JsonReaders, ReadingReplacesTheWholeValue) {
  // A value read into a record that held other data keeps nothing of it.
  Wallpaper w{"old", "t", "h"};
  json::TextReader reader(R"({"id":"new"})");
  json::TextDe de(reader);
  ASSERT_TRUE(json::Codec<Wallpaper>::read(de, w).has_value());
  EXPECT_EQ(w, (Wallpaper{"new", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace ostrel::store

namespace ostrel::store {
namespace {

// Text whose tag comes first is read member by member instead of being buffered whole; what it
// reports must stay what buffering reports, position included: a member that does not read fails
// only once the whole object is read, a text error or a repeated tag anywhere in the object comes
// first, and members are read with the rules of buffered content (array lengths, variant forms).
template <class T>
std::string outcome(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return r.error().text();
  return "ok " + json::to_text(*r);
}

TEST(JsonReaders, TaggedTextReadsAsIfBuffered) {
  struct Row {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view expected;
  };
  using Kind = PersistedSceneTimelineSegmentKind;
  const Row rows[] = {
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":5,"take_id":"t","clip_id":"c","clip_start":0})",
       "invalid type: integer `5`, expected a string at line 1 column 76"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":5,"take_id":x})",
       "expected value at line 1 column 44"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":5,"kind":"AudioClip"})",
       "duplicate field `kind` at line 1 column 40"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":5,"kind" 1})",
       "expected `:` at line 1 column 41"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s","scene_id":"s","take_id":[1,]})",
       "trailing comma at line 1 column 64"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s","scene_id":"s"})",
       "duplicate field `scene_id` at line 1 column 50"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s","scene_id":"s","kind":"VideoClip"})",
       "duplicate field `kind` at line 1 column 57"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s"} )",
       "missing field `take_id` at line 1 column 35"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":5)",
       "EOF while parsing an object at line 1 column 32"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":5,)",
       "EOF while parsing a value at line 1 column 33"},
      {outcome<Kind>, R"({"kind":"VideoClip","crop":[1,2,3,4,5],"scene_id":"s","take_id":"t","clip_id":"c","clip_start":0})",
       "invalid length 5, expected 4 elements in sequence at line 1 column 97"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"content_kind":1})",
       "invalid type: integer `1`, expected internally tagged enum PersistedVideoContentKind at line 1 column 95"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"content_kind":{"Screen":null,"x":1}})",
       "missing field `kind` at line 1 column 115"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"content_kind":"Screen"}x)",
       "invalid type: string \"Screen\", expected internally tagged enum PersistedVideoContentKind at line 1 column 102"},
      {outcome<Kind>, R"({"kind":"ScreenZoom","x":[1,{"y":null}],"screen_zoom":{"zoom_factor":2,"focus_point":null}})",
       "ok {\"kind\":\"ScreenZoom\",\"screen_zoom\":{\"kind\":\"PersistedScreenZoom\",\"zoom_factor\":2.0,\"focus_point\":null}}"},
      {outcome<Kind>, R"({"kind":"ScreenZoom","screen_zoom":{"zoom_factor":"2"},"x":[1,{"y":nul}]})",
       "expected ident at line 1 column 71"},
      {outcome<Kind>, R"({"kind":"Layout","layout_kind_v2":null,"layout_kind":null})",
       "ok {\"kind\":\"Layout\",\"layout_kind_v2\":null,\"layout_kind\":null}"},
      {outcome<Kind>, R"({"kind":"Layout"  ,  "layout_kind":{"kind":"Nope"}  }  )",
       "unknown variant `Nope`, expected one of `CameraFullscreen`, `ScreenFullscreen`, `VideoFullscreen`, `ScreenWithCameraCorner`, `ScreenWithCameraSide`, `Custom` at line 1 column 53"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0})",
       "ok {\"kind\":\"VideoClip\",\"scene_id\":\"s\",\"take_id\":\"t\",\"clip_id\":\"c\",\"clip_start\":0.0,\"collapse_group_id\":null,\"content_kind\":null,\"mirrored\":null,\"crop\":null,\"speed\":null}"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"speed":"fast","mirrored":[)",
       "EOF while parsing a list at line 1 column 105"},
      {outcome<Kind>, "{\"kind\":\"VideoClip\",\n\"scene_id\":5,\n\"take_id\":\"t\"\n}",
       "invalid type: integer `5`, expected a string at line 4 column 1"},
      {outcome<InlineNode>, R"({"type":"text","bold":1,"text":"a"})",
       "invalid type: integer `1`, expected a boolean at line 1 column 35"},
      {outcome<InlineNode>, R"({"type":"text","bold":true,"type":"text"})",
       "duplicate field `type` at line 1 column 34"},
      {outcome<InlineNode>, R"({"type":"text","bold":true,"text":x})",
       "expected value at line 1 column 35"},
      {outcome<BlockNode>, R"({"type":"paragraph","content":[{"type":"text","bold":5},{"type":"text","text":"b"}]})",
       "invalid type: integer `5`, expected a boolean at line 1 column 84"},
      {outcome<BlockNode>, R"({"type":"paragraph","content":[{"type":"text","text":"a"},{"text":"b","type":"text"}]})",
       "ok {\"type\":\"paragraph\",\"content\":[{\"type\":\"text\",\"text\":\"a\",\"bold\":null,\"italic\":null,\"code\":null,\"strike\":null},{\"type\":\"text\",\"text\":\"b\",\"bold\":null,\"italic\":null,\"code\":null,\"strike\":null}]}"},
      {outcome<SceneTimelineSegment>, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"VideoClip","scene_id":5},"edited":false,"group":null,"order":0,"created_at":0})",
       "invalid type: integer `5`, expected a string at line 1 column 73"},
      {outcome<SceneTimelineSegment>, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"ScreenZoom","screen_zoom":null,"kind":1},"edited":false})",
       "duplicate field `kind` at line 1 column 87"},
      {outcome<SceneTimelineSegment>, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"ScreenZoom","screen_zoom":null},"edited":false,"order":0,"created_at":0})",
       "ok {\"id\":\"g\",\"start\":0.0,\"duration\":1.0,\"kind\":{\"kind\":\"ScreenZoom\",\"screen_zoom\":null},\"edited\":false,\"group\":null,\"order\":0,\"created_at\":0.0}"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"content_kind":{"kind":1}})",
       "ok {\"kind\":\"VideoClip\",\"scene_id\":\"s\",\"take_id\":\"t\",\"clip_id\":\"c\",\"clip_start\":0.0,\"collapse_group_id\":null,\"content_kind\":{\"kind\":\"Screen\"},\"mirrored\":null,\"crop\":null,\"speed\":null}"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s\n\u0041\ud83d\ude00","take_id":"t","clip_id":"c","clip_start":-0,"crop":[0,0.5,1e0,1],"speed":18446744073709551615})",
       "ok {\"kind\":\"VideoClip\",\"scene_id\":\"s\\nA\xF0\x9F\x98\x80\",\"take_id\":\"t\",\"clip_id\":\"c\",\"clip_start\":-0.0,\"collapse_group_id\":null,\"content_kind\":null,\"mirrored\":null,\"crop\":{\"x_ratio\":0.0,\"y_ratio\":0.5,\"width_ratio\":1.0,\"height_ratio\":1.0},\"speed\":1.8446744073709552e19}"},
      {outcome<Kind>, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"crop":{"x_ratio":1,"y_ratio":2,"width_ratio":3,"height_ratio":4,"x_ratio":1}})",
       "duplicate field `x_ratio` at line 1 column 156"},
      {outcome<Kind>, R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"noise_cancelling_mode":{"kind":"Speed"},"content_kind":{"kind":"SystemSound","kind":"Microphone"}})",
       "duplicate field `kind` at line 1 column 177"},
      {outcome<IPCMessage>, R"({"type":"ipc","message":{"b":1,"a":[2,{"c":null}],"b":3}})",
       "ok {\"type\":\"ipc\",\"message\":{\"a\":[2,{\"c\":null}],\"b\":3}}"},
      {outcome<IPCMessage>, R"({"type":"ipc","message":[1,-0,1.5e2,18446744073709551615,-9223372036854775808,"\u00e9"],"extra":{"b":[]}})",
       "ok {\"type\":\"ipc\",\"message\":[1,-0.0,150.0,18446744073709551615,-9223372036854775808,\"\xC3\xA9\"]}"},
      {outcome<IPCMessage>, R"({"type":"ipc","message":{"x":{"y":[{}]}},"message":1})",
       "duplicate field `message` at line 1 column 53"},
      {outcome<IPCMessage>, R"({"type":"control","message":{"type":"shortcut","ctrl":true,"shift":false,"meta":false,"alt":false,"code":"KeyA"}})",
       "ok {\"type\":\"control\",\"message\":{\"type\":\"shortcut\",\"ctrl\":true,\"shift\":false,\"meta\":false,\"alt\":false,\"code\":\"KeyA\"}}"},
      {outcome<IPCMessage>, R"({"type":"control","message":{"type":"set-min-size","width":1.5,"height":2}})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 75"},
      {outcome<IPCMessage>, R"({"type":"control","message":{"type":"set-min-size","width":1,"height":2},"message":{"type":"close"}})",
       "duplicate field `message` at line 1 column 100"},
      {outcome<BlockNode>, R"({"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]}]}]}]}]}]}]})",
       "ok {\"type\":\"quote\",\"content\":[{\"type\":\"quote\",\"content\":[{\"type\":\"quote\",\"content\":[{\"type\":\"quote\",\"content\":[{\"type\":\"quote\",\"content\":[{\"type\":\"quote\",\"content\":[{\"type\":\"paragraph\",\"content\":[{\"type\":\"text\",\"text\":\"a\",\"bold\":null,\"italic\":null,\"code\":null,\"strike\":null}]}]}]}]}]}]}]}"},
      {outcome<BlockNode>, R"({"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"paragraph","content":[{"type":"text","bold":5}]}]}]}]}]}]}]})",
       "invalid type: integer `5`, expected a boolean at line 1 column 231"},
      {outcome<BlockNode>, R"({"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"quote","content":[{"type":"paragraph","content":[{"type":"text","bold":5}]}]}]}]}]}]}],"x":nul})",
       "expected ident at line 1 column 239"},
      {outcome<BlockNode>, R"({"type":"quote","content":[{"type":0,"content":[{"type":0,"text":"i"}]},{"type":"heading","level":-1,"content":[]}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 116"},
      {outcome<PersistedVideoContentKind>, R"({"kind":"Screen"})",
       "ok {\"kind\":\"Screen\"}"},
      {outcome<PersistedVideoContentKind>, R"({"kind":"Screen","x":[1,{"y":2}],"z":null})",
       "ok {\"kind\":\"Screen\"}"},
      {outcome<PersistedVideoContentKind>, R"({"kind":"Screen","kind":"Camera"})",
       "duplicate field `kind` at line 1 column 24"},
      {outcome<PersistedVideoContentKind>, R"({"kind":"Screen","x":[1,]})",
       "trailing comma at line 1 column 25"},
      {outcome<PersistedVideoContentKind>, R"({"x":1,"kind":"Camera"})",
       "ok {\"kind\":\"Camera\"}"},
      {outcome<PersistedVideoContentKind>, R"({"kind":"Nope","x":1})",
       "unknown variant `Nope`, expected `Camera` or `Screen` at line 1 column 14"},
      {outcome<PersistedVideoContentKind>, R"({"kind":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {outcome<PersistedVideoContentKind>, R"(["Screen"])",
       "ok {\"kind\":\"Screen\"}"},
      {outcome<PersistedVideoContentKind>, R"(["Screen",1])",
       "invalid length 1, expected 0 elements in sequence at line 1 column 12"},
      {outcome<PersistedVideoContentKind>, R"({"kind":"Screen"} x)",
       "trailing characters at line 1 column 19"},
      {outcome<PersistedVideoContentKind>, R"({"kind":"Screen",})",
       "trailing comma at line 1 column 18"},
      {outcome<PersistedVideoContentKind>, R"({})",
       "missing field `kind` at line 1 column 1"},
      {outcome<PersistedVideoContentKind>, R"({"kind":"Screen","x":1e400})",
       "number out of range at line 1 column 26"},
      {outcome<PersistedVideoContentKind>, R"({"kind":"Screen","x":"\ud800"})",
       "unexpected end of hex escape at line 1 column 28"},
      {outcome<PersistedVideoContentKind>, R"({"kind":"Screen","x":1)",
       "EOF while parsing an object at line 1 column 22"},
      {outcome<Kind>, R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"noise_cancelling_mode":{"kind":"Speed","kind":"Auto"}})",
       "duplicate field `kind` at line 1 column 133"},
      {outcome<Kind>, R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"content_kind":{"kind":"Microphone","y":nul}})",
       "expected ident at line 1 column 122"},
      {outcome<Kind>, R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"content_kind":{"kind":"Microphone","y":{}},"noise_cancelling_mode":{"kind":"Quality"}})",
       "ok {\"kind\":\"AudioClip\",\"scene_id\":\"s\",\"take_id\":\"t\",\"clip_id\":\"c\",\"clip_start\":0.0,\"volume_filter\":null,\"noise_cancelling_filter\":null,\"noise_cancelling_mode\":{\"kind\":\"Quality\"},\"collapse_group_id\":null,\"content_kind\":{\"kind\":\"Microphone\"},\"voice_enhancement_filter\":null,\"speed\":null}"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.read(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace ostrel::store
