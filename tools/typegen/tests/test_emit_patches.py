"""The patch and dispatch emitters: the entries of the node patches, their appliers, builders and
JSON keys, the dispatch down the state tree, and the fixed list of files."""

from __future__ import annotations

import contextlib
import io
import re
import unittest

from tests.helpers import load_store_schema, store_schema_files
from typegen import cli, emit_dispatch, emit_patches
from typegen.validate import load_schema, load_schema_texts

# A small tree: a root with one single child that has a reducer and a dispatcher-less keyed
# child, and a keyed child that holds lists.
FIXTURE = {
    "tree.schema": """\
node Root { settings: Settings; projects: {Project}; dialog: Dialog? }
node Settings in Root.settings { dark: bool; langs: [string] }
node Project in Root.projects { id: string; name: string?; scenes: {Scene}; tags: [string] }
node Scene in Project.scenes { id: string }
record Dialog {}
enum Scope @scopes {
  Root(RootScope); Settings(SettingsScope); Project(ProjectScope); Scene(SceneScope)
}
record RootScope {}
record SettingsScope {}
record ProjectScope { project_id: string }
record SceneScope { project_id: string; scene_id: string }
enum PatchKind @patches @tag(__patch_kind) {
  Root(RootPatch); Settings(SettingsPatch); Project(ProjectPatch); Scene(ScenePatch)
}
record GenericPatch { kind: PatchKind; scope: Scope }
record GenericCommand { kind: Cmds; scope: Scope? }
commands Cmds
command 0 Exit "exit"
""",
}


def flat(text: str) -> str:
    return re.sub(r"\s+", " ", text)


class FixtureTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        schema = load_schema_texts(FIXTURE)
        cls.out = emit_patches.emit(schema)
        cls.out.update(emit_dispatch.emit(schema))

    def file(self, name: str) -> str:
        return flat(self.out["ostrel/store/gen/" + name])

    def test_entries_follow_the_fields_in_their_fixed_order(self):
        header = self.file("patches.hpp")
        self.assertIn("struct ProjectPatch { std::optional<std::string> id; SetOrClear<std::string> name; "
                      "std::optional<std::map<std::string, ::ostrel::store::Scene>> scenes; "
                      "std::map<std::string, ::ostrel::store::Scene> scenes_minsert; "
                      "std::vector<std::string> scenes_mremove; "
                      "std::vector<std::pair<std::uint32_t, std::string>> tags_linsert; "
                      "std::vector<std::uint32_t> tags_lremove; std::vector<std::string> tags_lappend; "
                      "std::optional<std::vector<std::string>> tags;", header)
        self.assertIn("struct RootPatch { std::optional<::ostrel::store::Settings> settings;", header)

    def test_appliers_take_every_field_in_order(self):
        src = self.file("patches_apply.cpp")
        body = src.split("ProjectPatch apply_project_patch(Project& node, const ProjectPatch& patch) {")[1].split("}")[0]
        steps = re.findall(r"patch_ops::(\w+)\(node\.(\w+)", body)
        self.assertEqual(steps, [("set", "id"), ("set_or_clear", "name"), ("map_entries", "scenes"),
                                 ("list_entries", "tags")])

    def test_dispatch_by_kind_needs_every_id_of_the_path(self):
        src = self.out["ostrel/store/gen/patches_apply.cpp"]
        case = src.split("case PatchKind::Kind::Scene: {")[1].split("return inverse;")[0]
        self.assertEqual(re.findall(r"(\w+_id)_of_scope", case), ["project_id", "scene_id"])
        settings = src.split("case PatchKind::Kind::Settings: {")[1].split("return inverse;")[0]
        self.assertNotIn("_of_scope", settings)

    def test_builders_write_whole_lists_and_map_operations_only(self):
        header = self.file("patch_builders.hpp")
        ops = set(re.findall(r"ProjectPatchBuilder& (project_patch_\w+)\(", header))
        self.assertEqual(ops, {"project_patch_set_id", "project_patch_set_name", "project_patch_set_scenes",
                               "project_patch_scenes_minsert", "project_patch_scenes_mremove",
                               "project_patch_set_tags"})
        self.assertIn("ProjectPatchBuilder& project_patch_set_name(ProjectPatchBuilder& builder, "
                      "std::optional<std::string> value);", header)
        build = self.file("patches_build.cpp")
        self.assertIn('::ostrel::fatal("patch is None")', build)
        self.assertIn("if (builder.node().scenes.contains(id)) pending.scenes_mremove.push_back(id);", build)

    def test_json_keys_are_all_defaulted_and_the_tag_comes_first(self):
        src = self.file("json_patches.cpp")
        self.assertIn('{"tags_linsert", FieldRule::Defaulted}, {"tags_lremove", FieldRule::Defaulted}, '
                      '{"tags_lappend", FieldRule::Defaulted}, {"tags", FieldRule::Defaulted},', src)
        self.assertIn('w.key("__patch_kind"); switch (v.value.index()) { case 0: w.string("Root"); '
                      'Codec<store::RootPatch>::write_fields', src)
        self.assertIn('"internally tagged enum PatchKind"', src)

    def test_dispatchers_run_single_children_then_follow_the_scope(self):
        src = self.file("dispatch.hpp")
        root = src.split("static ReduceResult root_dispatch_command(")[1].split("static ReduceResult")[0]
        self.assertIn("R::settings_handle_command(root.settings, root, command, patches)", root)
        self.assertIn("if (const std::string* id = project_id_of_scope(scope)) { auto entry = "
                      "root.projects.find(*id);", root)
        self.assertIn("return R::project_handle_command(entry->second, root, entry->first, command, patches);", root)
        project = src.split("static ReduceResult project_dispatch_command(")[1]
        self.assertIn("return R::scene_handle_command(entry->second, root, project_id, entry->first, command, "
                      "patches);", project)
        self.assertIn("return Dispatchers<StoreReducers>::root_dispatch_command(root, command, patches);",
                      flat(self.out["private/ostrel/store/gen/dispatch_impl.hpp"]))


class StoreSchemaTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.schema = load_store_schema()
        cls.out = emit_patches.emit(cls.schema)
        cls.out.update(emit_dispatch.emit(cls.schema))

    def test_the_files_are_fixed_and_listed_by_the_command_line(self):
        names = emit_patches.OUTPUT_FILES + emit_dispatch.OUTPUT_FILES
        self.assertEqual(sorted(self.out), sorted(names))
        other = emit_patches.emit(load_schema_texts({"x.schema": "record A { x: i32 }\n"}))
        self.assertEqual(sorted(other), sorted(emit_patches.OUTPUT_FILES))
        listed = io.StringIO()
        with contextlib.redirect_stdout(listed):
            self.assertEqual(cli.main(["outputs"]), 0)
        for name in names:
            self.assertIn(name, listed.getvalue().split())

    def test_output_does_not_depend_on_file_order(self):
        files = list(reversed(store_schema_files()))
        again = emit_patches.emit(load_store_schema(files))
        again.update(emit_dispatch.emit(load_store_schema(files)))
        self.assertEqual(again, self.out)

    def test_patch_kinds_and_entry_counts(self):
        header = self.out["ostrel/store/gen/patches.hpp"]
        counts = {}
        for name, body in re.findall(r"struct (\w+Patch) \{\n(.*?)\n\};", header, re.S):
            if name == "GenericPatch":
                continue
            counts[name] = len([line for line in body.split("\n") if line.strip().endswith(";")
                                and "operator==" not in line])
        self.assertEqual(len(counts), 28)
        self.assertEqual((counts["RootPatch"], counts["AppPatch"], counts["SettingsPatch"], counts["ProjectPatch"],
                          counts["ScenePatch"], counts["CapturePatch"]), (21, 30, 45, 39, 9, 16))

    def test_store_dispatchers(self):
        sigs = emit_dispatch.signatures(self.schema)
        self.assertIn("ReduceResult scene_dispatch_command(const Scene& scene, const std::string& project_id, "
                      "const std::string& scene_id, const GenericCommand& command, "
                      "std::vector<GenericPatch>& patches);", sigs)
        root = flat(self.out["ostrel/store/gen/dispatch.hpp"]).split("static ReduceResult root_dispatch_command(")[1]
        root = root.split("static ReduceResult")[0]
        order = re.findall(r"R::(\w+)_handle_command", root)
        self.assertEqual(order, ["app", "recorder", "capture", "teleprompter", "player", "settings", "windows",
                                 "feedback_reporting", "project", "project_loading_session"])


if __name__ == "__main__":
    unittest.main()
