"""The JSON emitter: the codecs it writes for each kind of declaration, the texts their readers
expect, the split over source files, and the forms it refuses."""

from __future__ import annotations

import contextlib
import io
import os
import re
import tempfile
import unittest

from tests.helpers import load_store_schema, store_schema_files
from typegen import cli, emit_json
from typegen.errors import SchemaError
from typegen.validate import load_schema, load_schema_texts

FIXTURE = {
    "f.schema": """\
record Target {
  template: string?
  width: i32 = 1920
  count: usize
  counts: [usize]?
  label: string @key("Label")
}
record Empty {}
record Tagged { kind: json = "Tagged" @write_only; x: i32 }
record Camel @rename(camel) { first_name: string }
enum Mode { Slow; Fast }
enum Shape @tag(type) {
  Point
  Circle { r: f64 }
  Named(Target)
}
enum Message @external { Args(json); Exit; Resize { width: i32 } }
enum Level @rename(lower) { Low; High @name("HIGH") }
newtype Seq(string)
record Secret @nojson { x: i32 }
commands Cmds
command 1 DoIt "do.it" { target: Target }
command 0 Exit "exit"
""",
}


def all_text(out: dict[str, str]) -> str:
    return "\n".join(out[k] for k in sorted(out))


def flat(text: str) -> str:
    """The text with every run of white space made one blank, so that checks do not depend on
    where long lines were broken."""
    return " ".join(text.split())


class Checks(unittest.TestCase):
    def has(self, text: str, *snippets: str) -> None:
        f = flat(text)
        for snippet in snippets:
            self.assertTrue(flat(snippet) in f, f"not generated: {snippet}")

    def lacks(self, text: str, *snippets: str) -> None:
        f = flat(text)
        for snippet in snippets:
            self.assertFalse(flat(snippet) in f, f"generated: {snippet}")


def run_cli(*args: str) -> tuple[int, str, str]:
    err, std = io.StringIO(), io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(std):
        rc = cli.main(list(args))
    return rc, std.getvalue(), err.getvalue()


