"""Schema sets: one component's schema, its namespace and output names, and its imports of the
schema sets of the components it depends on. Each error names the file and line."""

from __future__ import annotations

import unittest

from typegen.cli import namespace_problem, relocate
from typegen.errors import SchemaError
from typegen.model import SchemaSet
from typegen.validate import load_schema_texts

BASE = SchemaSet("base", "ostrel::base", ["base/types.schema"])
BASE_TEXT = "record Point @eq { x: i32; y: i32 }\nenum Side { Left; Right }\n"


def load(own_files: dict[str, str], own_depends=("base",), others=(), namespace="ostrel::app"):
    """Loads the set `app` (its files given) next to `base` and the sets in `others`
    (SchemaSet, {file: text})."""
    texts = {"base/types.schema": BASE_TEXT, **own_files}
    sets = [BASE]
    for st, files in others:
        texts.update(files)
        sets.append(st)
    own = SchemaSet("app", namespace, sorted(own_files), list(own_depends))
    return load_schema_texts(texts, own, sets)


def errors(*args, **kwargs) -> list[str]:
    try:
        load(*args, **kwargs)
    except SchemaError as e:
        return e.lines()
    return []


# (description, own files, keyword arguments of `load`, expected error line)
ERROR_CASES = [
    ("import of an unknown set", {"app/a.schema": "import nowhere\nrecord A {}"}, {},
     "app/a.schema:1: unknown schema set `nowhere` (known: `app`, `base`)"),
    ("import of a set that is not a dependency", {"app/a.schema": "\nimport base\nrecord A { p: Point }"},
     {"own_depends": ()},
     "app/a.schema:2: schema set `base` is not a dependency of schema set `app` (its dependencies: none); "
     "imports follow the component dependencies"),
    ("import of the own set", {"app/a.schema": "import app\nrecord A {}"}, {},
     "app/a.schema:1: schema set `app` imports itself"),
    ("the import of one file does not serve another",
     {"app/a.schema": "import base\nrecord A { p: Point }", "app/b.schema": "record B {\n  s: [Side]\n}"}, {},
     "app/b.schema:2: type `Side` is declared in schema set `base`, which this file does not import "
     "(`import base`)"),
    ("import cycle through a dependency",
     {"app/a.schema": "import base\nimport top\nrecord A { p: Point; t: T }"},
     {"own_depends": ("base", "top"),
      "others": [(SchemaSet("top", "ostrel::top", ["top/t.schema"], ["app"]),
                  {"top/t.schema": "import app\nrecord T { a: i32 }"})]},
     "app/a.schema:2: import cycle: app -> top -> app"),
    ("import cycle made by the imported set's imports",
     {"app/a.schema": "import mid\nrecord A { m: M }"},
     {"own_depends": ("mid",),
      "others": [(SchemaSet("mid", "ostrel::mid", ["mid/m.schema"], ["app"]),
                  {"mid/m.schema": "\n\nimport app\nrecord M { a: A }"})]},
     "app/a.schema:1: import cycle: app -> mid -> app"),
    ("imported set of the same namespace", {"app/a.schema": "import base\nrecord A { p: Point }"},
     {"namespace": "ostrel::base"},
     "app/a.schema:1: schema set `base` has the namespace `ostrel::base` of schema set `app`; each set needs its own"),
    ("type name of a held imported type", {"app/a.schema": "import geo\n\nrecord Point { z: f64 }\nrecord A { l: Line }"},
     {"own_depends": ("geo",),
      "others": [(SchemaSet("geo", "ostrel::geo", ["geo/g.schema"]),
                  {"geo/g.schema": "record Point { x: i32 }\nrecord Line { a: Point }"})]},
     "app/a.schema:3: duplicate type `Point` (first declared in schema set `geo` at geo/g.schema:1)"),
    ("state enums cannot be imported", {"app/a.schema": "import st\nrecord A { s: Scope }"},
     {"own_depends": ("st",),
      "others": [(SchemaSet("st", "ostrel::st", ["st/s.schema"]),
                  {"st/s.schema": "node R { x: i32 }\nrecord RScope {}\nenum Scope @scopes { R(RScope) }"})]},
     "st/s.schema:3: schema set `st` declares the state enum `Scope`, which cannot be imported"),
    ("file name not lower case", {"app/Types.schema": "record A {}"}, {},
     "app/Types.schema:1: schema file name `Types` must be lower case letters, digits and `_`, starting with a "
     "letter (it names the generated headers)"),
    ("file name of a generated header", {"app/json.schema": "record A {}"}, {},
     "app/json.schema:1: schema file name `json` is taken by a generated file of every schema set; rename the file"),
    ("two files of one name", {"app/x/shapes.schema": "record A {}", "app/y/shapes.schema": "record B {}"}, {},
     "app/y/shapes.schema:1: schema file name `shapes` is also that of app/x/shapes.schema: their generated "
     "headers would have the same names"),
]


