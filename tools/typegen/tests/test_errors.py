"""Schema errors: every case names the file and line of the problem and says what is wrong."""

from __future__ import annotations

import unittest

from tests.helpers import schema_errors

# A small valid tree that the node and scope cases below change one piece of.
TREE = {
    "tree.schema": """\
node R {
  kids: {K}
  one: O
}
node K in R.kids {
  id: string
}
node O in R.one {
  n: i32
}
enum Scope @scopes {
  R(RScope)
  K(KScope)
  O(OScope)
}
record RScope {}
record KScope { k_id: string }
record OScope {}
enum PatchKind @patches @tag(__patch_kind) {
  R(RPatch)
  K(KPatch)
  O(OPatch)
}
""",
}


def tree_with(*edits: str) -> dict[str, str]:
    """TREE with each (old, new) pair of `edits` replaced once, in order."""
    text = TREE["tree.schema"]
    for old, new in zip(edits[::2], edits[1::2]):
        assert old in text, old
        text = text.replace(old, new, 1)
    return {"tree.schema": text}


# (description, files, expected error line)
SYNTAX_CASES = [
    ("unterminated string", {"a.schema": 'commands C\ncommand 0 A "a\n'}, "a.schema:2: unterminated string"),
    ("stray character", {"a.schema": "record A { x: i32 $ }"}, "a.schema:1: unexpected character '$'"),
    ("missing colon", {"a.schema": "record A {\n  x i32\n}"},
     "a.schema:2: expected `:` after field name `x`, found `i32`"),
    ("unknown keyword", {"a.schema": "\n\nstruct A {}"},
     "a.schema:3: expected a declaration (record, node, enum, newtype, extern, commands, command, import), found `struct`"),
    ("unclosed list type", {"a.schema": "record A { x: [i32 }"},
     "a.schema:1: expected `]` to close the list type, found `}`"),
    ("primitive used as a type name", {"a.schema": "record string {}"},
     "a.schema:1: `string` is reserved and cannot name a type"),
    ("fields without separator", {"a.schema": "record A { x: i32 y: i32 }"},
     "a.schema:1: expected `;`, `,`, a line end or `}` after a field, found `y`"),
    ("text after a declaration", {"a.schema": "record A {} extra"}, "a.schema:1: expected end of line, found `extra`"),
    ("enum cut off", {"a.schema": "enum E {\n  A\n"}, "a.schema:3: expected a variant name, found end of file"),
    ("command without order", {"a.schema": 'command A "a"'},
     "a.schema:1: expected the command's order (an integer), found `A`"),
    ("command without dotted name", {"a.schema": "command 0 A"},
     "a.schema:1: expected the command's dotted name (a string), found end of file"),
    ("malformed number", {"a.schema": "record A { x: i32 = 12ab }"}, "a.schema:1: malformed number `12a`"),
    ("attribute not closed", {"a.schema": "enum E @tag(kind {\n}"},
     "a.schema:1: expected `)` to close attribute `tag`, found `{`"),
    ("node parent without field", {"a.schema": "node A in R {}"},
     "a.schema:1: expected `.` between the parent node and its field, found `{`"),
    ("error in the second file", {"a.schema": "record A {}", "b.schema": "record B {\n  x: (i32 i32)\n}"},
     "b.schema:2: expected `,` between the two types of a pair, found `i32`"),
]

