"""What a valid schema means: names, JSON keys, node patches, capabilities, reader texts."""

from __future__ import annotations

import unittest

from typegen import naming
from typegen.validate import load_schema_texts

FIXTURE = {
    "a.schema": """\
# Comments and blank lines are ignored.
node Top {
  name: string
  items: {Item}
  tags: [string]
  note: string?
  child: Child
}
node Item in Top.items { id: string; size: i64 = 7 }
node Child in Top.child { flag: bool = true }

record Colour @rename(camel) {
  red_part: i32
  alpha_part: i32 = 255
  extra: f64 @key("Extra!")
}
enum Block @tag(type) @rename(kebab) {
  BulletList { depth: u32 }
  CodeBlock
  Quote @name("blockquote")
}
enum Envelope @external { Args(json); Exit }
enum Shape { Square; Circle { r: f64 } }
enum One { Only }
enum Nothing {}

record Holder @eq { cmd: box<Cmd>?; shapes: [Shape] }
record Cmd { shape: Shape?; pair: (u32, Colour) }
record Log @nodebug { at: f64 }
extern Doc @cpp("text::Doc") @include("text/doc.hpp") @eq
record WithDoc @eq { doc: Doc }
""",
    # Commands may be spread over files and declared out of order.
    "b.schema": """\
commands CommandKind
command 1 RequestUndo "request.undo"
command 0 AppWin32Update "app.win32.update" @requires(project_id) { on: bool }
""",
}


class ModelTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = load_schema_texts(FIXTURE)

    def test_json_keys_and_variant_names(self):
        colour = self.s.get("Colour")
        self.assertEqual([f.key for f in colour.fields], ["redPart", "alphaPart", "Extra!"])
        block = self.s.get("Block")
        self.assertEqual([v.json_name for v in block.variants], ["bullet-list", "code-block", "blockquote"])
        self.assertEqual(block.tag, "type")
        self.assertEqual(self.s.get("Shape").tag, "kind")
        self.assertIsNone(self.s.get("Envelope").tag)
        self.assertEqual([v.shape for v in self.s.get("Envelope").variants], ["newtype", "unit"])

    def test_defaults(self):
        item = self.s.get("Item")
        self.assertEqual(item.field("size").default.value, 7)
        self.assertFalse(item.field("id").has_default)
        self.assertEqual(self.s.get("Child").field("flag").default.value, True)

    def test_commands_are_ordered_by_their_order(self):
        cmds = self.s.commands
        self.assertEqual([(c.order, c.name, c.json_name) for c in cmds],
                         [(0, "AppWin32Update", "app.win32.update"), (1, "RequestUndo", "request.undo")])
        self.assertEqual(cmds[0].attrs.get("requires"), "project_id")
        self.assertEqual(cmds[1].shape, "unit")

    def test_node_tree(self):
        s = self.s
        self.assertEqual(s.root_node.name, "Top")
        item = s.get("Item")
        self.assertEqual([(p.name, f.name) for p, f in s.node_path(item)], [("Top", "items")])
        self.assertEqual([n.name for n in s.keyed_path(item)], ["Item"])
        self.assertEqual(s.keyed_path(s.get("Child")), [])
        self.assertEqual([(f.name, n.name) for f, n in s.children(s.root_node)], [("items", "Item"), ("child", "Child")])

    def test_node_patch_entries(self):
        # Maps give whole value then insert/remove; lists give their operations before the
        # whole value; optional fields are set or cleared.
        entries = [(e.name, e.op) for e in self.s.patch_entries(self.s.root_node)]
        self.assertEqual(entries, [
            ("name", "set"),
            ("items", "map"), ("items_minsert", "minsert"), ("items_mremove", "mremove"),
            ("tags_linsert", "linsert"), ("tags_lremove", "lremove"), ("tags_lappend", "lappend"), ("tags", "list"),
            ("note", "set_or_clear"),
            ("child", "set"),
        ])
        self.assertIn("TopPatch", self.s.patches)

    def test_capabilities(self):
        s = self.s
        # Equality: the `@eq` types and everything they hold, through boxes, lists and pairs.
        for name in ("Holder", "Cmd", "Shape", "Colour", "WithDoc", "Doc"):
            self.assertTrue(s.has_eq(name), name)
        for name in ("Top", "Item", "Block", "Log"):
            self.assertFalse(s.has_eq(name), name)
        self.assertFalse(s.has_debug("Log"))
        self.assertTrue(s.has_debug("Holder"))
        self.assertTrue(s.has_json("Log"))

    def test_reader_texts(self):
        s = self.s
        self.assertEqual(s.expect_struct_len(s.get("Colour")), "struct Colour with 3 elements")
        self.assertEqual(s.expect_struct_len(s.get("Child")), "struct Child with 1 element")
        shape = s.get("Shape")
        self.assertEqual(s.expect_struct_variant(shape, shape.variant("Circle")), "struct variant Shape::Circle with 1 element")
        self.assertEqual(s.expect_enum(shape), "internally tagged enum Shape")
        self.assertEqual(s.expect_enum(s.get("Envelope")), "enum Envelope")
        self.assertEqual(s.variant_list_text(s.get("One")), "expected `Only`")
        self.assertEqual(s.variant_list_text(shape), "expected `Square` or `Circle`")
        self.assertEqual(s.variant_list_text(s.get("Block")), "expected one of `bullet-list`, `code-block`, `blockquote`")
        self.assertEqual(s.variant_list_text(s.get("Nothing")), "there are no variants")


