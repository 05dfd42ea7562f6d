// Copies and equality of the generated store types: a copy shares nothing with its source at
// any depth, and equality follows the rules of each kind of value (maps regardless of their
// filling order, floats numerically, optionals by presence first, commands by every part).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/patches.hpp"
#include "ostrel/store/gen/scopes.hpp"
#include "ostrel/store/gen/types.hpp"

namespace ostrel::store {
namespace {

// The enums with data copy, move and destroy out of line; their moves must stay noexcept, or a
// list of them would copy every element when it grows.
static_assert(std::is_nothrow_move_constructible_v<SceneTimelineSegmentKind>);
// Construction is what std::vector looks at when it grows; assignment is checked as well for this
// type, which is kept as a member and replaced in place.
static_assert(std::is_nothrow_move_assignable_v<SceneTimelineSegmentKind>);
static_assert(std::is_nothrow_move_constructible_v<Scope>);
static_assert(std::is_nothrow_move_constructible_v<PatchKind>);

// A project with something at every level: scenes with takes and clips, timeline segments,
// media with a transcript, sources, wallpapers, advices and the project's timeline nodes.
Project sample_project() {
  Project p{.id = "p1", .name = "Demo"};
  // The reference names the map entry, and the next line replaces that entry as a whole. The
  // assignment has to come before takes and segments are added, or it would wipe them; the same
  // holds for take below.
  Scene& scene = p.scenes["s1"];
  scene = Scene{.id = "s1", .seq = LSeq{"O"}, .name = "Intro", .script = RichText{.content = {ParagraphNode{.content = {TextNode{.text = "Hello"}}}}}};
  Take& take = scene.takes["t1"];
  take = Take{.id = "t1", .started_at = 1.0};
  take.clips["c1"] = Clip{.id = "c1", .media = "m1", .media_track = MediaTrack::Video, .start_offset = 0.5};
  take.clips["c2"] = Clip{.id = "c2", .media = "m2", .start_offset = 0.0};
  // The segment refers to its clip by the ids s1, t1 and c1 and not by pointer, so a copied
  // project stays complete in itself.
  scene.timeline.segments["g1"] = SceneTimelineSegment{
      .id = "g1",
      .duration = 3.0,
      .kind = SceneTimelineSegmentKind::VideoClip{.scene_id = "s1", .take_id = "t1", .clip_id = "c1",
                                                  .crop = CropRect{0.0, 0.0, 1.0, 1.0}}};
  Transcription transcript{.segments = {TranscriptionSegment{.tokens = {TranscriptionToken{"hi", 0.0, 0.5}}}},
                           .engine = "local"};
  p.medias["m1"] = Media{.id = "m1",
                         .tracks = {MediaTrack::Video, MediaTrack::Audio},
                         .status = MediaStatus::Ready{},
                         .transcription_status = TranscriptionStatus::Success{.transcription = transcript}};
  // m2 must hold Recovering, and m1 a Success transcription: changes in the test below dereference
  // get_if for these variants without a check.
  p.medias["m2"] = Media{.id = "m2", .status = MediaStatus::Recovering{.progress = 0.25}};
  p.sources["ps1"] = ProjectSource{.id = "ps1", .seq = LSeq{"O"}, .name = "Camera",
                                   .preferred_source_affinities = {"cam-1"}};
  p.wallpapers["w1"] = Wallpaper{.id = "w1", .thumbnail_path = "/w/1.png"};
  p.advices["a1"] = Advice{.id = "a1", .message = "Tip"};
  p.timeline.background.main_kind = BackgroundKind::Solid{.color = RgbColor{1, 2, 3}};
  // Not left empty, so that clearing the selection in a copy is a real change.
  p.timeline_selection = {TimelineSelection::Segment{.scene_id = "s1", .segment_id = "g1"}};
  return p;
}

TEST(DeepCopy, ChangingACopyOfAProjectLeavesTheOriginalAtEveryDepth) {
  // One row per change: what names the row in a failure message, and apply edits a copy made
  // freshly for it, so the rows do not build on one another.
  struct Change {
    const char* what;
    std::function<void(Project&)> apply;
  };
  const Change changes[] = {
      {"project name", [](Project& p) { p.name = "Other"; }},
      {"scene name", [](Project& p) { p.scenes["s1"].name = "Renamed"; }},
      {"scene script's text, deep in the document",
       [](Project& p) {
         // Unwraps the optional script, then the variant of its first node. The reference is
         // essential: a paragraph taken by value would be edited apart from the copy, which would
         // then still equal the original.
         auto& paragraph = std::get<ParagraphNode>(p.scenes["s1"].script->content[0].value);
         std::get<TextNode>(paragraph.content[0].value).text = "Bye";
       }},
      {"scene order key", [](Project& p) { p.scenes["s1"].seq.value += "x"; }},
      {"a take's clips gain one", [](Project& p) { p.scenes["s1"].takes["t1"].clips["c3"].id = "c3"; }},
      {"a take's clips lose one", [](Project& p) { p.scenes["s1"].takes["t1"].clips.erase("c2"); }},
      {"a clip's offset", [](Project& p) { p.scenes["s1"].takes["t1"].clips["c1"].start_offset = 9.0; }},
      {"a segment's crop",
       [](Project& p) {
         auto& kind = p.scenes["s1"].timeline.segments["g1"].kind;
         // crop is an optional set to the full frame in the sample, so the ratio goes from 1.0 to
         // 0.5.
         kind.get_if<SceneTimelineSegmentKind::VideoClip>()->crop->width_ratio = 0.5;
       }},
      {"a media status", [](Project& p) { p.medias["m1"].status = MediaStatus::Error{.error = "gone"}; }},
      {"a media's progress",
       [](Project& p) { p.medias["m2"].status.get_if<MediaStatus::Recovering>()->progress = 0.75; }},
      {"a transcript token",
       [](Project& p) {
         // The star unwraps the optional status. The path then runs through the variant, the list
         // of segments and the list of tokens, each of which has to be copied and not shared.
         auto& status = *p.medias["m1"].transcription_status;
         status.get_if<TranscriptionStatus::Success>()->transcription.segments[0].tokens[0].text = "ho";
       }},
      {"a media's tracks", [](Project& p) { p.medias["m1"].tracks.pop_back(); }},
      {"a source's affinities", [](Project& p) { p.sources["ps1"].preferred_source_affinities.push_back("x"); }},
      {"a wallpaper path", [](Project& p) { p.wallpapers["w1"].thumbnail_path.reset(); }},
      {"an advice", [](Project& p) { p.advices["a1"].message = "Other"; }},
      {"the background colour",
       [](Project& p) { p.timeline.background.main_kind.get_if<BackgroundKind::Solid>()->color.r = 9; }},
      {"the timeline selection", [](Project& p) { p.timeline_selection.clear(); }},
  };
  const Project original = sample_project();
  // Taken before any change, as a second witness that does not depend on operator==: a field that
  // equality overlooked could still show up in the text.
  const std::string original_text = debug_text(original);
  for (const Change& change : changes) {
    Project copy = original;
    // Without equality at the start, the inequality after the change would prove nothing. It also
    // means that the sample must not contain a NaN.
    ASSERT_EQ(copy, original) << change.what;
    change.apply(copy);
    EXPECT_NE(copy, original) << change.what;
    EXPECT_EQ(debug_text(original), original_text) << change.what;
    // Compares with a project built anew, which shares no storage with the original or the copy. A
    // change that leaked into both of them would be noticed here.
    EXPECT_EQ(original, sample_project()) << change.what;
  }
}

TEST(DeepCopy, ScopesCommandsAndTheRootCopyTheirStrings) {
  Scope scope = ClipScope{"s", "t", "c", "p"};
  Scope copy = scope;
  // Appends in place instead of assigning a new string, so shared characters would be changed for
  // both scopes.
  std::get<ClipScope>(copy.value).clip_id += "2";
  EXPECT_EQ(std::get<ClipScope>(scope.value).clip_id, "c");

  Root root;
  root.projects["p1"] = sample_project();
  Root root_copy = root;
  root_copy.projects["p1"].scenes["s1"].takes["t1"].clips.clear();
  // The sample's take holds c1 and c2, and both must still be there after the copy's map was
  // cleared.
  EXPECT_EQ(root.projects["p1"].scenes["s1"].takes["t1"].clips.size(), 2u);

  GenericCommand create{.kind = cmd::ProjectCreate{.project = sample_project()}, .scope = scope};
  GenericCommand create_copy = create;
  create_copy.kind.get_if<cmd::ProjectCreate>()->project.medias.clear();
  // The scope is an optional around a variant: the arrow goes through the optional, and std::get
  // would throw if the scope were not a ClipScope.
  std::get<ClipScope>(create_copy.scope->value).project_id = "q";
  EXPECT_EQ(create.kind.get_if<cmd::ProjectCreate>()->project, sample_project());
  EXPECT_EQ(std::get<ClipScope>(create.scope->value).project_id, "p");

  // A notification action holds its command through its own allocation.
  NotificationAction action{.label = "Undo", .command = GenericCommand{.kind = cmd::RequestUndo{}}};
  NotificationAction action_copy = action;
  // The first star unwraps the optional and the second the box around the command, so the
  // addresses compared are those of the two commands themselves.
  EXPECT_NE(&**action.command, &**action_copy.command);
  (*action_copy.command)->transaction = 1u;
  EXPECT_FALSE((*action.command)->transaction.has_value());
}

TEST(Equality, MapsIgnoreTheirFillingOrderListsDoNot) {
  Take a;
  Take b;
  for (const char* id : {"c1", "c2", "c3"}) a.clips[id] = Clip{.id = id};
  for (const char* id : {"c3", "c1", "c2"}) b.clips[id] = Clip{.id = id};
  EXPECT_EQ(a, b);
  // Removing c2 leaves two clips against three. Putting it back with another offset then makes the
  // keys agree again while one value differs, so both parts of an entry count.
  b.clips.erase("c2");
  EXPECT_NE(a, b);
  b.clips["c2"] = Clip{.id = "c2", .start_offset = 1.0};
  EXPECT_NE(a, b);

  // Tracks form a list, so the same two tracks in the other order make a different media.
  Media m1{.id = "m", .tracks = {MediaTrack::Video, MediaTrack::Audio}};
  Media m2{.id = "m", .tracks = {MediaTrack::Audio, MediaTrack::Video}};
  EXPECT_NE(m1, m2);
}

TEST(Equality, FloatsCompareNumerically) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const GenericCommand nan_command{.kind = cmd::TeleprompterFontSizeUpdate{.font_size = nan}};
  EXPECT_NE(nan_command, nan_command);
  // A menu whose command carries a NaN never equals itself, so it always counts as changed.
  const Menu menu{.items = {MenuItem::Item{.id = "x", .command = nan_command}}};
  EXPECT_NE(menu, menu);
  // The copy carries the NaN along and still differs from its source, so a comparison with an
  // earlier copy reports a change even when nothing was edited.
  const Menu copy = menu;
  EXPECT_NE(copy, menu);