# Attributes of the generated forms that sets below the store use.
FLAT_CASES = [
    ("flat enum internally tagged", {"f.schema": "enum E @flat @nodebug { A(i32) }"},
     "f.schema:1: `@flat` enum `E` must be `@external`"),
    ("flat enum with debug text", {"f.schema": "enum E @flat @external { A(i32) }"},
     "f.schema:1: `@flat` enum `E` has no debug text yet: mark it `@nodebug`"),
    ("flat member of two types", {"f.schema": "enum E @flat @external @nodebug {\n  A(i32) @member(x)\n  B(string) @member(x)\n}"},
     "f.schema:3: member `x` of `@flat` enum `E` is `i32` in another variant, not `string`"),
    ("flat member named kind", {"f.schema": "enum E @flat @external @nodebug {\n  A { kind: i32 }\n  B\n}"},
     "f.schema:2: member `kind` of `@flat` enum `E` is the name of its kind"),
    ("member outside a flat enum", {"f.schema": "enum E @external {\n  A(i32) @member(x)\n}"},
     "f.schema:2: attribute `@member` belongs to the variants of a `@flat` enum"),
    ("two initial variants", {"f.schema": "enum E @flat @external @nodebug { A @initial; B @initial }"},
     "f.schema:1: more than one `@initial` variant in `@flat` enum `E`"),
    ("declare on an enum", {"f.schema": 'enum E @declare("void f()") { A }'},
     "f.schema:1: attribute `@declare` is not allowed on enum `E`"),
    ("initial value and default", {"f.schema": "record A {\n  x: bool = true @init(false)\n}"},
     "f.schema:2: `A.x` has a default, which is also its initial value"),
    ("initial value of another type", {"f.schema": "record A { x: i32 @init(true) }"},
     "f.schema:1: initial value of `A.x`: expected an integer for i32, found true"),
    ("initial variant with data", {"f.schema": "enum E { A; B { x: i32 } }\nrecord R { e: E @init(B) }"},
     "f.schema:2: initial value of `R.e`: expected a variant without data of `E`, found B"),
]


