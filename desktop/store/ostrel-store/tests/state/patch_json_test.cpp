// JSON and debug text of node patches, patch kinds, patches and patch records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/json/text_reader.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/json_patches.hpp"
#include "state_fixture.hpp"

namespace ostrel::store {
namespace {

// Reads a patch kind the way patch records arrive: text parsed into a value tree, then read.
json::Result<PatchKind> read_kind(std::string_view text) {
  // The parse error and the read error leave through the same result type, so a case can expect
  // either one without saying which stage refused the text.
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error());
  return json::from_tree<PatchKind>(std::move(*tree));
}

// Gives the message alone, so the checks below compare exact text. Text that reads without error
// yields a marker that matches none of the expected messages, so the comparison fails instead of
// asking a good result for its error.
std::string error_of(std::string_view text) {
  auto kind = read_kind(text);
  if (kind) return "<no error>";
  return kind.error().message;
}

// Returns a reference into the result passed in. When that result is a temporary, as in
// as<RecorderPatch>(read_kind(...)), it dies at the end of the full expression: use the patch
// there, or keep it with plain auto, which copies. Binding it to const auto& would leave a
// dangling reference.
template <class Patch>
const Patch& as(const json::Result<PatchKind>& kind) {
  // ADD_FAILURE records the failure but does not leave the function, so a reference must still be
  // returned. The static empty patch outlives the call and lets the test run on to its other
  // checks.
  static const Patch none{};
  if (!kind) {
    ADD_FAILURE() << kind.error().text();
    return none;
  }
  const Patch* p = kind->get_if<Patch>();
  if (p == nullptr) {
    ADD_FAILURE() << "another kind";
    return none;
  }
  return *p;
}

TEST(PatchJsonRead, NullsByKindOfKey) {
  // A plain key: unchanged. A nullable key: cleared. A whole map or list: unchanged.
  EXPECT_FALSE(project_patch_has_changes(as<ProjectPatch>(read_kind(R"({"__patch_kind":"Project","name":null})"))));
  const auto cleared = as<ProjectPatch>(read_kind(R"({"__patch_kind":"Project","active_scene":null})"));
  EXPECT_TRUE(cleared.active_scene.is_cleared());
  const auto wholes = as<ProjectPatch>(
      read_kind(R"({"__patch_kind":"Project","scenes":null,"timeline_selection":null,"advices":null})"));
  // Null does not empty a collection here. To replace one with nothing, the text must hold {} or
  // [], the forms the write test below expects.
  EXPECT_FALSE(project_patch_has_changes(wholes));

  // Operations refuse null, in both forms.
  struct Case {
    const char* text;
    const char* error;
  };
  // In the array case the nulls after the tag fall on keys 1 to 4. The first three accept null;
  // the fourth is the key that takes {} in the full array further down, hence "expected a map". An
  // insert entry is an index with its item, so [0] alone has length 1 instead of 2. Kind names are
  // case-sensitive: `take` is not `Take`.
  const Case cases[] = {
      {R"({"__patch_kind":"Project","scenes_minsert":null})", "invalid type: null, expected a map"},
      {R"({"__patch_kind":"Project","scenes_mremove":null})", "invalid type: null, expected a sequence"},
      {R"({"__patch_kind":"Project","timeline_selection_linsert":null})", "invalid type: null, expected a sequence"},
      {R"(["Project",null,null,null,null])", "invalid type: null, expected a map"},
      {R"({"__patch_kind":"Project","timeline_selection_linsert":[[0]]})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"__patch_kind":"Take","ended_at":"soon"})", "invalid type: string \"soon\", expected f64"},
      {R"({"__patch_kind":"take"})",
       "unknown variant `take`, expected one of `Root`, `App`, `Settings`, `Windows`, `Activity`, `Permissions`, "
       "`RecentProjects`, `Notification`, `Recorder`, `Teleprompter`, `Capture`, `Player`, `FeedbackReporting`, "
       "`ProjectLoadingSession`, `Project`, `Scene`, `Take`, `Clip`, `Media`, `SceneTimeline`, "
       "`SceneTimelineSegment`, `Source`, `ProjectSource`, `ProjectTimeline`, `ProjectBackground`, `Playback`, "
       "`RenderTarget`, `Wallpaper`"},
      {R"({"__patch_kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"font_size":1.0})", "missing field `__patch_kind`"},
      {R"([])", "missing field `__patch_kind`"},
      {"null", "invalid type: null, expected internally tagged enum PatchKind"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

  // The array form: element i is key i; an array may end early, but not run past the last key.
  // (The 39 keys of a project patch: operations take empty collections, the rest null.)
  const std::string keys =
      R"("p",null,null,{},[],null,{},[],null,{},[],null,null,null,null,null,null,null,null,null,null,)"
      R"([],[],[],null,null,null,null,null,{},[],null,null,null,null,{},[],null,null)";
  // The tag comes first and is not counted as a key, so "p" is key 1 and lands in id. A new field
  // in the patch shifts every later position, and both the string above and the count of 39 must
  // follow.
  const auto full = as<ProjectPatch>(read_kind(R"(["Project",)" + keys + "]"));
  EXPECT_EQ(full.id, "p");
  EXPECT_TRUE(full.crop_dialog.is_cleared());
  EXPECT_EQ(as<ProjectPatch>(read_kind(R"(["Project","p"])")).id, "p");
  // One null more than the 39 keys gives 40; the leading "Project" is left out of that number.
  EXPECT_EQ(error_of(R"(["Project",)" + keys + ",null]"), "invalid length 40, expected 39 elements in sequence");
}

TEST(PatchJsonRead, ThreeStatesOfAnOptionalField) {
  EXPECT_FALSE(as<RecorderPatch>(read_kind(R"({"__patch_kind":"Recorder"})")).active_take.is_set());
  EXPECT_TRUE(as<RecorderPatch>(read_kind(R"({"__patch_kind":"Recorder","active_take":null})")).active_take.is_cleared());
  // The tag may follow the fields it governs, and the unknown key x is skipped together with its
  // array value.
  const auto value = as<RecorderPatch>(read_kind(R"({"active_take":"t","__patch_kind":"Recorder","x":[1]})"));
  ASSERT_TRUE(value.active_take.has_value());
  EXPECT_EQ(value.active_take.value(), "t");
  // Also from text and buffered content: a key given twice is refused, after a null as well.
  EXPECT_EQ(json::from_text<RecorderPatch>(R"({"active_take":null,"active_take":"t"})").error().message,
            "duplicate field `active_take`");
}

TEST(PatchJsonWrite, OnlyTheEntriesThatChangeSomething) {
  // Assigning nullopt sets the field to cleared, which is a change and is written as null. Fields
  // never assigned are left out of the text.
  TakePatch take;
  take.ended_at = std::nullopt;
  take.clips_mremove = {"c1", "c2"};
  EXPECT_EQ(json::to_text(PatchKind(take)), R"({"__patch_kind":"Take","ended_at":null,"clips_mremove":["c1","c2"]})");
  // The direct text puts ended_at before clips_mremove, the tree puts them the other way round, in
  // alphabetical order. The two expected strings therefore differ although they describe the same
  // patch.
  EXPECT_EQ(json::print(json::to_tree(PatchKind(take))),
            R"({"__patch_kind":"Take","clips_mremove":["c1","c2"],"ended_at":null})");

  // A patch without changes still carries its tag, because reading refuses an object that lacks
  // it.
  EXPECT_EQ(json::to_text(PatchKind(TeleprompterPatch{})), R"({"__patch_kind":"Teleprompter"})");

  ProjectPatch project;
  // An empty whole map or list is a change, since it replaces the old content with nothing, so it
  // is written as {} or []. A dialog with nothing set is likewise a value and becomes {}, unlike
  // the null of a cleared one.
  project.scenes = std::map<std::string, Scene>{};
  project.timeline_selection = std::vector<TimelineSelection>{};
  project.export_video_dialog = ExportVideoDialog{};
  project.crop_dialog = std::nullopt;
  EXPECT_EQ(json::to_text(PatchKind(project)),
            R"({"__patch_kind":"Project","scenes":{},"timeline_selection":[],"export_video_dialog":{},)"
            R"("crop_dialog":null})");

  AppPatch app;
  app.wizard_dialog = WizardDialog{};
  // An empty remove list does nothing when applied, so it is treated as absent, unlike the empty
  // whole list of the project patch above.
  app.builtin_layout_presets_lremove = {};
  EXPECT_EQ(json::to_text(PatchKind(app)), R"({"__patch_kind":"App","wizard_dialog":{}})");

  CapturePatch capture;
  capture.ready_sources_linsert = {{0, "camera"}};
  EXPECT_EQ(json::to_text(PatchKind(capture)), R"({"__patch_kind":"Capture","ready_sources_linsert":[[0,"camera"]]})");
}

TEST(PatchJsonWrite, FloatsThatAreNotFinite) {
  // A plain float written as null reads back unchanged; an optional one reads back cleared.
  PlayerPatch player;
  // JSON has no form for NaN or infinity, so both are written as null. What that null means on
  // reading depends on the key: time is plain and drops out of the patch.
  player.time = std::numeric_limits<double>::quiet_NaN();
  const std::string text = json::to_text(PatchKind(player));
  EXPECT_EQ(text, R"({"__patch_kind":"Player","time":null})");
  EXPECT_FALSE(player_patch_has_changes(as<PlayerPatch>(read_kind(text))));

  SettingsPatch settings;
  // The field is optional, so the same null now reads as cleared: a patch that set infinity comes
  // back as one that clears the value.
  settings.teleprompter_transparency = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(as<SettingsPatch>(read_kind(json::to_text(PatchKind(settings)))).teleprompter_transparency.is_cleared());
}

TEST(PatchJsonRead, PatchesAndRecords) {
  using json::from_tree;
  using json::parse;
  // The scope may come before the kind, the unknown x is skipped, and the integer 18 is accepted
  // for a floating-point field.
  auto patch = from_tree<GenericPatch>(parse(R"({"scope":{"kind":"Teleprompter"},"x":1,)"
                                             R"("kind":{"__patch_kind":"Teleprompter","font_size":18}})")
                                           .value());
  // Must be fatal, since the next line dereferences the patch.
  ASSERT_TRUE(patch.has_value()) << patch.error().text();
  EXPECT_EQ(patch->kind.get_if<TeleprompterPatch>()->font_size, 18.0);

  struct Case {
    const char* text;
    const char* error;
  };
  // In the array form the kind is element 0 and the scope element 1, the reverse of the order used
  // in the object above. Both are required: one element is too short, three are too long.
  const Case cases[] = {
      {R"({"scope":{"kind":"Root"}})", "missing field `kind`"},
      {R"([{"__patch_kind":"Root"}])", "invalid length 1, expected struct GenericPatch with 2 elements"},
      {R"([{"__patch_kind":"Root"},{"kind":"Root"},1])", "invalid length 3, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct GenericPatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_tree<GenericPatch>(parse(c.text).value()).error().message, c.error);

  // The forms may be mixed: the record is an array of sequence and patch, while the patch inside
  // it is an object.
  auto record = from_tree<GenericPatchRecord>(
      parse(R"([7,{"kind":{"__patch_kind":"Root"},"scope":{"kind":"Root"}}])").value());
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(record->sequence, 7u);
  // The number is 2^32, one above the largest u32, 4294967295. It is refused rather than wrapped
  // round to 0.
  EXPECT_EQ(from_tree<GenericPatchRecord>(
                parse(R"({"sequence":4294967296,"patch":{"kind":{"__patch_kind":"Root"},"scope":{"kind":"Root"}}})")
                    .value())
                .error()
                .message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(from_tree<GenericPatchRecord>(parse(R"({"sequence":1})").value()).error().message,
            "missing field `patch`");
}

TEST(PatchDebugText, NamesEveryEntryInDeclaredOrder) {
  TeleprompterPatch font;
  font.font_size = 18.0;
  const GenericPatchRecord record{12, std::make_shared<const GenericPatch>(test::generic(font, TeleprompterScope{}))};
  EXPECT_EQ(debug_text(record),
            "GenericPatchRecord { sequence: 12, patch: GenericPatch { kind: Teleprompter(TeleprompterPatch { "
            "font_size: Some(18.0) }), scope: Teleprompter(TeleprompterScope) } }");

  // Copies of a record share its patch.
  const GenericPatchRecord copy = record;
  // Compares addresses, not contents: a deep copy would print the same text but fail here.
  EXPECT_EQ(copy.patch.get(), record.patch.get());

  // Unlike the JSON, debug text also names entries that change nothing: operations as empty
  // collections, unset fields as None. Only the start is compared, so fields after errors_linsert
  // can change without touching this check.
  const std::string capture = debug_text(CapturePatch{});
  EXPECT_TRUE(capture.starts_with("CapturePatch { ready_sources_linsert: [], ready_sources_lremove: [], "
                                  "ready_sources_lappend: [], ready_sources: None, errors_linsert: []"))
      << capture;
  EXPECT_EQ(debug_text(ScenePatch{}),
            "ScenePatch { id: None, seq: None, name: None, script: None, last_script_update: None, takes: None, "
            "takes_minsert: {}, takes_mremove: [], timeline: None }");
  // The outer Some tells that the patch sets the field, the inner part what it sets. Cleared is
  // therefore Some(None), a value is Some(Some(2.5)), and an untouched field is plain None.
  TakePatch take;
  take.name = std::nullopt;
  take.ended_at = 2.5;
  EXPECT_EQ(debug_text(PatchKind(take)),
            "Take(TakePatch { id: None, name: Some(None), started_at: None, ended_at: Some(Some(2.5)), clips: None, "
            "clips_minsert: {}, clips_mremove: [] })");
}

}  // namespace
}  // namespace ostrel::store