class FixtureTests(Checks):
    @classmethod
    def setUpClass(cls):
        cls.out = emit_json.emit(load_schema_texts(FIXTURE))
        cls.text = all_text(cls.out)

    def test_expectation_texts_and_field_rules(self):
        self.has(self.text,
                 'record{"struct Target", "struct Target with 5 elements", fields, match};',
                 'record{"struct Empty", "struct Empty with 0 elements", {}};',
                 '"struct variant Shape::Circle", "struct variant Shape::Circle with 1 element",',
                 'constexpr VariantsDesc variants{"internally tagged enum Shape", names, {}, match};',
                 'constexpr VariantsDesc variants{"enum Message", names, shapes, match};',
                 '"unit variant Mode::Slow",',
                 'return with_buffered(de, [](ContentDe& d) { return check_unit(d, "unit variant Shape::Point"); });',
                 '"struct variant Cmds::DoIt", "struct variant Cmds::DoIt with 1 element", fields, match};',
                 '{"template", FieldRule::Optional}, {"width", FieldRule::Defaulted}, {"count"}, '
                 '{"counts", FieldRule::Optional}, {"Label"},')

    def test_json_names_keys_and_tags(self):
        t = self.text
        # Renamed keys and variant names are what JSON sees; the expectation texts keep the
        # declared names.
        self.has(t, 'w.key("firstName");')
        self.has(t, '"low",\n    "HIGH",')
        self.has(t, 'return read_internally_tagged(de, "type", shape_desc::variants,')
        self.has(t, 'w.key("type");')
        # A newtype variant that wraps a record writes the record's fields next to the tag.
        self.has(t, "Codec<store::Target>::write_fields(w, x);")
        self.has(t, "Codec<store::Target>::insert_fields(o, x);")
        # Externally tagged: a bare name for the unit variant, a one-key object otherwise.
        self.has(t, '    case 1:\n      w.string("Exit");')
        self.has(t, 'w.begin_object();\n      w.key("Resize");\n      w.begin_object();')

    def test_writers_write_the_constant_texts_of_a_record_in_one_piece(self):
        t = self.text
        # A record's first key gets its separator from the writer (its fields may follow a tag);
        # every later key is written with its comma and colon.
        self.has(t, 'w.key("template"); json::write(w, v.template_); w.next_key(",\\"width\\":"); '
                    'json::write(w, v.width); w.next_key(",\\"count\\":");',
                 'w.next_key(",\\"Label\\":"); json::write(w, v.label);')
        # An internally tagged variant opens its object with the tag, and with its first key
        # when it has fields; one without a value writes the tag with null, as before.
        self.has(t, 'w.begin_object_to_key("{\\"type\\":\\"Circle\\",\\"r\\":"); json::write(w, x.r);',
                 'case 0: w.begin_object_members("{\\"type\\":\\"Point\\""); break;',
                 'w.begin_object_members("{\\"type\\":\\"Named\\""); Codec<store::Target>::write_fields(w, x);',
                 'default: // a variant left without a value by an exception w.begin_object(); w.key("type"); '
                 'w.null(); break; } w.end_object();')
        self.lacks(t, 'w.string("Circle");', 'w.key("r");')

    def test_texts_that_need_an_escape_are_left_to_the_writer(self):
        cases = [
            ("kind", '"kind"'),
            ("firstName", '"firstName"'),
            ("caf\u00e9", '"caf\u00e9"'),  # kept as is, as the writer keeps it
            ('say"', None),
            ("back\\slash", None),
            ("tab\there", None),
            ("\x01", None),
            ("", '""'),
        ]
        for text, quoted in cases:
            self.assertEqual(emit_json.json_quoted(text), quoted, text)
        self.assertEqual(emit_json.tagged_opening("type", "Circle"), '{"type":"Circle"')
        self.assertIsNone(emit_json.tagged_opening('ty"pe', "Circle"))
        self.assertIsNone(emit_json.tagged_opening("type", "Cir\\cle"))

    def test_write_only_fields_are_written_and_never_read(self):
        t = self.text
        # Not in the reader's keys, its matcher or its array length; still reset and written.
        self.has(t, 'constexpr FieldDesc fields[] = { {"x"}, };',
                 'record{"struct Tagged", "struct Tagged with 1 element", fields, match};',
                 'w.key("kind"); json::write(w, v.kind); w.next_key(",\\"x\\":");')
        body = t.split("Status Codec<store::Tagged>::read")[1].split("OSTREL_STORE_JSON_READERS")[0]
        self.assertIn("out.kind = ", body)
        self.assertNotIn("read(d, out.kind)", body)

    def test_direct_readers_of_records_and_leading_tags(self):
        t = self.text
        # Records, and the unit and struct variants of a tagged enum, are read straight from the
        # text first; keys in declared order are told by their quoted bytes.
        self.has(t, "if constexpr (std::is_same_v<D, TextDe>) { if (target_desc::read_direct(de.reader(), out)) return {}; }",
                 '"\\"template\\"", "\\"width\\"", "\\"count\\"", "\\"counts\\"", "\\"Label\\""};',
                 "constexpr uint64_t required = required_fields(record);",
                 "case 2: return store_core::json_support::UsizeReader::read(d, out.count).has_value();",
                 # The tag as the writer writes it is told by its bytes, else looked for.
                 'size_t variant = variants.names.size(); if (o.lead("\\"type\\":\\"Point\\"")) { variant = 0; } '
                 'else if (o.lead("\\"type\\":\\"Circle\\"")) { variant = 1; } '
                 'else { variant = o.leading_tag(tag, "\\"type\\"", variants); } switch (variant) {',
                 "out.value.emplace<0>(); read = read_direct_members(o, RecordDesc{}, {}, 0, &tag, [](size_t) { return true; });",
                 "read = !failed && read_direct_members_from(o, circle_record, keys, required, &tag, "
                 "first_fields(in_order), in_order, field);")
        # The members that stand as the writer writes them are taken by their opening texts, in
        # declared order, before the walk: after the tag with a comma, a record's first without;
        # a write-only member of a constant text is stepped over by its text.
        # Each member's value goes through read_member (which takes the writer's common forms
        # where they stand), or through the field's own reader.
        self.has(t, 'if (!o.lead(",\\"r\\":")) break; if (!read_member(d, x.r)) { failed = true; break; } '
                 'in_order = 1;',
                 'if (!o.lead("\\"template\\":")) break;',
                 'in_order = 4; if (!o.lead(",\\"Label\\":")) break;',
                 'if (!o.lead("\\"kind\\":\\"Tagged\\"")) break; if (!o.lead(",\\"x\\":")) break;')
        # A write-only text member that already holds its value keeps it (and its storage).
        self.has(t, 'if (!out.kind.is_string() || out.kind.as_string() != "Tagged") '
                 'out.kind = ::ostrel::json::Value(std::string("Tagged"));')
        # A unit enum's value as the writer writes it, the tag alone, is told by its bytes
        # (renamed variants by their names in the text) before the generic look.
        self.has(t, 'if (r.peek() == \'{\' && r.can_enter()) { if (r.take_literal("{\\"kind\\":\\"Slow\\"}")) { '
                 'out = static_cast<store::Mode>(0); return {}; }',
                 'if (r.take_literal("{\\"kind\\":\\"HIGH\\"}")) { out = static_cast<store::Level>(1); return {}; }')
        direct = t.split("bool read_direct(TextReader& r, store::Shape& out)")[1].split("}  // namespace shape_desc")[0]
        self.assertNotIn("case 2:", direct)  # the newtype variant: the generic reader only
        # The generic reader still reads everything else; defaulted and optional fields are reset
        # on both ways.
        body = t.split("Status Codec<store::Target>::read")[1].split("OSTREL_STORE_JSON_READERS")[0]
        self.assertIn("return read_record(de, target_desc::record,", body)
        self.assertIn("out.width = 1920;", body)
        self.assertIn("out.width = 1920;", t.split("bool read_direct(TextReader& r, store::Target& out)")[1])

    def test_direct_readers_leave_out_what_only_the_generic_reader_reads(self):
        out = all_text(emit_json.emit(load_schema_texts({"g.schema": """\
record Inner { a: i32 }
enum Wrapped @tag(type) { One(Inner); Two(Inner) }
record Odd { size: i32 @key("größe") }
"""})))
        # An enum of newtype variants only has no direct reader.
        self.lacks(out, "bool read_direct(TextReader& r, store::Wrapped& out)")
        self.has(out, 'return read_internally_tagged(de, "type", wrapped_desc::variants,')
        # A key that is not plain printable ASCII is decoded and matched, never told by its bytes,
        # and no member is taken where it stands.
        self.has(out, "static constexpr std::string_view keys[] = {{}};",
                 "read = read_direct_members(o, record, keys, required, nullptr, field);")
        self.lacks(out.split("bool read_direct(TextReader& r, store::Odd& out)")[1], "o.lead(")

    def test_every_descriptor_is_in_the_name_list_tables(self):
        t = "".join(self.out[o] for o in sorted(self.out) if o.endswith(".cpp"))
        self.has(t, '{"struct Target", &target_desc::record, nullptr},',
                 '{"internally tagged enum Shape", nullptr, &shape_desc::variants},',
                 '{"struct variant Shape::Circle", &shape_desc::circle_record, nullptr},',
                 '{"struct variant Cmds::DoIt", &store_commands::do_it_payload::record, nullptr},',
                 '{"internally tagged enum Cmds", nullptr, &command_kind_desc::variants},')
        self.has(self.out["ostrel/store/gen/json.hpp"], "std::vector<::ostrel::json::NameList> json_name_lists();")

    def test_usize_reads_with_its_own_text(self):
        t = self.text
        self.has(t, "case 2: return store_core::json_support::UsizeReader::read(d, out.count);")
        self.has(t, "case 3: return store_core::json_support::OptionalReader<store_core::json_support::ListReader<"
                      "store_core::json_support::UsizeReader>>::read(d, out.counts);")

    def test_matchers_switch_on_the_length(self):
        t = self.text
        self.has(t, '    case 6: return std::memcmp(s.data(), "counts", 6) == 0 ? 3 : 5;')
        # Names of one length are compared one after the other.
        self.has(t, '    case 5:\n      if (std::memcmp(s.data(), "width", 5) == 0) return 1;\n'
                    '      if (std::memcmp(s.data(), "count", 5) == 0) return 2;\n'
                    '      if (std::memcmp(s.data(), "Label", 5) == 0) return 4;\n      return 5;')

    def test_matchers_compare_bytes_of_the_length(self):
        # An empty name is told by its length alone; a name is compared by its UTF-8 bytes.
        w = emit_json.Writer()
        emit_json.emit_matcher(w, "m", ["", "\u00e9t\u00e9", "abcd", "wxyz"])
        t = w.text()
        self.has(t, "    case 0: return 0;")
        self.has(t, '    case 4:\n      if (std::memcmp(s.data(), "abcd", 4) == 0) return 2;\n'
                    '      if (std::memcmp(s.data(), "wxyz", 4) == 0) return 3;\n      return 4;')
        self.has(t, '    case 5: return std::memcmp(s.data(), "\u00e9t\u00e9", 5) == 0 ? 1 : 4;')

    def test_tree_inserts_follow_byte_order(self):
        body = self.text.split("void Codec<store::Target>::insert_fields")[1].split("}\n")[0]
        keys = re.findall(r'o\.insert\("([^"]+)"', body)
        self.assertEqual(keys, sorted(keys, key=lambda k: k.encode()))
        self.assertEqual(keys[0], "Label")

    def test_types_without_json_get_no_codec(self):
        self.lacks(self.out["ostrel/store/gen/f_json.hpp"], "Secret")
        self.has(self.out["ostrel/store/gen/f_json.hpp"], "struct Codec<::ostrel::store::Seq>")
        self.has(self.out["ostrel/store/gen/json.hpp"], '#include "ostrel/store/gen/f_json.hpp"')

    def test_refuses_forms_without_json(self):
        bad = {"b.schema": "enum E { Raw(string); Other }\n"}
        with self.assertRaises(SchemaError) as cm:
            emit_json.emit(load_schema_texts(bad))
        self.assertEqual(cm.exception.lines(), [
            "b.schema:1: newtype variant `E::Raw` of internally tagged enum `E` must wrap a record, whose fields "
            "stand next to the tag; `string` has no fields (make the enum `@external` or `@nojson`)"])
        clash = {"c.schema": "record R { kind: string }\nenum E { Wrap(R) }\n"}
        with self.assertRaises(SchemaError) as cm:
            emit_json.emit(load_schema_texts(clash))
        self.assertIn('wraps `R`, whose field `kind` has the JSON key "kind", which is the enum\'s tag',
                      cm.exception.lines()[0])
        # The same enums are fine when externally tagged or without JSON.
        emit_json.emit(load_schema_texts({"d.schema": "enum E @external { Raw(string) }\nenum F @nojson { Raw(string) }\n"}))

    def test_command_line_reports_emitter_errors_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.schema")
            with open(bad, "w", encoding="utf-8") as fh:
                fh.write("enum E {\n  Raw(string)\n}\n")
            out = os.path.join(tmp, "out")
            rc, _, err = run_cli("cpp", "--out", out, bad)
            self.assertEqual(rc, 1)
            self.assertTrue(err.startswith(f"{bad}:2: newtype variant `E::Raw`"), err)
            self.assertFalse(os.path.exists(out))