class NamingTests(unittest.TestCase):
    def test_command_variant_names(self):
        for dotted, name in [
            ("app.active_screen.update", "AppActiveScreenUpdate"),
            ("settings.win32_use_hardware_decoding.update", "SettingsWin32UseHardwareDecodingUpdate"),
            ("exit", "Exit"),
            ("request.project.timeline.background.main_kind.import_from_media",
             "RequestProjectTimelineBackgroundMainKindImportFromMedia"),
        ]:
            self.assertEqual(naming.command_variant_name(dotted), name)

    def test_dotted_names(self):
        for name, ok in [("request.undo", True), ("exit", True), ("a.win32_x", True), ("Request.undo", False),
                         ("a..b", False), ("a.", False), ("a-b", False), ("", False), ("a._b", False)]:
            self.assertEqual(naming.is_dotted_name(name), ok, name)

    def test_case_conversions(self):
        for name, snake in [("SceneTimelineSegment", "scene_timeline_segment"), ("SCKTimeout", "sck_timeout"),
                            ("USB", "usb"), ("Win32Use", "win32_use"), ("project_id", "project_id")]:
            self.assertEqual(naming.snake_case(name), snake, name)
        for name, style, out in [("BulletList", "kebab", "bullet-list"), ("BulletList", "lower", "bulletlist"),
                                 ("red_part", "camel", "redPart"), ("red_part", "pascal", "RedPart"),
                                 ("SetMinSize", "screaming", "SET_MIN_SIZE"), ("ShowTip", "snake", "show_tip")]:
            self.assertEqual(naming.rename(name, style), out, (name, style))
        self.assertEqual(naming.cpp_member("template"), "template_")
        self.assertEqual(naming.cpp_member("delete"), "delete_")
        self.assertEqual(naming.cpp_member("kind"), "kind")


if __name__ == "__main__":
    unittest.main()


class DocCommentTests(unittest.TestCase):
    def test_comment_above_a_one_line_body_belongs_to_the_declaration_only(self):
        s = load_schema_texts({"d.schema": """\
# One line.
record Short @eq { size: i32; name: string }
# Several lines.
record Long {
  # The size.
  size: i32
  name: string
}
# An enum on one line.
enum Mode { Fast; Slow }
"""})
        short, long_ = s.get("Short"), s.get("Long")
        self.assertEqual(short.doc, ["One line."])
        self.assertEqual([f.doc for f in short.fields], [[], []])
        self.assertEqual([f.doc for f in long_.fields], [["The size."], []])
        self.assertEqual([v.doc for v in s.get("Mode").variants], [[], []])
