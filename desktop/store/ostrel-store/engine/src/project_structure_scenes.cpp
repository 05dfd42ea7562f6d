// Scenes: creation, order, focus, the script caret across scenes, deletion, split and merge.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/project_ops.hpp"
#include "ostrel/store/rich_text.hpp"
#include "ostrel/store/scene_names.hpp"
#include "ostrel/store/timeline_changes.hpp"
#include "ostrel/store_core/sequence.hpp"
#include "project_structure_internal.hpp"

namespace ostrel::store {
namespace {

using store_core::lseq_for_insertion;
using store_core::lseq_generate;
using store_core::sequence_neighbours;

std::optional<std::string_view> view(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return std::string_view(*id);
}

// A key for an item placed after `after` (or, without it, before `before`) among `items`.
template <class T>
std::expected<LSeq, ReducerError> position_key(const std::map<std::string, T>& items,
                                               const std::optional<std::string>& after,
                                               const std::optional<std::string>& before) {
  auto key = lseq_for_insertion(items, view(after), view(before));
  if (!key) return reducer_error(key.error().message);
  return LSeq{std::move(*key)};
}

// Take, clip and segment ids are keys of the whole project once it is saved, while the store keys
// them per scene. A scene that a page supplies (a copy of another scene, say) may reuse ids of
// other scenes: those get fresh ids here, and the clip segments of the scene follow their renamed
// takes and clips. Ids used nowhere else are kept as given.
void give_fresh_ids_to_reused(const Project& project, Scene& scene) {
  std::set<std::string> takes, clips, segments;
  for (const auto& [id, other] : project.scenes) {
    if (id == scene.id) continue;  // the scene that the new one replaces leaves with its ids
    for (const auto& [take_id, take] : other.takes) {
      takes.insert(take_id);
      for (const auto& [clip_id, clip] : take.clips) clips.insert(clip_id);
    }
    for (const auto& [segment_id, segment] : other.timeline.segments) segments.insert(segment_id);
  }
  auto fresh = [](std::set<std::string>& used, const std::string& id) {
    if (used.insert(id).second) return id;
    std::string renamed = new_uuid_v4();
    used.insert(renamed);
    return renamed;
  };
  std::map<std::string, std::string> take_ids;                          // old take id -> new
  std::map<std::pair<std::string, std::string>, std::string> clip_ids;  // (old take, old clip) -> new
  std::map<std::string, Take> renamed_takes;
  for (auto& [take_id, take] : scene.takes) {
    Take copy = std::move(take);
    copy.id = fresh(takes, take_id);
    take_ids[take_id] = copy.id;
    std::map<std::string, Clip> renamed_clips;
    for (auto& [clip_id, clip] : copy.clips) {
      Clip c = std::move(clip);
      c.id = fresh(clips, clip_id);
      clip_ids[{take_id, clip_id}] = c.id;
      renamed_clips.emplace(c.id, std::move(c));
    }
    copy.clips = std::move(renamed_clips);
    renamed_takes.emplace(copy.id, std::move(copy));
  }
  scene.takes = std::move(renamed_takes);
  std::map<std::string, SceneTimelineSegment> renamed_segments;
  for (auto& [segment_id, segment] : scene.timeline.segments) {
    SceneTimelineSegment s = std::move(segment);
    s.id = fresh(segments, segment_id);
    auto follow = [&](auto& clip_kind) {
      auto take = take_ids.find(clip_kind.take_id);
      if (take == take_ids.end() || take->first == take->second) return;
      auto clip = clip_ids.find({clip_kind.take_id, clip_kind.clip_id});
      if (clip != clip_ids.end()) clip_kind.clip_id = clip->second;
      clip_kind.take_id = take->second;
      clip_kind.scene_id = scene.id;
    };
    if (auto* video = s.kind.get_if<SceneTimelineSegmentKind::VideoClip>()) follow(*video);
    if (auto* audio = s.kind.get_if<SceneTimelineSegmentKind::AudioClip>()) follow(*audio);
    renamed_segments.emplace(s.id, std::move(s));
  }
  scene.timeline.segments = std::move(renamed_segments);
}

ReduceResult create_scene(ProjectCtx& ctx, const cmd::ProjectSceneCreate& payload) {
  auto key = position_key(ctx.project.scenes, payload.after, payload.before);
  if (!key) return std::unexpected(key.error());
  Scene scene = payload.scene;
  scene.seq = std::move(*key);
  give_fresh_ids_to_reused(ctx.project, scene);
  const ProjectScope scope{ctx.project_id};
  ProjectPatchBuilder b = project_patch_builder_new(ctx.project, scope);
  project_patch_scenes_minsert(b, payload.scene.id, std::move(scene));
  if (!payload.prevent_focus.value_or(false)) project_patch_set_active_scene(b, payload.scene.id);
  commit_project_patch(b, ctx.patches);
  return {};
}

// What the ordering of a moved scene needs of it.
struct SceneKey {
  std::string id;
  LSeq seq;
};

// Places the listed scenes next to each other, in list order, after `after` (or before
// `before`); each gets a key between its new neighbours and no other key changes.
ReduceResult move_scenes(ProjectCtx& ctx, const cmd::ProjectScenesMove& payload) {
  std::vector<const Scene*> listed;
  listed.reserve(payload.scenes.size());
  for (const std::string& id : payload.scenes) {
    auto found = ctx.project.scenes.find(id);
    if (found == ctx.project.scenes.end()) return reducer_error("Scene " + id + " not found");
    listed.push_back(&found->second);
  }
  std::map<std::string, SceneKey> working;
  for (const auto& [id, scene] : ctx.project.scenes) working.emplace(id, SceneKey{scene.id, scene.seq});
  std::optional<std::string> anchor_after = payload.after;
  const std::optional<std::string>& anchor_before = payload.before;
  for (const Scene* scene : listed) {
    auto key = position_key(working, anchor_after, anchor_before);
    if (!key) return std::unexpected(key.error());
    const SceneScope scope{.project_id = ctx.project_id, .scene_id = scene->id};
    ScenePatchBuilder b = scene_patch_builder_new(*scene, scope);
    scene_patch_set_seq(b, *key);
    commit_scene_patch(b, ctx.patches);
    working[scene->id].seq = std::move(*key);
    anchor_after = scene->id;
  }
  return {};
}

ReduceResult update_active_scene(ProjectCtx& ctx) {
  const SceneScope* scene = command_scene_scope(ctx.command);
  const ProjectScope scope{ctx.project_id};
  ProjectPatchBuilder b = project_patch_builder_new(ctx.project, scope);
  project_patch_set_active_scene(b, scene != nullptr ? std::optional<std::string>(scene->scene_id) : std::nullopt);
  commit_project_patch(b, ctx.patches);
  return {};
}

// Deletes the scene; when it was active, its predecessor (else its successor) becomes active.
ReduceResult delete_scene(ProjectCtx& ctx) {
  const SceneScope* scene = command_scene_scope(ctx.command);
  if (scene == nullptr) return reducer_error("Expected a scene scope");
  const ProjectScope scope{ctx.project_id};
  ProjectPatchBuilder b = project_patch_builder_new(ctx.project, scope);
  project_patch_scenes_mremove(b, scene->scene_id);
  if (ctx.project.active_scene == scene->scene_id) {
    const auto around = sequence_neighbours(ctx.project.scenes, scene->scene_id);
    std::optional<std::string> next_active;
    if (around.previous != nullptr)
      next_active = around.previous->id;
    else if (around.next != nullptr)
      next_active = around.next->id;
    project_patch_set_active_scene(b, std::move(next_active));
  }
  commit_project_patch(b, ctx.patches);
  return {};
}

enum class Direction { Previous, Next };

// Moves the editor to the scene before (or after) the scope's scene, with the script caret at
// the end (or start) of that scene's script.
ReduceResult move_to_neighbour(ProjectCtx& ctx, Direction direction) {
  const SceneScope* scope = command_scene_scope(ctx.command);
  if (scope == nullptr) return reducer_error("Expected a scene scope");
  const auto around = sequence_neighbours(ctx.project.scenes, scope->scene_id);
  const Scene* target = direction == Direction::Previous ? around.previous : around.next;
  if (target == nullptr) return {};
  if (target->script) {
    const std::uint64_t caret = direction == Direction::Previous ? rich_text_content_size(*target->script)
                                                                 : (target->script->content.empty() ? 0 : 1);
    RichText script;
    script.selection = Selection{caret, caret};
    script.content = target->script->content;
    const SceneScope target_scope{.project_id = ctx.project_id, .scene_id = target->id};
    ScenePatchBuilder sb = scene_patch_builder_new(*target, target_scope);
    scene_patch_set_script(sb, std::move(script));
    commit_scene_patch(sb, ctx.patches);
  }
  const ProjectScope project_scope{ctx.project_id};
  ProjectPatchBuilder pb = project_patch_builder_new(ctx.project, project_scope);
  project_patch_set_active_scene(pb, target->id);
  commit_project_patch(pb, ctx.patches);
  return {};
}

// Cuts the scene's script at the caret: the scene keeps the first half with its takes and
// timeline; a new scene right after it gets the second half and becomes active.
ReduceResult split_scene(ProjectCtx& ctx, const cmd::ProjectSceneSplit& payload) {
  const SceneScope* scope = command_scene_scope(ctx.command);
  if (scope == nullptr) return reducer_error("Expected a scene scope");
  const auto around = sequence_neighbours(ctx.project.scenes, scope->scene_id);
  if (around.item == nullptr) return reducer_error("Scene not found");
  const Scene& scene = *around.item;
  if (!scene.script) return {};
  if (payload.position < 0)
    return reducer_error("Invalid split position " + std::to_string(payload.position) +
                         ": a script position cannot be negative");

  RichText first_half = *scene.script;
  auto second_half = rich_text_split_at(first_half, static_cast<std::uint64_t>(payload.position));
  if (!second_half) return reducer_error(second_half.error());

  std::optional<std::string_view> upper;
  if (around.next != nullptr) upper = around.next->seq.value;
  auto key = lseq_generate(std::string_view(scene.seq.value), upper);
  if (!key) return reducer_error(key.error().message);

  std::vector<std::string> names;
  for (const auto& [id, other] : ctx.project.scenes)
    if (other.name) names.push_back(*other.name);

  Scene first = scene;
  first.script = std::move(first_half);
  Scene second;
  second.id = new_uuid_v4();
  second.seq = LSeq{std::move(*key)};
  second.name = default_scene_name(scene.name, names);
  second.script = std::move(*second_half);
  second.last_script_update = scene.last_script_update;

  const ProjectScope project_scope{ctx.project_id};
  ProjectPatchBuilder b = project_patch_builder_new(ctx.project, project_scope);
  project_patch_set_active_scene(b, second.id);
  project_patch_scenes_minsert(b, scene.id, std::move(first));
  std::string second_id = second.id;
  project_patch_scenes_minsert(b, std::move(second_id), std::move(second));
  commit_project_patch(b, ctx.patches);
  return {};
}

// Joins the scene's script to the end of the previous scene's and removes the scene; only the
// script carries over (the removed scene's takes and segments go with it).
ReduceResult merge_with_previous(ProjectCtx& ctx) {
  const SceneScope* scope = command_scene_scope(ctx.command);
  if (scope == nullptr) return reducer_error("Expected a scene scope");
  const auto around = sequence_neighbours(ctx.project.scenes, scope->scene_id);
  if (around.previous == nullptr) return reducer_error("No previous scene to merge with");
  const Scene& previous = *around.previous;
  const Scene& scene = *around.item;

  Scene merged = previous;
  if (previous.script && scene.script)
    rich_text_append(*merged.script, *scene.script);
  else if (scene.script)
    merged.script = scene.script;

  const ProjectScope project_scope{ctx.project_id};
  ProjectPatchBuilder b = project_patch_builder_new(ctx.project, project_scope);
  project_patch_scenes_mremove(b, scope->scene_id);
  project_patch_set_active_scene(b, previous.id);
  project_patch_scenes_minsert(b, previous.id, std::move(merged));
  commit_project_patch(b, ctx.patches);
  return {};
}

}  // namespace

std::optional<ReduceResult> project_scene_cases(ProjectCtx& ctx) {
  const CommandKind& kind = ctx.command.kind;
  if (const auto* p = kind.get_if<cmd::ProjectSceneCreate>()) return create_scene(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectScenesMove>()) return move_scenes(ctx, *p);
  if (kind.is<cmd::ProjectActiveSceneUpdate>()) return update_active_scene(ctx);
  if (kind.is<cmd::ProjectSceneDelete>()) return delete_scene(ctx);
  if (kind.is<cmd::ProjectMoveToEndOfPreviousScene>()) return move_to_neighbour(ctx, Direction::Previous);
  if (kind.is<cmd::ProjectMoveToStartOfNextScene>()) return move_to_neighbour(ctx, Direction::Next);
  if (const auto* p = kind.get_if<cmd::ProjectSceneSplit>()) return split_scene(ctx, *p);
  if (kind.is<cmd::ProjectSceneMergeWithPrevious>()) return merge_with_previous(ctx);
  return std::nullopt;
}

}  // namespace ostrel::store
