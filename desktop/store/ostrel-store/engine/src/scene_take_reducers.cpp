// The reducers of one scene and of one take: the few commands that change their own fields.
// Everything that edits timelines or moves takes between scenes is the project reducer's.
#include <expected>
#include <string>

#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/reducers.hpp"
#include "reducer_support.hpp"

namespace ostrel::store {
namespace {

using Id = CommandKindId;

}  // namespace

// Writes the scene's own change first and then passes the command on through
// scene_dispatch_command, whose result is returned. An error in a case returns before both the
// commit and the dispatch.
ReduceResult scene_handle_command(const Scene& scene, const Root&, const std::string& project_id,
                                  const std::string& scene_id, const GenericCommand& command, Patches& patches) {
  const CommandKind& k = command.kind;
  const SceneScope scope{project_id, scene_id};
  ScenePatchBuilder b = scene_patch_builder_new(scene, scope);
  switch (k.id()) {
    case Id::ProjectSceneNameUpdate:
      scene_patch_set_name(b, payload<cmd::ProjectSceneNameUpdate>(k).name);
      break;
    case Id::ProjectSceneScriptUpdate: {
      const auto now = wall_clock_seconds();
      // The clock is read before the script is set, and a failure ends the command here, so a
      // script is not committed without the time of its update.
      if (!now) return std::unexpected(now.error());
      scene_patch_set_script(b, payload<cmd::ProjectSceneScriptUpdate>(k).script);
      b.patch().last_script_update = *now;
      break;
    }
    case Id::TakeCreate: {
      const Take& take = payload<cmd::TakeCreate>(k).take;
      scene_patch_takes_minsert(b, take.id, take);
      break;
    }
    case Id::TakeDelete: {
      // The take to delete is named by the command's scope, not by its payload. A missing scope
      // and a scope without a take id both end in the same error.
      const std::string* take_id = command.scope ? take_id_of_scope(*command.scope) : nullptr;
      if (!take_id) return reducer_error("No take id in scope");
      scene_patch_takes_mremove(b, *take_id);
      break;
    }
    default:
      break;
  }
  commit_scene_patch(b, patches);
  return scene_dispatch_command(scene, project_id, scene_id, command, patches);
}

// Follows the same order as the scene's reducer: commit the take's own change, then dispatch with
// all three ids. No case here can fail, so an error can come only from the dispatch.
ReduceResult take_handle_command(const Take& take, const std::string& project_id, const std::string& scene_id,
                                 const std::string& take_id, const GenericCommand& command, Patches& patches) {
  const CommandKind& k = command.kind;
  const TakeScope scope{project_id, scene_id, take_id};
  TakePatchBuilder b = take_patch_builder_new(take, scope);
  switch (k.id()) {
    case Id::TakeNameUpdate:
      take_patch_set_name(b, payload<cmd::TakeNameUpdate>(k).name);
      break;
    case Id::TakeEndedAtUpdate:
      b.patch().ended_at = payload<cmd::TakeEndedAtUpdate>(k).ended_at;
      break;
    default:
      break;
  }
  commit_take_patch(b, patches);
  return take_dispatch_command(take, project_id, scene_id, take_id, command, patches);
}

}  // namespace ostrel::store