class StoreSchemaTests(Checks):
    @classmethod
    def setUpClass(cls):
        cls.schema = load_store_schema()
        cls.out = emit_json.emit(cls.schema)

    def test_outputs_listed_by_the_command_line(self):
        files = store_schema_files()
        stems = [os.path.basename(f)[:-len(".schema")] for f in files]
        self.assertEqual(sorted(self.out), sorted(emit_json.OUTPUT_FILES + emit_json.file_outputs(stems)))
        rc, listed, _ = run_cli("outputs", *files)
        self.assertEqual(rc, 0)
        for name in emit_json.OUTPUT_FILES + emit_json.file_outputs(stems):
            self.assertIn(name + "\n", listed)
        # The list depends on the names of the schema files only, not on what they declare.
        other = emit_json.emit(load_schema_texts(FIXTURE))
        self.assertEqual(sorted(other), sorted(emit_json.OUTPUT_FILES + ["ostrel/store/gen/f_json.hpp"]))

    def test_output_does_not_depend_on_file_order(self):
        files = store_schema_files()
        self.assertEqual(emit_json.emit(load_store_schema(list(reversed(files)))), self.out)

    def test_every_codec_is_defined_once_over_balanced_sources(self):
        header = "".join(v for k, v in self.out.items() if k.endswith("_json.hpp"))
        declared = re.findall(r"struct Codec<::ostrel::store::(\w+)>", header)
        sources = [self.out[emit_json.PREFIX + n] for n in emit_json.TYPE_SOURCES + ["json_command_kind.cpp"]]
        defined = [t for s in sources for t in re.findall(r"OSTREL_STORE_JSON_READERS\(store::(\w+)\);", s)]
        self.assertEqual(sorted(declared), sorted(defined))
        self.assertEqual(len(declared), len(set(declared)))
        # Node patches and what carries them belong to the patch emitter; builder errors have no JSON.
        for name in ("PatchKind", "GenericPatch", "GenericPatchRecord", "GenericCommandBuilderError"):
            self.assertNotIn(name, declared)
        for name in ("Store", "Root", "Project", "Scope", "ClipScope", "CommandKind", "GenericCommand", "LSeq",
                     "TimelineTool", "WizardDialog"):
            self.assertIn(name, declared)
        sizes = [len(self.out[emit_json.PREFIX + n]) for n in emit_json.TYPE_SOURCES + emit_json.COMMAND_SOURCES]
        self.assertTrue(all(sizes), sizes)
        self.assertLess(max(sizes), 3 * min(sizes), sizes)

    def test_command_enum_dispatches_by_switch(self):
        src = self.out["ostrel/store/gen/json_command_kind.cpp"]
        self.lacks(all_text(self.out), "std::visit")
        names = re.findall(r'^    "([a-z0-9_.]+)",$', src.split("constexpr std::string_view names[] = {")[1]
                           .split("};")[0], re.M)
        self.assertEqual(names, [v.json_name for v in self.schema.commands])
        self.assertEqual(len(names), 289)
        self.has(src, "store::parse_command_kind_name(name)")
        # One case per command in the reader, one per command with fields in each writer.
        with_fields = sum(1 for v in self.schema.commands if v.fields)
        self.assertEqual(src.count("case Id::RequestUndo:"), 1)
        self.assertEqual(src.count("case Id::RequestRecorderOpen:"), 3)
        self.assertEqual(src.count("  return read_fields<"), with_fields)
        self.assertIn('return read_unit<store::cmd::RequestUndo>(rest, out, "unit variant CommandKind::RequestUndo");',
                      src)
        payloads = "".join(self.out[emit_json.PREFIX + n] for n in emit_json.COMMAND_SOURCES)
        self.assertEqual(payloads.count("Status read_payload(ContentDe& de, "), with_fields)
        self.has(payloads, '    {"start_countdown", FieldRule::Optional},\n    {"target"},')

    def test_scope_variants_read_their_records_with_the_records_texts(self):
        t = all_text(self.out)
        # Scope::Clip is ClipScope
        self.has(t, "auto& x = out.value.emplace<17>();\n  return with_buffered(de, [&](ContentDe& d) { return json::read(d, x); });")
        self.has(t, 'record{"struct ClipScope", "struct ClipScope with 4 elements", fields, match};')
        self.has(t, 'record{"struct WizardDialog", "struct WizardDialog with 0 elements", {}};')


if __name__ == "__main__":
    unittest.main()
