// Scenes: creation, order, focus, caret moves across scenes, deletion, split and merge.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ostrel/store/project_ops.hpp"
#include "ostrel/store/rich_text.hpp"
#include "ostrel/store_core/sequence.hpp"
#include "project_structure_fixture.hpp"

namespace ostrel::store {
namespace {

using namespace structure_test;

// In script positions a paragraph takes its text plus one position for each of its two edges.
// "abc" therefore spans 5 positions and "de" 4, which is where the carets and split points in the
// tests below come from.
BlockNode paragraph(const std::string& text) {
  TextNode run;
  run.text = text;
  ParagraphNode p;
  p.content.push_back(InlineNode{run});
  return BlockNode{p};
}

RichText script(std::vector<BlockNode> blocks, std::optional<Selection> selection = std::nullopt) {
  RichText doc;
  doc.content = std::move(blocks);
  doc.selection = selection;
  return doc;
}

// Scene ids in scene order.
std::vector<std::string> order(const Project& p) {
  std::vector<std::string> ids;
  // The map is keyed by id, so walking it directly would give id order. Scene order comes from the
  // sequence keys, compared by character code: "F" < "O" < "f" puts the fixture's scenes at s1,
  // s2, s3.
  for (const Scene* s : store_core::sorted_map_values(p.scenes)) ids.push_back(s->id);
  return ids;
}

cmd::ProjectSceneCreate create(const std::string& id, std::optional<std::string> after_id,
                               std::optional<std::string> before_id, bool prevent_focus = false) {
  cmd::ProjectSceneCreate c;
  // The key given here must be replaced by the reducer. If "ignored" were kept, the scene would
  // sort behind "f" and land last in every row, and the rows that expect another place would fail.
  c.scene = scene(id, "ignored", "New");
  c.after = std::move(after_id);
  c.before = std::move(before_id);
  c.prevent_focus = prevent_focus;
  return c;
}

// Checks where the new scene ends up by reading back the order instead of the key. After "s1"
// means a key between "F" and "O"; before "s1" means one below "F".
TEST(SceneCreate, PlacesAndFocusesTheScene) {
  const Root root = structure_root();
  struct Case {
    const char* name;
    cmd::ProjectSceneCreate payload;
    std::vector<std::string> order;
    std::optional<std::string> active;
  };
  const Case cases[] = {
      {"after the first", create("n", "s1", std::nullopt), {"s1", "n", "s2", "s3"}, "n"},
      {"after the last", create("n", "s3", std::nullopt), {"s1", "s2", "s3", "n"}, "n"},
      {"before the first", create("n", std::nullopt, "s1"), {"n", "s1", "s2", "s3"}, "n"},
      // With `after` given, `before` is not looked at.
      {"after wins over before", create("n", "s2", "s1"), {"s1", "s2", "n", "s3"}, "n"},
      {"without focus", create("n", "s1", std::nullopt, true), {"s1", "n", "s2", "s3"}, "s1"},
  };
  for (const Case& c : cases) {
    const Project p = after(root, project_command(c.payload));
    EXPECT_EQ(order(p), c.order) << c.name;
    // The new scene takes the focus unless `prevent_focus` is set, in which case the fixture's
    // active "s1" stays.
    EXPECT_EQ(p.active_scene, c.active) << c.name;
    EXPECT_EQ(p.scenes.at("n").name, "New") << c.name;
  }

  // A scene that already exists is replaced, with its new key.
  const Project replaced = after(root, project_command(create("s1", "s3", std::nullopt)));
  // Creating "s1" again overwrites the stored scene instead of failing, so it moves behind "s3"
  // and its take is gone, as the new scene brings none.
  EXPECT_EQ(order(replaced), (std::vector<std::string>{"s2", "s3", "s1"}));
  EXPECT_TRUE(replaced.scenes.at("s1").takes.empty());
}

TEST(SceneCreate, KeyFailures) {
  const Root root = structure_root();
  // With scenes present, a key needs a neighbour that exists. The second row fails although its
  // `before` is valid, because a given `after` is the one that counts and it is not found. A
  // failed command leaves no patches behind.
  for (const cmd::ProjectSceneCreate& payload :
       {create("n", std::nullopt, std::nullopt), create("n", "missing", "s1"), create("n", std::nullopt, "missing")}) {
    const Outcome out = reduce(root, project_command(payload));
    EXPECT_EQ(error_of(out), "Unable to generate lseq for sequence");
    EXPECT_TRUE(out.patches.empty());
  }
  // The first scene of a project gets a fresh key whatever the neighbours say.
  Project empty = fixture_project();
  // Without scenes there is nothing to sort against, so the unknown "missing" no longer causes a
  // failure.
  empty.scenes.clear();
  const Project p = after(structure_root(empty), project_command(create("n", "missing", std::nullopt)));
  ASSERT_EQ(p.scenes.size(), 1u);
  EXPECT_EQ(p.scenes.at("n").seq.value.size(), 4u);
  EXPECT_EQ(p.scenes.at("n").seq.value[0], 'O');
}

TEST(SceneCreate, IdsReusedFromOtherScenesAreRenewedAndClipSegmentsFollow) {
  const Root root = structure_root();
  // A copy of scene s1 under a new id: its take, clips and segments reuse s1's ids, which the
  // project database keys project-wide; one take and one segment of its own keep their ids.
  Scene copy = root.projects.at(kProject).scenes.at("s1");
  // Only the scene's own id changes here. The copied clip segments still name scene "s1" and take
  // "t1", so the reducer has to rewrite their references along with the ids it renews.
  copy.id = "n";
  Take own;
  own.id = "t-own";
  own.clips.emplace("c-own", clip("c-own", "m-vid"));
  copy.takes.emplace(own.id, own);
  SceneTimelineSegment own_segment = segment("own-seg", 7, 1, video_clip("n", "t-own", "c-own"));
  copy.timeline.segments.emplace(own_segment.id, own_segment);
  cmd::ProjectSceneCreate payload{copy, "s1", std::nullopt, false};
  const Project p = after(root, project_command(payload));
  const Scene& created = p.scenes.at("n");

  // Takes, clips and segments of the other scenes go into one set, so a renewed id may not match
  // an id of a different sort either.
  std::set<std::string> other_ids;
  for (const auto& [id, scene] : p.scenes) {
    if (id == "n") continue;
    for (const auto& [take_id, take] : scene.takes) {
      other_ids.insert(take_id);
      for (const auto& [clip_id, c] : take.clips) other_ids.insert(clip_id);
    }
    for (const auto& [segment_id, seg] : scene.timeline.segments) other_ids.insert(segment_id);
  }
  // The copy of "s1" has one take and six segments, and one of each was added: two takes and seven
  // segments. Renewing ids must not drop or merge entries.
  ASSERT_EQ(created.takes.size(), 2u);
  ASSERT_EQ(created.timeline.segments.size(), 7u);
  // Ids that clash with nothing are kept, so a caller that made up its own ids can still find its
  // take, clip and segment afterwards.
  EXPECT_TRUE(created.takes.contains("t-own"));
  EXPECT_TRUE(created.takes.at("t-own").clips.contains("c-own"));
  EXPECT_TRUE(created.timeline.segments.contains("own-seg"));
  for (const auto& [take_id, take] : created.takes) {
    EXPECT_FALSE(other_ids.contains(take_id)) << take_id;
    // Each id is stored twice, as the map key and inside the value, and a renewal has to change
    // both.
    EXPECT_EQ(take.id, take_id);
    for (const auto& [clip_id, c] : take.clips) {
      EXPECT_FALSE(other_ids.contains(clip_id)) << clip_id;
      EXPECT_EQ(c.id, clip_id);
    }
  }
  int clip_segments = 0;
  for (const auto& [segment_id, seg] : created.timeline.segments) {
    EXPECT_FALSE(other_ids.contains(segment_id)) << segment_id;
    EXPECT_EQ(seg.id, segment_id);
    // The `ASSERT_TRUE` inside leaves only this lambda, which is enough to keep the lookup after
    // it from throwing when the take is missing.
    auto check = [&](const auto& k) {
      ++clip_segments;
      // Every clip segment names a clip of the new scene.
      EXPECT_EQ(k.scene_id, "n");
      ASSERT_TRUE(created.takes.contains(k.take_id)) << k.take_id;
      EXPECT_TRUE(created.takes.at(k.take_id).clips.contains(k.clip_id)) << k.clip_id;
    };
    if (auto* v = seg.kind.get_if<SceneTimelineSegmentKind::VideoClip>()) check(*v);
    if (auto* a = seg.kind.get_if<SceneTimelineSegmentKind::AudioClip>()) check(*a);
  }
  // Four segments copied from "s1" and one of its own refer to clips; the layout and the zoom do
  // not. The count makes sure that the checks above really ran.
  EXPECT_EQ(clip_segments, 5);
  // The source scene is untouched.
  EXPECT_EQ(p.scenes.at("s1"), root.projects.at(kProject).scenes.at("s1"));
}

TEST(ScenesMove, ListedScenesLandTogetherInListOrder) {
  Project p = fixture_project();
  p.scenes.emplace("s4", scene("s4", "x", std::nullopt));  // order s1, s2, s3, s4
  const Root root = structure_root(p);
  struct Case {
    const char* name;
    // In the rows below the second value is the scene to land before and the third the scene to
    // land after.
    cmd::ProjectScenesMove payload;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"after the first", {{"s4", "s3"}, std::nullopt, "s1"}, {"s1", "s4", "s3", "s2"}},
      {"before the second", {{"s4", "s3"}, "s2", std::nullopt}, {"s1", "s4", "s3", "s2"}},
      {"to the front", {{"s3"}, "s1", std::nullopt}, {"s3", "s1", "s2", "s4"}},
      {"to the end", {{"s1", "s2"}, std::nullopt, "s4"}, {"s3", "s4", "s1", "s2"}},
  };
  // The order of the list decides, not the previous order: moving ["s4", "s3"] behind "s1" gives
  // s1, s4, s3, s2, although "s3" came before "s4".
  for (const Case& c : cases) {
    const Outcome out = reduce(root, project_command(c.payload));
    ASSERT_TRUE(out.result) << c.name;
    // One patch per listed scene, so the scenes that stay put keep their keys.
    EXPECT_EQ(out.patches.size(), c.payload.scenes.size()) << c.name;
    EXPECT_EQ(order(after(root, project_command(c.payload))), c.order) << c.name;
  }