class SchemaSetTests(unittest.TestCase):
    def test_flat_and_payload_attribute_errors(self) -> None:
        for desc, files, expected in FLAT_CASES:
            with self.subTest(desc):
                try:
                    load_schema_texts(files)
                    lines: list[str] = []
                except SchemaError as e:
                    lines = e.lines()
                self.assertIn(expected, lines, f"\nexpected: {expected}\n     got: {lines}")

    def test_initial_values_leave_the_json_form(self) -> None:
        from typegen import emit_json, emit_types
        schema = load_schema_texts({"f.schema": "enum E { A; B { x: i32 } }\nenum M { Slow; Fast }\n"
                                                "record R { n: i32 @init(5); e: E @init(A); m: M? @init(Fast) }"})
        types = emit_types.emit(schema)["ostrel/store/gen/f.hpp"]
        self.assertIn("std::int32_t n = 5;", types)
        self.assertIn("::ostrel::store::E e = ::ostrel::store::E::A{};", types)
        self.assertIn("std::optional<::ostrel::store::M> m = ::ostrel::store::M::Fast;", types)
        # Every field stays required in JSON.
        src = "".join(v for k, v in emit_json.emit(schema).items() if k.endswith(".cpp"))
        self.assertNotIn("FieldRule::Defaulted", src)

    def test_flat_enum_form(self) -> None:
        from typegen import emit_json, emit_types
        texts = {"env.schema": "enum Env @external @flat @object_variants @eq @nodebug {\n"
                               "  Args(json) @member(value) @make(args)\n  Exit @make(exit) @initial\n"
                               "  Open { path: string @member(text) } @make(open)\n}\n"
                               "enum One @external @flat @type_name @nodebug { Progress(f32) @member(progress) }\n"}
        schema = load_schema_texts(texts)
        types = emit_types.emit(schema)["ostrel/store/gen/env.hpp"]
        self.assertIn("enum class Kind : std::uint8_t { Args, Exit, Open };\n  Kind kind = Kind::Exit;", types)
        self.assertIn("::ostrel::json::Value value;  // Args\n  std::string text;  // Open", types)
        self.assertIn("static Env open(std::string text) {", types)
        # One variant: no kind, so the value is the aggregate of its data.
        self.assertIn('struct One {\n  static constexpr std::string_view kTypeName = "One";\n  float progress = 0.0f;  // Progress\n};',
                      types)
        src = "".join(v for k, v in emit_json.emit(schema).items() if k.endswith(".cpp"))
        self.assertIn("OSTREL_JSON_TRY(store_core::json_support::check_struct_variant_data(data));", src)
        # A flat enum is one struct, which can declare a member function written by hand.
        decl = load_schema_texts({"p.schema": 'enum P @external @flat @declare("int tags() const") @nodebug { A; B(i32) @member(b) }'})
        self.assertIn("// Written by hand.\n  int tags() const;\n  enum class Kind",
                      emit_types.emit(decl)["ostrel/store/gen/p.hpp"])
        self.assertIn("value.kind = static_cast<store::Env::Kind>(*index);", src)

    def test_errors(self) -> None:
        for desc, files, kwargs, expected in ERROR_CASES:
            with self.subTest(desc):
                lines = errors(files, **kwargs)
                self.assertIn(expected, lines, f"\nexpected: {expected}\n     got: {lines}")

    def test_imported_types_keep_their_namespace(self) -> None:
        from typegen import cpp
        schema = load({"app/a.schema": "import base\nrecord A @eq { p: Point; s: Side? }"})
        self.assertEqual([d.name for d in schema.decls], ["A"])
        self.assertEqual(cpp.type_cpp(schema.get("A").fields[0].type), "::ostrel::base::Point")
        self.assertEqual(cpp.type_cpp(schema.get("A").fields[1].type), "std::optional<::ostrel::base::Side>")
        self.assertTrue(schema.has_eq("Point"))
        self.assertEqual(schema.imported_headers("types.hpp"), ['"ostrel/base/gen/types.hpp"'])

    def test_only_the_held_imported_types_are_known(self) -> None:
        # A set with state nodes and commands can be imported: its nodes are records to the
        # importing set, and the types the importing set does not hold are left out, so a name
        # of theirs can be declared again.
        st = (SchemaSet("st", "ostrel::st", ["st/s.schema"]),
              {"st/s.schema": "node R { m: {M} }\nnode M in R.m { id: string; t: T }\nrecord T { x: i32 }\n"
                              "record Other {}\nrecord RScope {}\nrecord MScope { m_id: string }\n"
                              "enum Scope @scopes { R(RScope); M(MScope) }\n"
                              "commands CommandKind\ncommand 0 MDo \"m.do\" { m: M }\n"})
        schema = load({"app/a.schema": "import st\nrecord A { m: M }\nrecord Other { y: i32 }"},
                      own_depends=("st",), others=[st])
        self.assertEqual(sorted(d.name for d in schema.imported), ["M", "T"])
        self.assertFalse(schema.get("M").is_node)
        self.assertEqual([d.name for d in schema.decls], ["A", "Other"])

    def test_types_imported_from_the_default_set_keep_its_namespace(self) -> None:
        from typegen import cpp
        from typegen.cli import relocate
        store = (SchemaSet("store", "ostrel::store", ["store/project.schema"]),
                 {"store/project.schema": "record P { x: i32 }"})
        schema = load({"app/a.schema": "import store\nrecord A { p: P }"}, own_depends=("store",), others=[store],
                      namespace="ostrel::tasks")
        spelled = cpp.type_cpp(schema.get("A").fields[0].type)
        header = schema.imported_headers("types.hpp")[0]
        text = f"#include {header}\nnamespace ostrel::store {{\nstruct A {{ {spelled} p; }};\n}}\n"
        out = relocate({"ostrel/store/gen/a.hpp": text}, "ostrel::tasks")
        self.assertEqual(out["ostrel/tasks/gen/a.hpp"],
                         '#include "ostrel/store/gen/project.hpp"\nnamespace ostrel::tasks {\n'
                         'struct A { ::ostrel::store::P p; };\n}\n')
        # The codecs come from the header of the file that declares the type; the debug text is
        # one header of the imported set.
        self.assertEqual(schema.imported_headers("json.hpp"), ['"ostrel/imported_store/gen/project_json.hpp"'])
        self.assertEqual(schema.imported_headers("debug_text.hpp"), ['"ostrel/imported_store/gen/debug_text.hpp"'])

    def test_imported_types_are_named_in_the_importing_namespace(self) -> None:
        from typegen.emit_types import emit_file_types
        schema = load({"app/a.schema": "import base\nrecord A @eq { p: Point; s: [Side] }"})
        header = emit_file_types(schema, "a", schema.decls, [])
        self.assertIn("using ::ostrel::base::Point;\nusing ::ostrel::base::Side;\n", header)
        self.assertLess(header.index("using ::ostrel::base::Point;"), header.index("struct A {"))
        plain = load({"app/a.schema": "record A { x: i32 }"})
        self.assertNotIn("using ::", emit_file_types(plain, "a", plain.decls, []))

    def test_namespaces(self) -> None:
        cases = [
            ("ostrel::tasks", None),
            ("ostrel::capture_support", None),
            ("ostrel", "namespace `ostrel` must lie inside `ostrel` (`ostrel::<component>`)"),
            ("other::tasks", "namespace `other::tasks` must lie inside `ostrel` (`ostrel::<component>`)"),
            ("ostrel::Tasks", "namespace `ostrel::Tasks`: `Tasks` is not a lower-case C++ name"),
            ("ostrel::class", "namespace `ostrel::class`: `class` is not a lower-case C++ name"),
            ("ostrel::::x", "namespace `ostrel::::x`: `` is not a lower-case C++ name"),
        ]
        for ns, expected in cases:
            with self.subTest(ns):
                self.assertEqual(namespace_problem(ns), expected)

    def test_output_names_follow_the_namespace(self) -> None:
        out = relocate({"ostrel/store/gen/types.hpp": "#include \"ostrel/store/gen/box.hpp\"\n"
                                                      "namespace ostrel::store {\n::ostrel::store::Box<int> b;\n"
                                                      "using store_core::x; store::Y y;\n}  // namespace ostrel::store\n"},
                       "ostrel::tasks")
        self.assertEqual(list(out), ["ostrel/tasks/gen/types.hpp"])
        self.assertEqual(out["ostrel/tasks/gen/types.hpp"],
                         "#include \"ostrel/tasks/gen/box.hpp\"\nnamespace ostrel::tasks {\n::ostrel::tasks::Box<int> b;\n"
                         "using store_core::x; ::ostrel::tasks::Y y;\n}  // namespace ostrel::tasks\n")


if __name__ == "__main__":
    unittest.main()