  EXPECT_EQ(Clip{.start_offset = 0.0}, Clip{.start_offset = -0.0});
  EXPECT_EQ(GenericCommand{.kind = cmd::TeleprompterFontSizeUpdate{.font_size = -0.0}},
            GenericCommand{.kind = cmd::TeleprompterFontSizeUpdate{.font_size = 0.0}});
  // In doubles 0.1 + 0.2 comes to 0.30000000000000004, so the comparison is exact and allows no
  // tolerance.
  EXPECT_NE(Clip{.start_offset = 0.1 + 0.2}, Clip{.start_offset = 0.3});
}

TEST(Equality, AnAbsentOptionalNeverEqualsAnEmptyValue) {
  struct Row {
    const char* what;
    bool equal;
  };
  // The left side of each row leaves a field absent, and the right side sets it to a blank value
  // such as "", false, 0 or an empty list. The results are computed while the table is built; the
  // loop only reports them.
  const Row rows[] = {
      {"string", Project{} == Project{.active_scene = ""}},
      {"bool", MenuItemAccellerator{} == MenuItemAccellerator{.shift = false}},
      {"number", Clip{} == Clip{.duration = 0.0}},
      {"integer", Media{} == Media{.rotation = 0}},
      {"list", CaptionsStyle{} == CaptionsStyle{.font_families = std::vector<std::string>{}}},
      {"record", Project{} == Project{.export_video_dialog = ExportVideoDialog{}}},
      {"scope", GenericCommand{} == GenericCommand{.scope = Scope(RootScope{})}},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(row.equal) << row.what;
  }
  // The counterpart to the rows above: present and empty on both sides is equal.
  EXPECT_EQ(Project{.active_scene = ""}, Project{.active_scene = ""});
}

TEST(Equality, CommandsDifferInEveryPart) {
  // All the optional parts are filled, so the rows below can both alter and clear them. The
  // numbers 1, 2 and 3 differ from each other and from the 4 used in the changes.
  const GenericCommand base{.kind = cmd::TakeNameUpdate{.name = "a"},
                            .scope = Scope(TakeScope{"p", "s", "t"}),
                            .transaction = 1u,
                            .interaction = 2u,
                            .source_window = 3u};
  struct Change {
    const char* what;
    std::function<void(GenericCommand&)> apply;
  };
  // The scope variant row keeps the ids p and s and drops only the take, so a comparison of the
  // leading ids alone would miss it.
  const Change changes[] = {
      {"kind", [](GenericCommand& c) { c.kind = cmd::TakeDelete{}; }},
      {"payload", [](GenericCommand& c) { c.kind.get_if<cmd::TakeNameUpdate>()->name = "b"; }},
      {"payload cleared", [](GenericCommand& c) { c.kind.get_if<cmd::TakeNameUpdate>()->name.reset(); }},
      {"scope id", [](GenericCommand& c) { std::get<TakeScope>(c.scope->value).take_id = "u"; }},
      {"scope variant", [](GenericCommand& c) { c.scope = Scope(SceneScope{"p", "s"}); }},
      {"no scope", [](GenericCommand& c) { c.scope.reset(); }},
      {"transaction", [](GenericCommand& c) { c.transaction = 4u; }},
      {"no transaction", [](GenericCommand& c) { c.transaction.reset(); }},
      {"interaction", [](GenericCommand& c) { c.interaction = 4u; }},
      {"source window", [](GenericCommand& c) { c.source_window = 4u; }},
      {"no source window", [](GenericCommand& c) { c.source_window.reset(); }},
  };
  for (const Change& change : changes) {
    // Each row starts from base again, so the difference found comes from that row's change alone.
    GenericCommand other = base;
    ASSERT_EQ(other, base) << change.what;
    change.apply(other);
    EXPECT_NE(other, base) << change.what;
    // Checked in both directions, because a comparison that looks only at the parts its left side
    // has set could pass one way and fail the other.
    EXPECT_NE(base, other) << change.what;
  }
  // Scopes: same variant and equal ids.
  EXPECT_EQ(Scope(TakeScope{"p", "s", "t"}), Scope(TakeScope{"p", "s", "t"}));
  // Both scopes hold the same two ids, so the variant alone makes them differ.
  EXPECT_NE(Scope(SceneTimelineScope{"p", "s"}), Scope(SceneScope{"p", "s"}));
  EXPECT_NE(Scope(ProjectScope{"p"}), Scope(ProjectScope{"P"}));
}

}  // namespace
}  // namespace ostrel::store