  // An unknown id anywhere in the list appends nothing, also for the ids before it.
  const Outcome missing = reduce(root, project_command(cmd::ProjectScenesMove{{"s2", "nope"}, std::nullopt, "s1"}));
  // "s2" comes first and is valid, but the command must succeed as a whole or not at all; a patch
  // for "s2" alone would leave the list half moved.
  EXPECT_EQ(error_of(missing), "Scene nope not found");
  EXPECT_TRUE(missing.patches.empty());
  EXPECT_EQ(error_of(reduce(root, project_command(cmd::ProjectScenesMove{{"s2"}, std::nullopt, std::nullopt}))),
            "Unable to generate lseq for sequence");
  // An empty list needs no key, so the missing neighbours do not matter and nothing is written.
  EXPECT_TRUE(reduce(root, project_command(cmd::ProjectScenesMove{})).patches.empty());
}

// The command carries no payload; the scene to activate is read from its scope. A scope of another
// sort clears the active scene, even a take scope that itself names scene "s1".
TEST(ActiveSceneUpdate, FollowsASceneScopeOnly) {
  const Root root = structure_root();
  EXPECT_EQ(after(root, project_command(cmd::ProjectActiveSceneUpdate{}, scene_scope("s2"))).active_scene, "s2");
  // Not checked against the scenes that exist.
  EXPECT_EQ(after(root, project_command(cmd::ProjectActiveSceneUpdate{}, scene_scope("gone"))).active_scene, "gone");
  EXPECT_EQ(after(root, project_command(cmd::ProjectActiveSceneUpdate{}, take_scope("s1", "t1"))).active_scene,
            std::nullopt);
}

// The scope names the scene the caret leaves. The reducer looks up its neighbour in scene order,
// makes that the active scene and, if the neighbour has a script, sets the caret there.
TEST(MoveToNeighbourScene, MovesTheCaretAndTheFocus) {
  Project p = fixture_project();
  // The selection {1, 2} is there to be overwritten: moving to the end of this script must replace
  // it with {8, 8}.
  p.scenes.at("s1").script = script({paragraph("abc"), paragraph("de")}, Selection{1, 2});
  p.scenes.at("s3").script = script({});
  const Root root = structure_root(p);
  struct Case {
    const char* name;
    CommandKind kind;
    std::string from;
    std::optional<std::string> active;           // absent: nothing appended
    std::optional<Selection> selection;          // of the target's script
  };
  const Case cases[] = {
      // "abc" (2 + 3) and "de" (2 + 2), less one inside the last paragraph.
      {"end of the previous script", cmd::ProjectMoveToEndOfPreviousScene{}, "s2", "s1", Selection{8, 8}},
      {"start of a script with blocks", cmd::ProjectMoveToStartOfNextScene{}, "s2", "s3", Selection{0, 0}},
      {"start of the next script", cmd::ProjectMoveToStartOfNextScene{}, "s3", std::nullopt, std::nullopt},
      {"previous without script", cmd::ProjectMoveToEndOfPreviousScene{}, "s3", "s2", std::nullopt},
      {"no previous", cmd::ProjectMoveToEndOfPreviousScene{}, "s1", std::nullopt, std::nullopt},
      {"unknown scene", cmd::ProjectMoveToStartOfNextScene{}, "gone", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Outcome out = reduce(root, project_command(c.kind, scene_scope(c.from)));
    ASSERT_TRUE(out.result) << c.name;
    // The command succeeds without patches when there is no neighbour on that side or when the
    // scene itself is unknown.
    if (!c.active) {
      EXPECT_TRUE(out.patches.empty()) << c.name;
      continue;
    }
    const Project result = after(root, project_command(c.kind, scene_scope(c.from)));
    EXPECT_EQ(result.active_scene, c.active) << c.name;
    const Scene& target = result.scenes.at(*c.active);
    if (c.selection) {
      // Moving the caret writes the selection and must leave the text as it was.
      EXPECT_EQ(target.script->selection, c.selection) << c.name;
      EXPECT_TRUE(target.script->content == p.scenes.at(*c.active).script->content) << c.name;
    } else {
      // "s2" has no script to hold a caret, so changing the active scene is the only patch.
      EXPECT_EQ(out.patches.size(), 1u) << c.name;
    }
  }

  // The next script with one block puts the caret at 1.
  p.scenes.at("s3").script = script({paragraph("x")});
  // Needs a root of its own, since `root` holds an earlier copy of `p` and does not see the
  // changed script.
  const Project next =
      after(structure_root(p), project_command(cmd::ProjectMoveToStartOfNextScene{}, scene_scope("s2")));
  // Position 0 lies before the paragraph and 1 just inside it, in front of "x".
  EXPECT_EQ(next.scenes.at("s3").script->selection, (Selection{1, 1}));

  // These five commands insist on a scene scope. A take scope is refused and not reduced to the
  // scene it names, so a command meant for a take cannot delete or split the scene around it.
  for (CommandKind kind : {CommandKind(cmd::ProjectMoveToEndOfPreviousScene{}),
                           CommandKind(cmd::ProjectMoveToStartOfNextScene{}), CommandKind(cmd::ProjectSceneDelete{}),
                           CommandKind(cmd::ProjectSceneSplit{0}), CommandKind(cmd::ProjectSceneMergeWithPrevious{})})
    EXPECT_EQ(error_of(reduce(root, project_command(kind, take_scope("s1", "t1")))), "Expected a scene scope");
}

// When the active scene is deleted, the focus goes to the previous scene, or to the next one if
// the deleted scene was the first. Deleting another scene leaves the focus alone.
TEST(SceneDelete, ActiveSceneMovesToANeighbour) {
  struct Case {
    const char* name;
    std::optional<std::string> active;
    std::string deleted;
    std::optional<std::string> expected_active;
    // One patch both removes the scene and moves the focus. A missing scene gives none, unless it
    // is still recorded as active; then one patch clears that stale reference.
    size_t patches;
  };
  const Case cases[] = {
      {"first and active", "s1", "s1", "s2", 1},
      {"middle and active", "s2", "s2", "s1", 1},
      {"not active", "s1", "s3", "s1", 1},
      {"missing scene", "s1", "gone", "s1", 0},
      {"missing but active", "gone", "gone", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    Project p = fixture_project();
    p.active_scene = c.active;
    const Root root = structure_root(p);
    const Outcome out = reduce(root, project_command(cmd::ProjectSceneDelete{}, scene_scope(c.deleted)));
    ASSERT_TRUE(out.result) << c.name;
    EXPECT_EQ(out.patches.size(), c.patches) << c.name;
    const Project result = after(root, project_command(cmd::ProjectSceneDelete{}, scene_scope(c.deleted)));
    EXPECT_EQ(result.active_scene, c.expected_active) << c.name;
    EXPECT_FALSE(result.scenes.contains(c.deleted)) << c.name;
    // Media belong to the project, so they stay even when the deleted scene held the clips that
    // used them.
    EXPECT_EQ(result.medias.size(), p.medias.size()) << c.name;
  }
  // With a single scene left there is no neighbour to move to, and the active scene becomes empty.
  Project only = fixture_project();
  only.scenes.erase("s2");
  only.scenes.erase("s3");
  EXPECT_EQ(after(structure_root(only), project_command(cmd::ProjectSceneDelete{}, scene_scope("s1"))).active_scene,
            std::nullopt);
}

// The scene that a split added.
const Scene& new_scene(const Project& before, const Project& result) {
  // A split generates the id of the new scene, so the test finds it as the one id that was not
  // there before. The reference points into `result`, which must outlive it.
  for (const auto& [id, s] : result.scenes)
    if (!before.scenes.contains(id)) return s;
  // Static, so that the returned reference stays valid after a failure. `ADD_FAILURE` is used
  // because the fatal assertions only work in functions that return void.
  static const Scene none;
  ADD_FAILURE() << "no new scene";
  return none;
}

TEST(SceneSplit, SecondHalfBecomesANewSceneAfterIt) {
  Project p = fixture_project();
  p.scenes.at("s1").script = script({paragraph("abc"), paragraph("def")});
  p.scenes.at("s1").last_script_update = 1234.5;
  p.scenes.at("s3").script = script({paragraph("xyz")});
  p.scenes.emplace("s5", scene("s5", "a", "Intro 5"));  // order s1, s2, s5, s3
  const Root root = structure_root(p);

  // Between "abc" and "def": positions 0-4 are the first paragraph.
  const Project split = after(root, project_command(cmd::ProjectSceneSplit{5}, scene_scope("s1")));
  const Scene& second = new_scene(p, split);
  EXPECT_EQ(order(split), (std::vector<std::string>{"s1", second.id, "s2", "s5", "s3"}));
  EXPECT_EQ(second.id.size(), 36u);
  // The number follows the highest one in use for that name, not the number of scenes: "Intro",
  // "Intro 2" and "Intro 5" exist, so the next is "Intro 6".
  EXPECT_EQ(second.name, "Intro 6");
  EXPECT_EQ(split.active_scene, second.id);
  // What was recorded stays with the first half. The new scene starts without takes or segments
  // and receives only the text after the split point.
  EXPECT_TRUE(second.takes.empty());
  EXPECT_TRUE(second.timeline.segments.empty());
  EXPECT_EQ(second.last_script_update, 1234.5);
  EXPECT_TRUE(second.script->content == std::vector<BlockNode>{paragraph("def")});
  // The caret goes to the start of the new scene, which also became the active one, so typing can
  // go on there.
  EXPECT_EQ(second.script->selection, (Selection{0, 0}));
  const Scene& first = split.scenes.at("s1");
  EXPECT_TRUE(first.script->content == std::vector<BlockNode>{paragraph("abc")});
  EXPECT_EQ(first.script->selection, std::nullopt);
  EXPECT_TRUE(first.takes == p.scenes.at("s1").takes);
  EXPECT_TRUE(first.timeline == p.scenes.at("s1").timeline);
  // The first half keeps its key, so only the new scene needs one, placed between "s1" and "s2".
  EXPECT_EQ(first.seq, p.scenes.at("s1").seq);

  // The last scene: the new key sorts after it. Unnamed: "Scene 2".
  const Project last = after(root, project_command(cmd::ProjectSceneSplit{2}, scene_scope("s3")));
  // Position 2 lies inside the paragraph, after "x", so a split is not limited to the boundary
  // between two paragraphs.
  const Scene& tail = new_scene(p, last);
  EXPECT_EQ(order(last).back(), tail.id);
  EXPECT_EQ(tail.name, "Scene 2");
}

TEST(SceneSplit, Refusals) {
  Project p = fixture_project();
  p.scenes.at("s1").script = script({paragraph("abc")});
  const Root root = structure_root(p);
  EXPECT_EQ(error_of(reduce(root, project_command(cmd::ProjectSceneSplit{2}, scene_scope("gone")))), "Scene not found");
  // "abc" has 5 positions, so 99 lies far behind its end. The negative position below is reported
  // with a message of its own.
  EXPECT_EQ(error_of(reduce(root, project_command(cmd::ProjectSceneSplit{99}, scene_scope("s1")))),
            "Failed to split rich text at position: 99");
  const Outcome negative = reduce(root, project_command(cmd::ProjectSceneSplit{-1}, scene_scope("s1")));
  EXPECT_EQ(error_of(negative), "Invalid split position -1: a script position cannot be negative");
  EXPECT_TRUE(negative.patches.empty());
  // A scene without a script has nothing to split.
  const Outcome none = reduce(root, project_command(cmd::ProjectSceneSplit{1}, scene_scope("s2")));
  // Unlike an unknown scene, this is a success without patches, so a caller cannot take success as
  // proof that a new scene exists.
  EXPECT_TRUE(none.result);
  EXPECT_TRUE(none.patches.empty());
}

// The scope names the scene that disappears; its text is appended to the scene before it. A script
// found on one side only is kept unchanged, together with its selection.
TEST(SceneMerge, JoinsTheScriptIntoThePreviousScene) {
  struct Case {
    const char* name;
    std::optional<RichText> previous;
    std::optional<RichText> merged;
    std::optional<RichText> expected;
  };
  const Case cases[] = {
      {"both scripts", script({paragraph("abc")}, Selection{1, 1}), script({paragraph("de")}),
       script({paragraph("abc"), paragraph("de")}, Selection{6, 6})},
      {"only the removed scene's", std::nullopt, script({paragraph("de")}, Selection{2, 3}),
       script({paragraph("de")}, Selection{2, 3})},
      {"only the previous scene's", script({paragraph("abc")}, Selection{1, 1}), std::nullopt,
       script({paragraph("abc")}, Selection{1, 1})},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Project p = fixture_project();
    p.scenes.at("s1").script = c.previous;
    p.scenes.at("s2").script = c.merged;
    const Project result =
        after(structure_root(p), project_command(cmd::ProjectSceneMergeWithPrevious{}, scene_scope("s2")));
    EXPECT_FALSE(result.scenes.contains("s2")) << c.name;
    EXPECT_EQ(result.active_scene, "s1") << c.name;
    // With both scripts the caret marks the join: "abc" fills 5 positions, so 6 is just inside the
    // paragraph "de". The earlier selection {1, 1} is dropped.
    EXPECT_TRUE(result.scenes.at("s1").script == c.expected) << c.name;
    // Only the script carries over.
    EXPECT_TRUE(result.scenes.at("s1").takes == p.scenes.at("s1").takes) << c.name;
    EXPECT_TRUE(result.scenes.at("s1").timeline == p.scenes.at("s1").timeline) << c.name;
    EXPECT_EQ(result.scenes.at("s1").seq, p.scenes.at("s1").seq) << c.name;
  }
  const Root root = structure_root();
  // The first scene has nothing before it. An unknown scene fails with the same message, so the
  // text does not tell the two apart.
  EXPECT_EQ(error_of(reduce(root, project_command(cmd::ProjectSceneMergeWithPrevious{}, scene_scope("s1")))),
            "No previous scene to merge with");
  EXPECT_EQ(error_of(reduce(root, project_command(cmd::ProjectSceneMergeWithPrevious{}, scene_scope("gone")))),
            "No previous scene to merge with");
}

// The size stops one short of the full span, inside the last paragraph: 5 - 1 = 4 for one "abc"
// and 10 - 1 = 9 for two. An empty script gives 0 and must not wrap below zero, as the result is
// unsigned.
TEST(RichTextContentSize, EndOfTheLastParagraph) {
  EXPECT_EQ(rich_text_content_size(script({})), 0u);
  EXPECT_EQ(rich_text_content_size(script({paragraph("abc")})), 4u);
  EXPECT_EQ(rich_text_content_size(script({paragraph("abc"), paragraph("abc")})), 9u);
}

}  // namespace
}  // namespace ostrel::store
