"""The debug-text and lookup emitters: what they write for each shape of declaration, that the
output is the same every time, and that the command line lists and writes their files."""

from __future__ import annotations

import contextlib
import io
import os
import tempfile
import unittest

from tests.helpers import STORE_SCHEMA_DIR, load_store_schema, store_cli_args, store_schema_files
from typegen import cli, emit_debug, emit_lookup
from typegen.validate import load_schema, load_schema_texts

FIXTURE = {
    "tree.schema": """\
node Root @nodebug { app: App; projects: {Project}; notes: {Note} }
node App in Root.app { title: string; panel: Panel }
node Panel in App.panel { open: bool }
node Note in Root.notes { id: string }
node Project in Root.projects { id: string; scenes: {Scene}; timeline: Timeline }
node Scene in Project.scenes { id: string; takes: {Take}; timeline: Timeline2 }
node Take in Scene.takes { id: string; template: string? }
node Timeline in Project.timeline { zoom: f64 }
node Timeline2 in Scene.timeline { marks: [f64] }

enum Scope @scopes @eq {
  Root(RootScope); App(AppScope); Panel(PanelScope); Note(NoteScope); Project(ProjectScope)
  Scene(SceneScope); Take(TakeScope); Timeline(TimelineScope); Timeline2(Timeline2Scope)
}
record RootScope {}
record AppScope {}
record PanelScope {}
record NoteScope { note_id: string }
record ProjectScope { project_id: string }
record SceneScope { scene_id: string; project_id: string }
record TakeScope { take_id: string; project_id: string; scene_id: string }
record TimelineScope { project_id: string }
record Timeline2Scope { project_id: string; scene_id: string }
""",
    "values.schema": """\
record Target { template: string?; width: i32 }
record Empty {}
record Hidden @nodebug { at: f64 }
newtype Key(string)
enum Mode { Slow; Fast }
enum Shape {
  Point
  Circle { r: f64 }
  Blank {}
  Named(Target)
  Raw(string)
  Moded(Mode)
}
commands Cmds
command 1 DoIt "do.it" { target: Target; keys: [Key] }
command 0 Exit "exit"
""",
}


def fixture():
    return load_schema_texts(FIXTURE)


class DebugEmitterTests(unittest.TestCase):
    def setUp(self):
        out = emit_debug.emit(fixture())
        self.hpp = out[emit_debug.HEADER]
        self.cpp = out[emit_debug.TYPES_CPP]
        self.commands = out[emit_debug.COMMANDS_CPP]

    def test_records_show_schema_names_in_declared_order(self):
        self.assertIn('out += "Target { template: ";\n  append_debug_text(out, value.template_);\n'
                      '  out += ", width: ";\n  append_debug_text(out, value.width);\n  out += " }";', self.cpp)
        self.assertIn('const Empty& value) {\n  (void)value;\n  out += "Empty";\n}', self.cpp)
        self.assertIn('out += "Key(";\n  append_debug_text(out, value.value);\n  out += \')\';', self.cpp)

    def test_enum_variants_of_every_shape(self):
        self.assertIn("void append_debug_text(std::string& out, Mode value) { out += variant_name(value); }",
                      self.cpp)
        self.assertIn('case Shape::Kind::Point:\n      out += "Point";\n      return;', self.cpp)
        self.assertIn('const auto& v = std::get<1>(value.value);\n      out += "Circle { r: ";', self.cpp)
        self.assertIn('case Shape::Kind::Blank:\n      out += "Blank";', self.cpp)
        # A record payload is the alternative itself; other payloads sit in a wrapper.
        self.assertIn('out += "Named(";\n      append_debug_text(out, v);', self.cpp)
        self.assertIn('out += "Raw(";\n      append_debug_text(out, v.value);', self.cpp)
        self.assertIn('out += "Moded(";\n      append_debug_text(out, v.value);', self.cpp)

    def test_only_types_with_a_debug_text(self):
        self.assertNotIn("Hidden", self.hpp + self.cpp)
        self.assertNotIn("const Root&", self.hpp)
        self.assertIn("void append_debug_text(std::string& out, const Panel& value);", self.hpp)

    def test_commands_and_their_payloads(self):
        self.assertIn("namespace cmd {", self.hpp)
        self.assertIn("void append_debug_text(std::string& out, const DoIt& value);", self.hpp)
        self.assertIn('out += "DoIt { target: ";', self.commands)
        self.assertIn('(void)value;\n  out += "Exit";', self.commands)
        self.assertIn("case CmdsId::DoIt:\n      return append_payload<cmd::DoIt>(out, value);", self.commands)

    def test_helpers_for_other_emitters(self):
        self.assertEqual(emit_debug.struct_text("Pt", []), ['out += "Pt";'])
        self.assertEqual(emit_debug.struct_text("P", [("a_linsert", "p.a_linsert")]),
                         ['out += "P { a_linsert: ";', "append_debug_text(out, p.a_linsert);", 'out += " }";'])
        self.assertEqual(emit_debug.wrapped_text("Take", "x"),
                         ['out += "Take(";', "append_debug_text(out, x);", "out += ')';"])