VALIDATION_CASES = [
    # Types and names
    ("unknown type", {"a.schema": "record A { x: Missing }"}, "a.schema:1: unknown type `Missing`"),
    ("unknown type inside a map", {"a.schema": "record A {\n  x: {Missing}?\n}"}, "a.schema:2: unknown type `Missing`"),
    ("primitive misspelt", {"a.schema": "record A {\n  x: int\n}"},
     "a.schema:2: unknown type `int` (primitive types are bool i32 i64 u32 u64 usize f32 f64 string path json)"),
    ("duplicate type across files", {"a.schema": "record A {}", "b.schema": "\nenum A { X }"},
     "b.schema:2: duplicate type `A` (first declared at a.schema:1)"),
    ("lower-case type name", {"a.schema": "record thing {}"},
     "a.schema:1: type name `thing` must be CamelCase, starting with a capital letter"),
    ("field name not snake_case", {"a.schema": "record A { fooBar: i32 }"},
     "a.schema:1: field name `fooBar` of `A` must be snake_case"),
    ("duplicate field", {"a.schema": "record A {\n  x: i32\n  x: f64\n}"},
     "a.schema:3: duplicate field `x` in `A` (first at a.schema:2)"),
    ("duplicate field of a variant", {"a.schema": "enum E {\n  V { a: i32; a: i32 }\n}"},
     "a.schema:2: duplicate field `a` in `E::V` (first at a.schema:2)"),
    ("duplicate variant", {"a.schema": "enum E {\n  A\n  B\n  A\n}"},
     "a.schema:4: duplicate variant `A` in enum `E` (first at a.schema:2)"),
    ("duplicate JSON key", {"a.schema": "record A {\n  x: i32\n  y: i32 @key(\"x\")\n}"},
     'a.schema:3: JSON key "x" of field `A.y` is already the key of `x`'),
    ("variant named like its enum", {"a.schema": "enum Shape {\n  Shape { r: f64 }\n}"},
     "a.schema:2: variant `Shape` has the name of its enum"),
    ("duplicate JSON variant name", {"a.schema": "enum E {\n  A\n  B @name(\"A\")\n}"},
     'a.schema:3: JSON name "A" of variant `E::B` is already the name of `A`'),
    ("renamed variants collide", {"a.schema": "enum E @rename(lower) {\n  Ab\n  AB\n}"},
     'a.schema:3: JSON name "ab" of variant `E::AB` is already the name of `Ab`'),
    ("variant field named like the tag", {"a.schema": "enum E {\n  V { kind: i32 }\n}"},
     'a.schema:2: field `E::V.kind` has the JSON key "kind", which is the enum\'s tag'),
    ("variant field named like a custom tag", {"a.schema": "enum E @tag(type) {\n  V { type: i32 }\n}"},
     'a.schema:2: field `E::V.type` has the JSON key "type", which is the enum\'s tag'),
    ("optional of an optional", {"a.schema": "record A { x: i32?? }"},
     "a.schema:1: optional of an optional type `i32??`"),
    ("box of a primitive", {"a.schema": "record A { x: box<i32> }"},
     "a.schema:1: `box<...>` holds a declared type, not `i32`"),
    # Attributes
    ("unknown attribute", {"a.schema": "record A @frobnicate {}"},
     "a.schema:1: unknown attribute `@frobnicate` on record `A`"),
    ("attribute in the wrong place", {"a.schema": "record A @tag(kind) {}"},
     "a.schema:1: attribute `@tag` is not allowed on record `A`"),
    ("attribute on a field", {"a.schema": "record A {\n  x: i32 @eq\n}"},
     "a.schema:2: attribute `@eq` is not allowed on field `A.x`"),
    ("attribute without its value", {"a.schema": "enum E @tag { A }"}, "a.schema:1: attribute `@tag` needs a value"),
    ("flag with a value", {"a.schema": "record A @eq(yes) {}"}, "a.schema:1: attribute `@eq` takes no value"),
    ("key attribute with a name", {"a.schema": "record A { x: i32 @key(y) }"},
     "a.schema:1: attribute `@key` takes a string"),
    ("attribute given twice", {"a.schema": "enum E @tag(a) @tag(b) { A }"},
     "a.schema:1: attribute `@tag` given twice on enum `E`"),
    ("unknown rename style", {"a.schema": "enum E @rename(shouting) { A }"},
     "a.schema:1: unknown rename style `shouting` (one of lower, upper, snake, kebab, camel, pascal, screaming)"),
    ("external and tagged", {"a.schema": "enum E @tag(kind) @external { A }"},
     "a.schema:1: enum `E` cannot be both `@external` and `@tag(...)`"),
    ("extern without C++ name", {"a.schema": "extern Doc"}, "a.schema:1: extern `Doc` needs `@cpp(\"...\")` naming its C++ type"),
    # Defaults
    ("default of the wrong kind", {"a.schema": 'record A {\n  x: i32 = "a"\n}'},
     'a.schema:2: default of `A.x`: expected an integer for i32, found "a"'),
    ("default out of range", {"a.schema": "record A { x: u32 = -1 }"}, "a.schema:1: default of `A.x`: -1 is out of range for u32"),
    ("default naming no variant", {"a.schema": "enum E { A; B }\nrecord R { e: E = C }"},
     "a.schema:2: default of `R.e`: expected a variant of `E`, found C"),
    ("default of a list", {"a.schema": "record A { x: [i32] = 3 }"},
     "a.schema:1: default of `A.x`: only `default` can stand for a value of type [i32]"),
    # Commands
    ("command without a command set", {"a.schema": 'command 0 A "a"'},
     "a.schema:1: `command` without a `commands` declaration naming the command set"),
    ("two command sets", {"a.schema": "commands C\ncommands D"}, "a.schema:2: second command set `D` (the first is `C` at a.schema:1)"),
    ("command order used twice", {"a.schema": 'commands C\ncommand 0 A "a"\ncommand 0 B "b"'},
     "a.schema:3: command order 0 is already used by `A` at a.schema:2"),
    ("gap in the command orders", {"c.schema": "commands C", "d.schema": 'command 0 A "a"\ncommand 3 B "b"'},
     "c.schema:1: command orders of `C` must run from 0 to 3 without gaps; missing: 1, 2"),
    ("negative command order", {"a.schema": 'commands C\ncommand -1 A "a"'}, "a.schema:2: command order -1 is negative"),
    ("dotted name used twice", {"a.schema": 'commands C\ncommand 0 A "a"\ncommand 1 A "a"'},
     'a.schema:3: dotted name "a" is already used by `A` at a.schema:2'),
    ("variant name not derived from the dotted name", {"a.schema": 'commands C\ncommand 0 RequestUndoo "request.undo"'},
     'a.schema:2: variant name `RequestUndoo` does not match dotted name "request.undo" (expected `RequestUndo`)'),
    ("malformed dotted name", {"a.schema": 'commands C\ncommand 0 RequestUndo "Request.Undo"'},
     'a.schema:2: malformed dotted name "Request.Undo": lower-case snake-case words joined by dots'),
    ("two dotted names with one variant name", {"a.schema": 'commands C\ncommand 0 ABC "a.b_c"\ncommand 1 ABC "a_b.c"'},
     "a.schema:3: duplicate command variant `ABC` (first at a.schema:2)"),
    ("unknown request requirement", {"a.schema": 'commands C\ncommand 0 RequestX "request.x" @requires(project)'},
     "a.schema:2: unknown requirement `project` (one of project_id, scene_id, project_scope, "
     "project_source_scope, source_window)"),
    ("unknown type in a payload", {"a.schema": 'commands C\ncommand 0 A "a" {\n  x: Nope\n}'},
     "a.schema:3: unknown type `Nope`"),
    # Nodes
    ("unknown parent", tree_with("node O in R.one", "node O in Q.one"), "tree.schema:8: parent `Q` of node `O` is not a declared type"),
    ("parent that is a record", tree_with("node O in R.one", "node O in OScope.one"),
     "tree.schema:8: parent `OScope` of node `O` is a record, not a node"),
    ("parent without the field", tree_with("node O in R.one", "node O in R.two"),
     "tree.schema:8: parent node `R` has no field `two` to hold node `O`"),
    ("parent field of another type",
     tree_with("  one: O\n", "  one: O\n  other: i32\n", "in R.one", "in R.other"),
     "tree.schema:9: field `R.other` has type `i32`; to hold node `O` it must be `O` or `{O}`"),
    ("node held in a list", tree_with("  kids: {K}", "  kids: [K]"),
     "tree.schema:2: field `R.kids` holds node `K` inside `[K]`; a node field is the node itself or an id-keyed map of it"),
    ("node held where it is not declared", tree_with("  one: O\n", "  one: O\n  again: O?\n"),
     "tree.schema:4: field `R.again` holds node `O` inside `O?`; a node field is the node itself or an id-keyed map of it"),
    ("two roots", tree_with("node O in R.one", "node O"), "tree.schema:8: node `O` has no parent, but `R` is already the root node"),
    ("derived patch name taken", tree_with("record RScope {}", "record RScope {}\nrecord KPatch {}"),
     "tree.schema:17: type `KPatch` clashes with the node patch derived from node `K`"),
    # Scopes and patches
    ("scope variant wrapping another record", tree_with("  K(KScope)", "  K(OScope)"),
     "tree.schema:13: scope variant `Scope::K` must wrap its record: `K(KScope)`"),
    ("scope variant naming no node", tree_with("  O(OScope)\n}", "  O(OScope)\n  X(XScope)\n}\nrecord XScope {}"),
     "tree.schema:15: scope variant `Scope::X` names no node `X`"),
    ("scope record without the path's ids", tree_with("record KScope { k_id: string }", "record KScope { id: string }"),
     "tree.schema:17: scope record `KScope` must hold the ids of the path to node `K`: k_id (in any order); it holds id"),
    ("scope id that is not a string", tree_with("record KScope { k_id: string }", "record KScope { k_id: i32 }"),
     "tree.schema:17: scope record field `KScope.k_id` must be a string id"),
    ("node without a scope variant", tree_with("  O(OScope)\n}", "}"), "tree.schema:8: node `O` has no variant in scope enum `Scope`"),
    ("patch variants out of scope order", tree_with("  K(KPatch)\n  O(OPatch)", "  O(OPatch)\n  K(KPatch)"),
     "tree.schema:19: patch enum `PatchKind` must have the variants of scope enum `Scope` in the same order"),
    ("patch variant with the wrong patch", tree_with("  K(KPatch)", "  K(OPatch)"),
     "tree.schema:21: patch variant `PatchKind::K` must wrap the node patch of node `K`: `K(KPatch)`"),
    ("type holding itself", {"a.schema": "record A {\n  b: B?\n}\nenum B { V { a: A } }"},
     "a.schema:1: `A` holds itself by value (A -> B -> A); hold it through a list or a `box<...>`"),
    ("type holding itself through a map", {"a.schema": "record A { m: {A} }"},
     "a.schema:1: `A` holds itself by value (A -> A); hold it through a list or a `box<...>`"),
    # Capabilities
    ("debug text of a type holding one without", {"a.schema": "record A { b: B }\nrecord B @nodebug {}"},
     "a.schema:1: record `A` has debug text but holds `B`, which has none (`@nodebug`)"),
    ("JSON of a type holding one without", {"a.schema": "enum E { V(B) }\nrecord B @nojson {}"},
     "a.schema:1: enum `E` has a JSON form but holds `B`, which has none (`@nojson`)"),
    ("equality reaching an extern without it", {"a.schema": 'extern Doc @cpp("x::Doc")\nrecord A @eq { d: [Doc] }'},
     "a.schema:1: extern `Doc` is held by a type with equality but does not declare `@eq`"),
]


class ErrorTests(unittest.TestCase):
    def check(self, cases):
        for what, files, expected in cases:
            with self.subTest(what):
                lines = schema_errors(files)
                self.assertIn(expected, lines, f"\nexpected: {expected}\n     got: {lines}")

    def test_syntax_errors(self):
        self.check(SYNTAX_CASES)

    def test_validation_errors(self):
        self.check(VALIDATION_CASES)

    def test_base_tree_is_valid(self):
        self.assertEqual(schema_errors(TREE), [])

    def test_every_problem_is_reported_in_file_order(self):
        lines = schema_errors({
            "b.schema": "record B {\n  x: Nope\n}",
            "a.schema": "record A {\n  y: i32\n  y: i32\n}\nrecord C { z: Gone }",
        })
        self.assertEqual(lines, [
            "a.schema:3: duplicate field `y` in `A` (first at a.schema:2)",
            "a.schema:5: unknown type `Gone`",
            "b.schema:2: unknown type `Nope`",
        ])


if __name__ == "__main__":
    unittest.main()