class LookupEmitterTests(unittest.TestCase):
    def setUp(self):
        out = emit_lookup.emit(fixture())
        self.hpp = out[emit_lookup.HEADER]
        self.cpp = out[emit_lookup.SOURCE]

    def test_find_node_walks_the_path_whatever_the_order_of_the_scope_fields(self):
        self.assertIn("""\
const Take* find_node(const Root& root, const TakeScope& scope) {
  const Project* project = find_entry(root.projects, scope.project_id);
  if (project == nullptr) return nullptr;
  const Scene* scene = find_entry(project->scenes, scope.scene_id);
  if (scene == nullptr) return nullptr;
  return find_entry(scene->takes, scope.take_id);
}""", self.cpp)
        self.assertIn("const Panel* find_node(const Root& root, const PanelScope&) {\n  return &root.app.panel;\n}",
                      self.cpp)
        self.assertIn("  if (scene == nullptr) return nullptr;\n  return &scene->timeline;\n}", self.cpp)
        self.assertIn("const Root* find_node(const Root& root, const RootScope&) {\n  return &root;\n}", self.cpp)
        self.assertIn("Take* find_node(Root& root, const TakeScope& scope) {\n"
                      "  return const_cast<Take*>(find_node(std::as_const(root), scope));\n}", self.cpp)

    def test_path_lookups_from_the_root_and_every_keyed_node(self):
        names = [line.split("(")[0].split()[-1] for line in self.hpp.splitlines()
                 if line.startswith("const ") and "_get_" in line]
        self.assertEqual(names, ["root_get_note", "root_get_project", "root_get_scene", "root_get_take",
                                 "project_get_scene", "project_get_take", "scene_get_take"])
        self.assertIn("const Take* root_get_take(\n    const Root& root, const std::string& project_id, "
                      "const std::string& scene_id,\n    const std::string& take_id);", self.hpp)
        self.assertIn("const Take* project_get_take(\n    const Project& project, const std::string& scene_id, "
                      "const std::string& take_id) {\n  const Scene* scene = find_entry(project.scenes, scene_id);",
                      self.cpp)

    def test_scope_ids(self):
        self.assertIn("const std::string* scene_id_of_scope(const Scope& scope) noexcept;", self.hpp)
        body = self.cpp[self.cpp.index("const std::string* scene_id_of_scope"):]
        body = body[:body.index("\n}\n")]
        self.assertEqual(body.count("case "), 3)  # Scene, Take, Timeline2
        self.assertIn("return &std::get<6>(scope.value).scene_id;", body)
        self.assertIn("case Scope::Kind::Timeline2:\n      return visit(find_node(root, std::get<8>(scope.value)));",
                      self.hpp)

    def test_the_store_has_the_lookups_its_users_call(self):
        hpp = emit_lookup.emit(load_store_schema())[emit_lookup.HEADER]
        flat = " ".join(hpp.split())
        for decl in (
                "const Project* root_get_project(const Root& root, const std::string& project_id);",
                "const Scene* root_get_scene( const Root& root, const std::string& project_id, "
                "const std::string& scene_id);",
                "const Take* root_get_take( const Root& root, const std::string& project_id, "
                "const std::string& scene_id, const std::string& take_id);",
                "const Media* root_get_media( const Root& root, const std::string& project_id, "
                "const std::string& media_id);",
                "const ProjectSource* root_get_project_source( const Root& root, const std::string& project_id, "
                "const std::string& project_source_id);",
                "const Scene* project_get_scene(const Project& project, const std::string& scene_id);",
                "const Take* project_get_take( const Project& project, const std::string& scene_id, "
                "const std::string& take_id);",
                "const Clip* project_get_clip( const Project& project, const std::string& scene_id, "
                "const std::string& take_id, const std::string& clip_id);",
                "const Media* project_get_media(const Project& project, const std::string& media_id);",
                "const std::string* project_id_of_scope(const Scope& scope) noexcept;",
                "const std::string* scene_id_of_scope(const Scope& scope) noexcept;",
        ):
            self.assertIn(decl, flat)


class OutputTests(unittest.TestCase):
    def test_output_does_not_depend_on_file_order(self):
        files = store_schema_files()
        for emitter in (emit_debug, emit_lookup):
            a = emitter.emit(load_store_schema(files))
            b = emitter.emit(load_store_schema(list(reversed(files))))
            self.assertEqual(a, b)
            self.assertEqual(sorted(a), sorted(emitter.OUTPUT_FILES))

    def test_the_command_line_lists_and_writes_the_files(self):
        listed = io.StringIO()
        with contextlib.redirect_stdout(listed):
            self.assertEqual(cli.main(["outputs"]), 0)
        names = listed.getvalue().split()
        for name in emit_debug.OUTPUT_FILES + emit_lookup.OUTPUT_FILES:
            self.assertIn(name, names)
        with tempfile.TemporaryDirectory() as tmp:
            with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(cli.main(["cpp", "--out", tmp, *store_cli_args(tmp), STORE_SCHEMA_DIR]), 0)
            for name in emit_debug.OUTPUT_FILES + emit_lookup.OUTPUT_FILES:
                self.assertTrue(os.path.isfile(os.path.join(tmp, name)), name)


if __name__ == "__main__":
    unittest.main()
