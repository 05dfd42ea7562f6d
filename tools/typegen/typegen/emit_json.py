"""Emitter of the JSON readers and writers of the schema's types.

Writes, under `ostrel/store/gen/` of the output directory:

- `json.hpp`: one `ostrel::json::Codec<T>` specialisation per type with a JSON form (records,
  nodes, enums, newtypes and the command enum): `read` from the three sources of the JSON
  engine (text, value tree, buffered content), `write` as compact text in declaration order
  and `to_tree` as a sorted value tree; records also write and insert their fields alone, for
  the enum variants that carry a record next to their tag;
- `json_impl.hpp`: what the generated sources share: the readers and writers of the command
  payloads;
- `json_types_<n>.cpp`: the codecs of records, nodes, enums and newtypes, split over a fixed
  number of files of about equal weight, in declaration order;
- `json_commands_<n>.cpp`: the payload readers and writers of the commands with fields;
- `json_command_kind.cpp`: the codec of the command enum: the dotted names, their matcher and
  one `switch` per operation over the commands;
- `json_samples.hpp`: a sample value of every type with every field set, for round-trip tests;
  a header, so that no library compiles it (its definitions compile in the one test file that
  defines OSTREL_STORE_SAMPLES_IMPLEMENTATION).

The code leans on `ostrel/store_core/json_support.hpp` (codecs of shared values and paths,
the `usize` readers) and on a codec for every extern, from the extern's own header. Node
patches and the types that carry them are left to the patch emitter. The list of files is
fixed, whatever the schema, so the build knows it before the generator runs.
"""

from __future__ import annotations

from typing import Iterable, Optional

from . import cpp
from .emit_common import (BANNER, Writer, close_anon, close_namespace, emit_name_lists, open_anon, open_source,
                          register_names, section)
from . import emit_types
from .emit_types import newtype_held_directly
from .errors import SchemaError
from .model import Decl, Enum, Field, Newtype, Record, Schema, TypeRef, Variant, flat_member_of, read_fields
from .naming import cpp_member, snake_case

PREFIX = "ostrel/store/gen/"
TYPE_UNITS = 6
COMMAND_UNITS = 3
TYPE_SOURCES = [f"json_types_{i}.cpp" for i in range(TYPE_UNITS)]
COMMAND_SOURCES = [f"json_commands_{i}.cpp" for i in range(COMMAND_UNITS)]
OUTPUT_FILES = [PREFIX + n for n in ["json.hpp", "json_box.hpp", *TYPE_SOURCES, *COMMAND_SOURCES,
                                     "json_command_kind.cpp", "json_samples.hpp"]] + ["private/" + PREFIX + "json_impl.hpp"]

STORE = "::ostrel::store"
COMMAND_PAYLOADS = "store_commands"  # namespace of the payload functions, inside ostrel::json


# Small helpers ----------------------------------------------------------------------------


def _unused_without_fields(w: Writer, v: Variant) -> None:
    """A struct variant without fields names its alternative and uses nothing of it."""
    if v.shape == "struct" and not v.fields:
        w("(void)x;")


def lit(s: str) -> str:
    """A C++ string literal of the UTF-8 text `s` (non-ASCII bytes kept, controls escaped)."""
    out = []
    for ch in s:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\{ord(ch):03o}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def q(decl: Decl) -> str:
    """The qualified C++ name of a declared type (an extern's own name)."""
    return cpp.qualified(decl)


def byte_key(s: str) -> bytes:
    return s.encode("utf-8")


def field_rule(f: Field) -> str:
    if f.default is not None:
        return ", FieldRule::Defaulted"
    if f.type.is_optional:
        return ", FieldRule::Optional"
    return ""


def has_usize(t: TypeRef) -> bool:
    return any(x.kind == "prim" and x.name == "usize" for x in t.walk())


def reader_of(t: TypeRef) -> str:
    """The reader class of a type that holds a `usize` (size_t is uint64_t here, so the codec
    of the type alone would read it with the text "u64")."""
    if t.kind == "prim" and t.name == "usize":
        return "store_core::json_support::UsizeReader"
    if not has_usize(t):
        return "store_core::json_support::CodecReader"
    wrappers = {"optional": "OptionalReader", "list": "ListReader", "map": "MapReader", "box": "BoxReader",
                "shared": "SharedReader"}
    if t.kind in wrappers:
        return f"store_core::json_support::{wrappers[t.kind]}<{reader_of(t.inner)}>"
    if t.kind == "pair":
        return f"store_core::json_support::PairReader<{reader_of(t.args[0])}, {reader_of(t.args[1])}>"
    raise AssertionError(str(t))


def read_call(t: TypeRef, de: str, target: str) -> str:
    if has_usize(t):
        return f"{reader_of(t)}::read({de}, {target})"
    return f"json::read({de}, {target})"


def json_shape(t: TypeRef) -> str:
    """The short spelling of a type in the comments that show a JSON form."""
    return str(t)


def codec_decls(schema: Schema) -> list[Decl]:
    """Declarations that get a codec, in declaration order."""
    memo: dict[str, bool] = {}
    out = []
    for d in schema.decls:
        if not cpp.emitted_decl(d) or not schema.has_json(d.name) or cpp.holds_patch(schema, d, memo):
            continue
        out.append(d)
    return out


def is_unit_enum(d: Decl) -> bool:
    return isinstance(d, Enum) and not d.is_commands and d.unit_only


def _check(schema: Schema, decls: list[Decl]) -> None:
    """Forms that have no JSON: an internally tagged newtype variant puts its payload's fields
    next to the tag, so the payload must be a record without a field under the tag's key."""
    problems = []
    for d in decls:
        if not isinstance(d, Enum) or d.tag is None:
            continue
        for v in d.variants:
            if v.shape != "newtype":
                continue
            p = v.payload
            rec = p.decl if p is not None and p.kind == "named" else None
            if not isinstance(rec, Record):
                problems.append((v.loc, f"newtype variant `{d.name}::{v.name}` of internally tagged enum `{d.name}` "
                                        f"must wrap a record, whose fields stand next to the tag; `{p}` has no "
                                        f"fields (make the enum `@external` or `@nojson`)"))
                continue
            for f in rec.fields:
                if f.key == d.tag:
                    problems.append((v.loc, f'newtype variant `{d.name}::{v.name}` wraps `{rec.name}`, whose field '
                                            f'`{f.name}` has the JSON key "{d.tag}", which is the enum\'s tag'))
    if problems:
        raise SchemaError(problems)


class DescNames:
    """Names of the descriptor namespaces: `<snake_case>_desc`, unique over all files."""

    def __init__(self, decls: Iterable[Decl]):
        self.names: dict[str, str] = {}
        used: set[str] = set()
        for d in decls:
            base = snake_case(d.name) + "_desc"
            name, n = base, 1
            while name in used:
                n += 1
                name = f"{base}{n}"
            used.add(name)
            self.names[d.name] = name

    def __getitem__(self, name: str) -> str:
        return self.names[name]


def variant_prefix(v: Variant) -> str:
    return snake_case(v.name) + "_"


def _banner(w: Writer) -> None:
    w(BANNER)


# Descriptors and matchers -------------------------------------------------------------------


def emit_matcher(w: Writer, name: str, names: list[str]) -> None:
    """A matcher from a name to its position (len(names) for an unknown name): a switch on the
    length, then exact comparisons with the names of that length. Allocates nothing."""
    n = len(names)
    by_len: dict[int, list[tuple[int, str]]] = {}
    for i, s in enumerate(names):
        by_len.setdefault(len(byte_key(s)), []).append((i, s))
    # Within a length, a name is compared with memcmp of that constant length, which the compiler
    # turns into a few loads and comparisons, where a comparison of views may stay a call.
    def same(s: str, length: int) -> str:
        return f"std::memcmp(s.data(), {lit(s)}, {length}) == 0"

    w(f"size_t {name}(std::string_view s) noexcept {{")
    w("  switch (s.size()) {")
    for length in sorted(by_len):
        group = by_len[length]
        if length == 0:
            # The empty name: the length alone identifies it.
            w(f"    case 0: return {group[0][0]};")
            continue
        if len(group) == 1:
            i, s = group[0]
            w(f"    case {length}: return {same(s, length)} ? {i} : {n};")
            continue
        w(f"    case {length}:")
        for i, s in group:
            w(f"      if ({same(s, length)}) return {i};")
        w(f"      return {n};")
    w(f"    default: return {n};")
    w("  }")
    w("}")


def emit_record_desc(w: Writer, prefix: str, expect: str, expect_len: str, fields: list[Field]) -> str:
    """`<prefix>fields`, `<prefix>match` and `<prefix>record`; returns the record's name."""
    if fields:
        w(f"constexpr FieldDesc {prefix}fields[] = {{")
        for f in fields:
            w(f"    {{{lit(f.key)}{field_rule(f)}}},")
        w("};")
        emit_matcher(w, f"{prefix}match", [f.key for f in fields])
        items = [lit(expect), lit(expect_len), f"{prefix}fields", f"{prefix}match"]
    else:
        items = [lit(expect), lit(expect_len), "{}"]
    _braced(w, f"constexpr RecordDesc {prefix}record", items)
    register_names(w, expect, "record", f"{prefix}record")
    return f"{prefix}record"


def _packed(w: Writer, head: str, items: list[str]) -> None:
    """`head {a, b};` on one line when it fits in 100 columns, else the items packed on the
    lines that follow."""
    one = f"{head} {{{', '.join(items)}}};"
    if len("  " * w.depth + one) <= 100:
        w(one)
        return
    w(head + " {")
    line = ""
    for item in items:
        if line and len("  " * w.depth + "    " + line + " " + item + ",") > 100:
            w("    " + line)
            line = ""
        line += (" " if line else "") + item + ","
    w("    " + line[:-1] + "};")


def _braced(w: Writer, head: str, items: list[str]) -> None:
    """`head{a, b, c};` on one line when it fits in 100 columns, else the items on the next
    line, else one item a line."""
    one = f"{head}{{{', '.join(items)}}};"
    if len("  " * w.depth + one) <= 100:
        w(one)
        return
    w(head + "{")
    joined = "    " + ", ".join(items) + "};"
    if len("  " * w.depth + joined) <= 100:
        w(joined)
        return
    for i, item in enumerate(items):
        w("    " + item + ("};" if i + 1 == len(items) else ","))


def emit_read_record(w: Writer, de: str, desc: str, target: str, fields: list[Field]) -> None:
    """`return read_record(...)` reading the fields into `target`."""
    if not fields:
        w(f"return read_record({de}, {desc}, [](size_t, auto&) -> Status {{ return {{}}; }});")
        return
    if len(fields) == 1:
        f = fields[0]
        w(f"return read_record({de}, {desc}, [&](size_t, auto& d) -> Status {{")
        w(f"  return {read_call(f.type, 'd', target + '.' + cpp_member(f.name))};")
        w("});")
        return
    w(f"return read_record({de}, {desc}, [&](size_t i, auto& d) -> Status {{")
    w("  switch (i) {")
    for i, f in enumerate(fields):
        label = "default" if i + 1 == len(fields) else f"case {i}"
        w(f"    {label}: return {read_call(f.type, 'd', target + '.' + cpp_member(f.name))};")
    w("  }")
    w("});")


def emit_resets(w: Writer, fields: list[Field], target: str) -> None:
    """Resets the fields that the input may leave out (optional and defaulted ones), so that a
    read into a value that held data replaces all of it; every other field is always read."""
    for f in fields:
        m = f"{target}.{cpp_member(f.name)}"
        if f.default is not None:
            assert f.default is not None
            base = f.type.strip_optional()
            if not f.type.is_optional and base.kind == "prim" and base.name == "json" and f.default.kind == "string":
                # A text value that already holds the default keeps its storage.
                w(f"if (!{m}.is_string() || {m}.as_string() != {lit(str(f.default.value))}) "
                  f"{m} = {cpp._literal_cpp(f.type, f.default)};")
            else:
                w(f"{m} = {cpp._literal_cpp(f.type, f.default)};")
        elif f.type.is_optional:
            w(f"{m}.reset();")


# A direct reader reads a record's object form straight from the text, one bit of a mask a
# field: records of more fields are left to the generic reader.
DIRECT_MAX_FIELDS = 64


def direct_member_call(f: Field, target: str) -> str:
    """The read of one member by a direct reader, true when it read: `read_member` for the
    fields that the codec of their type reads, the field's own reader otherwise."""
    call = read_call(f.type, "d", target + "." + cpp_member(f.name))
    if call.startswith("json::read(d, "):
        return "read_member(d, " + call[len("json::read(d, "):]
    return call + ".has_value()"


def emit_direct_field_reader(w: Writer, fields: list[Field], target: str) -> str:
    """The lambda head of a direct reader's fields: reads field `i` into `target`, true when it
    read. Returns the opening text; the caller writes the closing `})`."""
    if not fields:
        return "[](size_t) { return true; }"
    lines = []
    if len(fields) == 1:
        f = fields[0]
        return f"[&](size_t) {{ return {direct_member_call(f, target)}; }}"
    lines.append("[&](size_t i) -> bool {")
    lines.append("  switch (i) {")
    for i, f in enumerate(fields):
        label = "default" if i + 1 == len(fields) else f"case {i}"
        lines.append(f"    {label}: return {direct_member_call(f, target)};")
    lines.append("  }")
    lines.append("}")
    return "\n".join(lines)


def quoted_key(key: str) -> str:
    """A key with its quotes, as a direct reader tells it in the text without decoding it: only
    for keys of printable ASCII that JSON writes as they are (empty otherwise)."""
    if key and all(0x20 <= ord(ch) < 0x7F and ch not in '"\\' for ch in key):
        return lit(f'"{key}"')
    return "{}"


def direct_run(fields: list[Field], written: list[Field], tag: Optional[str]) -> list[tuple[str, Optional[int]]]:
    """The members as the writer writes them, for a direct reader to take where they stand
    before its walk: (the member's opening text, with its comma, quoted key and colon; the
    index of the field it reads, or None for a `@write_only` member of a constant text that
    the walk would step over). The run ends before the first member that has no such text."""
    run: list[tuple[str, Optional[int]]] = []
    read_index = {id(f): i for i, f in enumerate(fields)}
    for f in written:
        if quoted_key(f.key) == "{}":
            break
        sep = "," if run or tag is not None else ""
        if id(f) in read_index:
            run.append((f'{sep}"{f.key}":', read_index[id(f)]))
            continue
        value = f.default
        if not f.attrs.has("write_only") or value is None or value.kind != "string" or f.key == tag:
            break
        quoted = json_quoted(str(value.value))
        if quoted is None or not all(0x20 <= ord(ch) < 0x7F for ch in quoted):
            break
        run.append((f'{sep}"{f.key}":{quoted}', None))
    # A run that reads nothing spares the walk nothing.
    while run and run[-1][1] is None:
        run.pop()
    return run


def emit_direct_members(w: Writer, desc: str, fields: list[Field], target: str, tag: Optional[str],
                        written: Optional[list[Field]] = None) -> None:
    """`read = ...` over the fields of `desc` into `target`: the members that stand as the
    writer writes them `written` (the fields in declared order, with any `@write_only` ones),
    read where they stand, then `read_direct_members` from the first that does not."""
    tag_arg = "&tag" if tag is not None else "nullptr"
    reader = emit_direct_field_reader(w, fields, target).split("\n")
    if not fields:
        w(f"read = read_direct_members(o, {desc}, {{}}, 0, {tag_arg}, " + reader[0] + ");")
        return
    _packed(w, "static constexpr std::string_view keys[] =", [quoted_key(f.key) for f in fields])
    w(f"constexpr uint64_t required = required_fields({desc});")
    if len(reader) == 1:
        w("auto field = " + reader[0] + ";")
    else:
        w("auto field = " + reader[0])
        for line in reader[1:-1]:
            w(line)
        w(reader[-1] + ";")
    run = direct_run(fields, written if written is not None else fields, tag)
    if not run:
        w(f"read = read_direct_members(o, {desc}, keys, required, {tag_arg}, field);")
        return
    w("// The members as the writer writes them, read where they stand; the walk goes on from the")
    w("// first that stands otherwise.")
    w("size_t in_order = 0;")
    w("bool failed = false;")
    w("do {")
    for text, index in run:
        w(f"  if (!o.lead({lit(text)})) break;")
        if index is None:
            continue
        f = fields[index]
        w(f"  if (!{direct_member_call(f, target)}) {{")
        w("    failed = true;")
        w("    break;")
        w("  }")
        w(f"  in_order = {index + 1};")
    w("} while (false);")
    w(f"read = !failed && read_direct_members_from(o, {desc}, keys, required, {tag_arg}, first_fields(in_order), "
      "in_order, field);")


def emit_direct_record_reader(w: Writer, t: str, desc: str, fields: list[Field], all_fields: list[Field]) -> None:
    """`read_direct(r, out)`: the record's object form read straight from the text (see
    `DirectObject`); false, with the cursor where it was, for anything else."""
    w("// The object form read straight from the text; false, with the cursor where it was, for")
    w("// anything else, which the generic reader then reads.")
    w(f"bool read_direct(TextReader& r, {t}& out) {{")
    w.indent()
    w("DirectObject o(r);")
    w("if (!o.open()) return false;")
    emit_resets(w, all_fields, "out")
    if fields:
        w("TextDe d(r);")
    elif not all_fields:
        w("(void)out;")
    w("bool read = false;")
    emit_direct_members(w, desc, fields, "out", None, all_fields)
    w("return read ? o.done() : o.give_up();")
    w.dedent()
    w("}")


def json_quoted(s: str) -> Optional[str]:
    """The JSON string of `s` as the writer quotes it, when no character of it needs an escape;
    None otherwise (the writer's generic calls then quote it)."""
    if any(ch in '"\\' or ord(ch) < 0x20 for ch in s):
        return None
    return '"' + s + '"'


def tagged_opening(tag: str, name: str) -> Optional[str]:
    """The constant text that opens an object with its tag member, {"kind":"Name", when neither
    needs an escape."""
    qt, qn = json_quoted(tag), json_quoted(name)
    return None if qt is None or qn is None else "{" + qt + ":" + qn


def emit_write_fields(w: Writer, fields: list[Field], v: str, opened: Optional[str] = None) -> None:
    """Writes the members of `fields` of `v`, each key with its separator as one constant text.
    Without `opened` the object is open already and the writer places the first separator (the
    fields may follow a tag member or not); `opened` is the constant text that opens the object
    before them ({"kind":"Name"), written in one piece with the first key."""
    pending = opened
    for i, f in enumerate(fields):
        qk = json_quoted(f.key)
        if pending is not None and qk is not None:
            w(f"w.begin_object_to_key({lit(pending + ',' + qk + ':')});")
            pending = None
        else:
            if pending is not None:
                w(f"w.begin_object_members({lit(pending)});")
                pending = None
            if qk is None or (i == 0 and opened is None):
                w(f"w.key({lit(f.key)});")
            else:
                w(f"w.next_key({lit(',' + qk + ':')});")
        w(f"json::write(w, {v}.{cpp_member(f.name)});")
    if pending is not None:
        w(f"w.begin_object_members({lit(pending)});")


def emit_insert_fields(w: Writer, fields: list[Field], v: str, tag: Optional[tuple[str, str]] = None) -> None:
    """Inserts in byte order of the keys, so that every insertion appends."""
    entries = [(f.key, f"json::to_tree({v}.{cpp_member(f.name)})") for f in fields]
    if tag is not None:
        entries.append((tag[0], f"Value({lit(tag[1])})"))
    for key, expr in sorted(entries, key=lambda e: byte_key(e[0])):
        w(f"o.insert({lit(key)}, {expr});")


def shape_comment(fields: list[Field], tag: Optional[tuple[str, str]] = None) -> str:
    items = [f'"{tag[0]}": "{tag[1]}"'] if tag else []
    items += [f'"{f.key}": {json_shape(f.type)}' for f in fields]
    return "{" + ", ".join(items) + "}"


# json.hpp ----------------------------------------------------------------------------------


def comment(w: Writer, text: str) -> None:
    """A comment of one or more lines of at most 100 columns, broken after commas."""
    width = 100 - 2 * w.depth - 3
    line = ""
    for chunk in text.replace(",", ",\0").split("\0"):
        if line and len(line) + len(chunk) > width:
            w("// " + line.rstrip())
            line = "   " + chunk.lstrip()
        else:
            line += chunk
    if line:
        w("// " + line.rstrip())


def _codec_decl(w: Writer, d: Decl) -> None:
    t = q(d)
    if isinstance(d, Record):
        comment(w, f"{d.name}: {shape_comment(d.fields)}")
    elif isinstance(d, Enum) and d.is_commands:
        w(f"// {d.name}: {{\"{d.tag}\":\"<dotted name>\", payload fields...}}")
    elif isinstance(d, Enum):
        form = "externally tagged" if d.tag is None else f'tagged on "{d.tag}"'
        comment(w, f"{d.name}: {form}, variants {', '.join(v.json_name for v in d.variants) or '(none)'}")
    elif isinstance(d, Newtype):
        w(f"// {d.name}: the JSON form of {d.inner}")
    w("template <>")
    w(f"struct Codec<{t}> {{")
    w("  template <class D>")
    w(f"  static Status read(D& de, {t}& out);")
    if is_unit_enum(d):
        w(f"  static void write(TextWriter& w, {t} v);")
        w(f"  static Value to_tree({t} v);")
    else:
        w(f"  static void write(TextWriter& w, const {t}& v);")
        w(f"  static Value to_tree(const {t}& v);")
    if isinstance(d, Record):
        w(f"  static void write_fields(TextWriter& w, const {t}& v);")
        w(f"  static void insert_fields(Object& o, const {t}& v);")
    w("};")


JSON_BOX_HPP = PREFIX + "json_box.hpp"
# The internals of the generated sources: on the include path of the set's own library only.
PRIVATE_DIR = "private/"
JSON_IMPL_HPP = PRIVATE_DIR + PREFIX + "json_impl.hpp"


def json_header(stem: str) -> str:
    """The header of the codecs of one schema file's types."""
    return f"{PREFIX}{stem}_json.hpp"


def file_outputs(stems: Iterable[str]) -> list[str]:
    return [json_header(stem) for stem in stems]


def emit_json_box_hpp(schema: Schema) -> str:
    w = Writer()
    w("#pragma once")
    _banner(w)
    w('#include "ostrel/json/read.hpp"')
    w('#include "ostrel/store/gen/box.hpp"')
    w('#include "ostrel/store_core/json_support.hpp"')
    w()
    w("namespace ostrel::json {")
    w()
    w(BOX_CODEC)
    w()
    return close_namespace(w, "ostrel::json")


def emit_file_json_hpp(schema: Schema, stem: str, decls: list[Decl]) -> str:
    """The codecs of the types of one schema file (the command kind's with the file that
    declares it)."""
    w = Writer()
    w("#pragma once")
    _banner(w)
    w("//")
    w("// JSON codecs of the types of one schema file. `read` is compiled for the three sources of the")
    w("// JSON engine (TextDe, TreeDe, ContentDe); `write` gives compact text with the keys in")
    w("// declaration order and every field written (an absent optional as null); `to_tree` gives")
    w("// a value tree, whose objects are sorted by key. A record read replaces the whole value.")
    w("// Records also offer their fields alone (`write_fields`, `insert_fields`), which the enum")
    w("// variants that carry a record write next to their tag.")
    heads = ['"ostrel/json/read.hpp"', f'"{JSON_BOX_HPP}"', f'"{PREFIX}{stem}.hpp"']
    if any(isinstance(d, Enum) and d.is_commands for d in decls):
        heads.append('"ostrel/store/gen/command_kind.hpp"')
    heads += [h for h in schema.imported_headers("json.hpp", decls)]
    for h in sorted(set(heads)):
        w(f"#include {h}")
    w()
    w("namespace ostrel::json {")
    w()
    for d in decls:
        _codec_decl(w, d)
        w()
    matchers = [d for d in decls if isinstance(d, Record) and d.attrs.has("matcher")]
    if matchers:
        w("}  // namespace ostrel::json")
        w()
        w(f"namespace {cpp.NAMESPACE} {{")
        w()
        for r in matchers:
            keys = ", ".join(f'{i} "{f.key}"' for i, f in enumerate(r.fields))
            w(f"// The field of `{r.name}` that a JSON key names: {keys}; {len(r.fields)} for any other key.")
            w(f"std::size_t {matcher_name(r)}(std::string_view key) noexcept;")
        w()
        return close_namespace(w, cpp.NAMESPACE)
    return close_namespace(w, "ostrel::json")


def matcher_name(r: Record) -> str:
    return f"match_field_{snake_case(r.name)}"


def emit_json_hpp(schema: Schema, decls: list[Decl]) -> str:
    """Every codec of the set."""
    w = Writer()
    w("#pragma once")
    _banner(w)
    w("//")
    w("// The JSON codecs of every type of the schema set. A source that uses only some of them")
    w("// includes the headers of their schema files (`<file>_json.hpp`).")
    for h in sorted({json_header(emit_types.file_stem(f)) for f in schema.files} | {JSON_BOX_HPP}):
        w(f'#include "{h}"')
    w()
    w("#include <vector>")
    w()
    w(f"namespace {cpp.NAMESPACE} {{")
    w()
    w("// The descriptor of every record, struct variant and enum of the set's codecs, by its")
    w("// expectation text: the field keys or variant names in declared order, with the matcher the")
    w("// readers identify keys and tags by.")
    w("std::vector<::ostrel::json::NameList> json_name_lists();")
    w()
    return close_namespace(w, cpp.NAMESPACE)


BOX_CODEC = """\
// A boxed value has the JSON form of the value it holds. A box that was moved from holds none
// and is written as null.
template <class T>
struct Codec<::ostrel::store::Box<T>> {
  template <class D>
  static Status read(D& de, ::ostrel::store::Box<T>& out) {
    using namespace ::ostrel::store_core::json_support;
    return BoxReader<CodecReader>::read(de, out);
  }
  static void write(TextWriter& w, const ::ostrel::store::Box<T>& v) {
    if (v.get() == nullptr) {
      w.null();
      return;
    }
    Codec<T>::write(w, *v);
  }
  static Value to_tree(const ::ostrel::store::Box<T>& v) { return v.get() ? Codec<T>::to_tree(*v) : Value(); }
};"""


# json_impl.hpp -----------------------------------------------------------------------------


def emit_json_impl_hpp(schema: Schema) -> str:
    w = Writer()
    w("#pragma once")
    _banner(w)
    w("//")
    w("// Shared by the generated JSON sources only: the readers and writers of the payloads of the")
    w("// commands with fields. A payload is read from the rest of its command's object (or array)")
    w("// with the texts of a struct variant of the command enum; its fields are written after the tag.")
    w('#include "ostrel/store/gen/json.hpp"')
    w()
    w(f"namespace ostrel::json::{COMMAND_PAYLOADS} {{")
    w()
    for v in schema.commands:
        if not v.fields:
            continue
        t = f"{STORE}::{cpp.COMMAND_NAMESPACE}::{v.name}"
        w(f"Status read_payload(ContentDe& de, {t}& out);")
        w(f"void write_payload(TextWriter& w, const {t}& v);")
        w(f"void insert_payload(Object& o, const {t}& v);")
    w()
    w(f"}}  // namespace ostrel::json::{COMMAND_PAYLOADS}")
    return w.text()


# Codecs of records, enums and newtypes ------------------------------------------------------


def _source_head(w: Writer, extra_includes: Iterable[str] = ()) -> None:
    open_source(w, PREFIX + "json_impl.hpp", [*extra_includes, "<cstring>", "<string_view>"], ns="ostrel::json")
    w()
    w("using namespace std::string_view_literals;")
    w()


def emit_record_codec(w: Writer, schema: Schema, r: Record, ns: str) -> None:
    t = f"store::{r.name}"
    section(w, r.name)
    open_anon(w, ns)
    emit_record_desc(w, "", schema.expect_struct(r), schema.expect_struct_len(r), read_fields(r.fields))
    direct = len(read_fields(r.fields)) <= DIRECT_MAX_FIELDS
    if direct:
        w()
        emit_direct_record_reader(w, t, "record", read_fields(r.fields), r.fields)
    close_anon(w, ns)
    w("template <class D>")
    if r.fields:
        w(f"Status Codec<{t}>::read(D& de, {t}& out) {{")
        w.indent()
        if direct:
            w("if constexpr (std::is_same_v<D, TextDe>) {")
            w(f"  if ({ns}::read_direct(de.reader(), out)) return {{}};")
            w("}")
        emit_resets(w, r.fields, "out")
        emit_read_record(w, "de", f"{ns}::record", "out", read_fields(r.fields))
    else:
        w(f"Status Codec<{t}>::read(D& de, {t}& out) {{")
        w.indent()
        w("if constexpr (std::is_same_v<D, TextDe>) {")
        w(f"  if ({ns}::read_direct(de.reader(), out)) return {{}};")
        w("} else {")
        w("  (void)out;")
        w("}")
        emit_read_record(w, "de", f"{ns}::record", "out", r.fields)
    w.dedent()
    w("}")
    w(f"OSTREL_STORE_JSON_READERS({t});")
    w()
    if r.attrs.has("matcher"):
        w("}  // namespace ostrel::json")
        w()
        w(f"namespace {cpp.NAMESPACE} {{")
        w()
        w(f"std::size_t {matcher_name(r)}(std::string_view key) noexcept {{ return ::ostrel::json::{ns}::record.match_key(key); }}")
        w()
        w(f"}}  // namespace {cpp.NAMESPACE}")
        w()
        w("namespace ostrel::json {")
        w()
    w(f"void Codec<{t}>::write(TextWriter& w, const {t}& v) {{")
    w("  w.begin_object();")
    w("  write_fields(w, v);")
    w("  w.end_object();")
    w("}")
    w()
    vname = "v" if r.fields else ""
    w(f"void Codec<{t}>::write_fields(TextWriter&{' w' if r.fields else ''}, const {t}&{' ' + vname if vname else ''}) {{")
    w.indent()
    emit_write_fields(w, r.fields, "v")
    w.dedent()
    w("}")
    w()
    w(f"Value Codec<{t}>::to_tree(const {t}& v) {{")
    w("  Object o;")
    if r.fields:
        w(f"  o.reserve({len(r.fields)});")
    w("  insert_fields(o, v);")
    w("  return o;")
    w("}")
    w()
    w(f"void Codec<{t}>::insert_fields(Object&{' o' if r.fields else ''}, const {t}&{' v' if r.fields else ''}) {{")
    w.indent()
    emit_insert_fields(w, r.fields, "v")
    w.dedent()
    w("}")
    w()


def _names_array(w: Writer, name: str, values: list[str]) -> None:
    w(f"constexpr std::string_view {name}[] = {{")
    for s in values:
        w(f"    {lit(s)},")
    w("};")


def _variants_desc(w: Writer, schema: Schema, e: Enum) -> None:
    names = [v.json_name for v in e.variants]
    if names:
        _names_array(w, "names", names)
        emit_matcher(w, "match", names)
    shapes = ""
    if e.tag is None and e.variants:
        w("constexpr VariantShape shapes[] = {")
        for v in e.variants:
            shape = "Tuple" if v.tuple else {'unit': 'Unit', 'struct': 'Struct', 'newtype': 'Newtype'}[v.shape]
            w(f"    VariantShape::{shape},")
        w("};")
        shapes = ", shapes"
    if names:
        index_tags = ", true" if e.attrs.has("index_tags") else ""
        w(f"constexpr VariantsDesc variants{{{lit(schema.expect_enum(e))}, names{shapes or ', {}'}, match{index_tags}}};")
    else:
        w(f"constexpr VariantsDesc variants{{{lit(schema.expect_enum(e))}, {{}}}};")
    register_names(w, schema.expect_enum(e), "variants", "variants")


def emit_unit_enum_codec(w: Writer, schema: Schema, e: Enum, ns: str) -> None:
    t = f"store::{e.name}"
    section(w, e.name)
    open_anon(w, ns)
    _variants_desc(w, schema, e)
    if e.tag is not None and e.variants:
        _names_array(w, "units", [f"unit variant {e.name}::{v.name}" for v in e.variants])
    close_anon(w, ns)
    names = f"{ns}::names" if e.variants else "std::span<const std::string_view>()"
    w("template <class D>")
    w(f"Status Codec<{t}>::read(D& de, {t}& out) {{")
    w.indent()
    if e.tag is not None and e.variants:
        openings = [(v, tagged_opening(e.tag, v.json_name)) for v in e.variants]
        if all(o is not None for _, o in openings):
            w("if constexpr (std::is_same_v<D, TextDe>) {")
            w("  // The forms the writer writes, the tag alone, told by their bytes.")
            w("  TextReader& r = de.reader();")
            w("  if (r.peek() == '{' && r.can_enter()) {")
            for v, o in openings:
                w(f"    if (r.take_literal({lit(str(o) + '}')})) {{")
                w(f"      out = static_cast<{t}>({v.index});")
                w("      return {};")
                w("    }")
            w("  }")
            w("}")
        w(f"auto index = read_unit_tagged(de, {lit(e.tag)}, {ns}::variants, {ns}::units);")
        w("if (!index) return std::unexpected(std::move(index.error()));")
        w(f"out = static_cast<{t}>(*index);")
        w("return {};")
    elif e.tag is not None:
        w(f"auto tagged = read_tagged(de, {lit(e.tag)}, {ns}::variants);")
        w("if (!tagged) return std::unexpected(std::move(tagged.error()));")
        w("(void)out;")
        w("return {};")
    else:
        w(f"auto index = read_external(de, {ns}::variants, [](size_t, auto&) -> Status {{ return {{}}; }});")
        w("if (!index) return std::unexpected(std::move(index.error()));")
        if e.variants:
            w(f"out = static_cast<{t}>(*index);")
        else:
            w("(void)out;")
        w("return {};")
    w.dedent()
    w("}")
    w(f"OSTREL_STORE_JSON_READERS({t});")
    w()
    w(f"void Codec<{t}>::write(TextWriter& w, {t} v) {{")
    if e.tag is not None:
        if (qt := json_quoted(e.tag)) is not None:
            w(f"  w.begin_object_to_key({lit('{' + qt + ':')});")
        else:
            w("  w.begin_object();")
            w(f"  w.key({lit(e.tag)});")
        w(f"  w.string(store_core::json_support::name_of({names}, v));")
        w("  w.end_object();")
    else:
        w(f"  w.string(store_core::json_support::name_of({names}, v));")
    w("}")
    w()
    w(f"Value Codec<{t}>::to_tree({t} v) {{")
    if e.tag is not None:
        w("  Object o;")
        w(f"  o.insert({lit(e.tag)}, Value(store_core::json_support::name_of({names}, v)));")
        w("  return o;")
    else:
        w(f"  return Value(store_core::json_support::name_of({names}, v));")
    w("}")
    w()


def _payload_record(v: Variant) -> Optional[Record]:
    if v.shape == "newtype" and v.payload is not None and v.payload.kind == "named" \
            and isinstance(v.payload.decl, Record):
        return v.payload.decl
    return None


def _alt_ref(e: Enum, v: Variant, holder: str) -> str:
    """The payload of a newtype variant inside the alternative `holder`: the alternative itself
    when it is held directly, else the wrapper's `value`."""
    return holder if newtype_held_directly(e, v) else holder + ".value"


def _direct_variant(e: Enum, v: Variant) -> bool:
    """A variant that a direct reader reads: a unit variant, or a struct variant of a few fields
    none of which has the tag's key (which the generic reader takes for a second tag)."""
    if v.shape == "unit":
        return True
    return v.shape == "struct" and len(v.fields) <= DIRECT_MAX_FIELDS and all(f.key != e.tag for f in v.fields)


def emit_direct_tagged_reader(w: Writer, e: Enum, t: str) -> None:
    """`read_direct(r, out)` of an internally tagged enum: an object whose first member is the
    tag, read straight from the text, the chosen variant's fields (struct variants) or nothing
    (unit variants) from the members after it; false, with the cursor where it was, for anything
    else (a newtype variant among it)."""
    assert e.tag is not None
    w("// An object whose tag comes first, read straight from the text; false, with the cursor where")
    w("// it was, for anything else, which the generic reader then reads.")
    w(f"bool read_direct(TextReader& r, {t}& out) {{")
    w.indent()
    w("DirectObject o(r);")
    w("if (!o.open()) return false;")
    w(f"static constexpr std::string_view tag = {lit(e.tag)};")
    if any(v.shape == "struct" and v.fields and _direct_variant(e, v) for v in e.variants):
        w("TextDe d(r);")
    w("bool read = false;")
    leads = [(v, json_quoted(e.tag), json_quoted(v.json_name)) for v in e.variants]
    leads = [(v, f"{qt}:{qn}") for v, qt, qn in leads if qt is not None and qn is not None and _direct_variant(e, v)]
    if leads:
        # The tag as the writer writes it, told by its bytes; the generic look for it otherwise.
        w("size_t variant = variants.names.size();")
        for n, (v, text) in enumerate(leads):
            w(f"{'if' if n == 0 else '} else if'} (o.lead({lit(text)})) {{")
            w(f"  variant = {v.index};")
        w("} else {")
        w(f"  variant = o.leading_tag(tag, {quoted_key(e.tag)}, variants);")
        w("}")
        w("switch (variant) {")
    else:
        w(f"switch (o.leading_tag(tag, {quoted_key(e.tag)}, variants)) {{")
    w.indent()
    for v in e.variants:
        i = v.index
        if v.shape == "unit" or (v.shape == "struct" and not v.fields and _direct_variant(e, v)):
            # The rest of the object is stepped over; only a second tag in it fails.
            w(f"case {i}:  // {v.name}")
            w(f"  out.value.emplace<{i}>();")
            w("  read = read_direct_members(o, RecordDesc{}, {}, 0, &tag, [](size_t) { return true; });")
            w("  break;")
        elif _direct_variant(e, v):
            w(f"case {i}: {{  // {v.name}")
            w.indent()
            w(f"auto& x = out.value.emplace<{i}>();")
            emit_direct_members(w, variant_prefix(v) + "record", v.fields, "x", e.tag)
            w("break;")
            w.dedent()
            w("}")
    w("default:  // no variant, or one that only the generic reader reads")
    w("  break;")
    w.dedent()
    w("}")
    w("return read ? o.done() : o.give_up();")
    w.dedent()
    w("}")


def emit_data_enum_codec(w: Writer, schema: Schema, e: Enum, ns: str) -> None:
    t = f"store::{e.name}"
    internal = e.tag is not None
    section(w, e.name)
    open_anon(w, ns)
    _variants_desc(w, schema, e)
    for v in e.variants:
        if v.shape == "struct":
            w()
            comment(w, f"{e.name}::{v.name}: {shape_comment(v.fields, (e.tag, v.json_name) if internal else None)}")
            emit_record_desc(w, variant_prefix(v), f"struct variant {e.name}::{v.name}",
                             schema.expect_struct_variant(e, v), v.fields)
    if internal:
        w()
        w("// The variant that the tag chose, read from the rest of the object or array (buffered")
        w("// content, or text members after a leading tag).")
        w("template <class R>")
        w(f"Status read_variant(size_t index, R& de, {t}& out) {{")
        w.indent()
        w("switch (index) {")
        w.indent()
        for v in e.variants:
            i = v.index
            if v.shape == "unit":
                w(f"case {i}:  // {v.name}")
                w(f"  out.value.emplace<{i}>();")
                w(f"  return with_buffered(de, [](ContentDe& d) {{ return check_unit(d, {lit(f'unit variant {e.name}::{v.name}')}); }});")
            elif v.shape == "struct":
                w(f"case {i}: {{  // {v.name}")
                w.indent()
                w(f"auto& x = out.value.emplace<{i}>();")
                _unused_without_fields(w, v)
                emit_read_record(w, "de", variant_prefix(v) + "record", "x", v.fields)
                w.dedent()
                w("}")
            else:
                assert v.payload is not None
                w(f"case {i}: {{  // {v.name}")
                w(f"  auto& x = {_alt_ref(e, v, f'out.value.emplace<{i}>()')};")
                w(f"  return with_buffered(de, [&](ContentDe& d) {{ return {read_call(v.payload, 'd', 'x')}; }});")
                w("}")
        w.dedent()
        w("}")
        w("return {};")
        w.dedent()
        w("}")
        if any(_direct_variant(e, v) for v in e.variants):
            w()
            emit_direct_tagged_reader(w, e, t)
    close_anon(w, ns)

    # read
    w("template <class D>")
    w(f"Status Codec<{t}>::read(D& de, {t}& out) {{")
    w.indent()
    if internal:
        if any(_direct_variant(e, v) for v in e.variants):
            w("if constexpr (std::is_same_v<D, TextDe>) {")
            w(f"  if ({ns}::read_direct(de.reader(), out)) return {{}};")
            w("}")
        w(f"return read_internally_tagged(de, {lit(e.tag)}, {ns}::variants,")
        w(f"                              [&](size_t index, auto& rest) {{ return {ns}::read_variant(index, rest, out); }});")
    else:
        data = [v for v in e.variants if v.shape != "unit"]
        units = [v for v in e.variants if v.shape == "unit"]
        if data:
            w(f"auto index = read_external(de, {ns}::variants, [&](size_t index, auto& data) -> Status {{")
            w.indent()
            w("switch (index) {")
            w.indent()
            for v in data:
                i = v.index
                if v.shape == "struct":
                    w(f"case {i}: {{  // {v.name}")
                    w.indent()
                    if e.attrs.has("object_variants"):
                        w("OSTREL_JSON_TRY(store_core::json_support::check_struct_variant_data(data));")
                    w(f"auto& x = out.value.emplace<{i}>();")
                    _unused_without_fields(w, v)
                    emit_read_record(w, "data", f"{ns}::{variant_prefix(v)}record", "x", v.fields)
                    w.dedent()
                    w("}")
                elif v.tuple:
                    assert v.payload is not None
                    a, b = v.payload.args
                    what = f"tuple variant {e.name}::{v.name}"
                    w(f"case {i}: {{  // {v.name}")
                    w.indent()
                    w(f"auto& x = {_alt_ref(e, v, f'out.value.emplace<{i}>()')};")
                    w(f"return read_tuple_variant(data, {lit(what)}, {lit(what + ' with 2 elements')},")
                    w(f"    [&](auto& d) {{ return {read_call(a, 'd', 'x.first')}; }},")
                    w(f"    [&](auto& d) {{ return {read_call(b, 'd', 'x.second')}; }});")
                    w.dedent()
                    w("}")
                else:
                    assert v.payload is not None
                    w(f"case {i}:  // {v.name}")
                    w(f"  return {read_call(v.payload, 'data', _alt_ref(e, v, f'out.value.emplace<{i}>()'))};")
            w.dedent()
            w("}")
            w("return {};")
            w.dedent()
            w("});")
        else:
            w(f"auto index = read_external(de, {ns}::variants, [](size_t, auto&) -> Status {{ return {{}}; }});")
        w("if (!index) return std::unexpected(std::move(index.error()));")
        if units:
            w("// Variants without data are not seen by the callback above.")
            w("switch (*index) {")
            for v in units:
                w(f"  case {v.index}: out.value.emplace<{v.index}>(); break;  // {v.name}")
            w("}")
        w("return {};")
    w.dedent()
    w("}")
    w(f"OSTREL_STORE_JSON_READERS({t});")
    w()

    # write
    w(f"void Codec<{t}>::write(TextWriter& w, const {t}& v) {{")
    w.indent()

    def open_tagged(v: Variant, opening: Optional[str]) -> None:
        """Opens the object of an internally tagged variant with its tag member."""
        if opening is not None:
            w(f"w.begin_object_members({lit(opening)});")
        else:
            w("w.begin_object();")
            w(f"w.key({lit(e.tag)});")
            w(f"w.string({lit(v.json_name)});")

    w("switch (v.value.index()) {")
    w.indent()
    for v in e.variants:
        i = v.index
        x = f"*std::get_if<{i}>(&v.value)"
        opening = tagged_opening(e.tag, v.json_name) if internal else None
        if v.shape == "unit":
            w(f"case {i}:")
            if internal:
                w.indent()
                open_tagged(v, opening)
                w.dedent()
            else:
                w(f"  w.string({lit(v.json_name)});")
            w("  break;")
            continue
        w(f"case {i}: {{")
        w.indent()
        w(f"const auto& x = {x};")
        _unused_without_fields(w, v)
        if internal:
            if v.shape == "struct" and opening is not None:
                emit_write_fields(w, v.fields, "x", opened=opening)
            elif v.shape == "struct":
                open_tagged(v, None)
                emit_write_fields(w, v.fields, "x")
            else:
                rec = _payload_record(v)
                assert rec is not None
                open_tagged(v, opening)
                w(f"Codec<store::{rec.name}>::write_fields(w, {_alt_ref(e, v, 'x')});")
        else:
            w("w.begin_object();")
            w(f"w.key({lit(v.json_name)});")
            if v.shape == "struct":
                w("w.begin_object();")
                emit_write_fields(w, v.fields, "x")
                w("w.end_object();")
            else:
                w(f"json::write(w, {_alt_ref(e, v, 'x')});")
            w("w.end_object();")
        w("break;")
        w.dedent()
        w("}")
    w("default:  // a variant left without a value by an exception")
    if internal:
        w("  w.begin_object();")
        w(f"  w.key({lit(e.tag)});")
    w("  w.null();")
    w("  break;")
    w.dedent()
    w("}")
    if internal:
        w("w.end_object();")
    w.dedent()
    w("}")
    w()

    # to_tree
    w(f"Value Codec<{t}>::to_tree(const {t}& v) {{")
    w.indent()
    if internal:
        w("Object o;")
    w("switch (v.value.index()) {")
    w.indent()
    for v in e.variants:
        i = v.index
        x = f"*std::get_if<{i}>(&v.value)"
        if v.shape == "unit":
            w(f"case {i}:")
            if internal:
                w(f"  o.insert({lit(e.tag)}, Value({lit(v.json_name)}));")
                w("  break;")
            else:
                w(f"  return Value({lit(v.json_name)});")
            continue
        w(f"case {i}: {{")
        w.indent()
        w(f"const auto& x = {x};")
        _unused_without_fields(w, v)
        if internal:
            if v.shape == "struct":
                emit_insert_fields(w, v.fields, "x", (e.tag, v.json_name))
            else:
                rec = _payload_record(v)
                assert rec is not None
                w(f"o.insert({lit(e.tag)}, Value({lit(v.json_name)}));")
                w(f"Codec<store::{rec.name}>::insert_fields(o, {_alt_ref(e, v, 'x')});")
            w("break;")
        else:
            w("Object o;")
            if v.shape == "struct":
                w("Object fields;")
                entries = sorted(v.fields, key=lambda f: byte_key(f.key))
                for f in entries:
                    w(f"fields.insert({lit(f.key)}, json::to_tree(x.{cpp_member(f.name)}));")
                w(f"o.insert({lit(v.json_name)}, Value(std::move(fields)));")
            else:
                w(f"o.insert({lit(v.json_name)}, json::to_tree({_alt_ref(e, v, 'x')}));")
            w("return o;")
        w.dedent()
        w("}")
    w("default:")
    w("  break;")
    w.dedent()
    w("}")
    w("return o;" if internal else "return Value();")
    w.dedent()
    w("}")
    w()


def _flat_items(v: Variant) -> list[tuple[str, TypeRef]]:
    if v.shape == "newtype":
        assert v.payload is not None
        return [(flat_member_of(v), v.payload)]
    return [(flat_member_of(v, f), f.type) for f in v.fields]


def emit_flat_enum_codec(w: Writer, schema: Schema, e: Enum, ns: str) -> None:
    """An externally tagged `@flat` enum: the forms of an externally tagged enum, read into and
    written from the members of the one struct."""
    t = f"store::{e.name}"
    single = len(e.variants) == 1
    section(w, e.name)
    open_anon(w, ns)
    _variants_desc(w, schema, e)
    for v in e.variants:
        if v.shape == "struct":
            w()
            emit_record_desc(w, variant_prefix(v), f"struct variant {e.name}::{v.name}",
                             schema.expect_struct_variant(e, v), v.fields)
    close_anon(w, ns)

    def kind(v: Variant) -> str:
        return f"{t}::Kind::{v.name}"

    w("template <class D>")
    w(f"Status Codec<{t}>::read(D& de, {t}& out) {{")
    w.indent()
    w(f"{t} value;")
    data = [v for v in e.variants if v.shape != "unit"]
    w(f"auto index = read_external(de, {ns}::variants, [&](size_t index, auto& data) -> Status {{")
    w.indent()
    w("switch (index) {")
    w.indent()
    for v in data:
        w(f"case {v.index}: {{  // {v.name}")
        w.indent()
        if v.shape == "struct":
            if e.attrs.has("object_variants"):
                w("OSTREL_JSON_TRY(store_core::json_support::check_struct_variant_data(data));")
            renamed = [Field(m, f.type, f.loc, f.default, f.attrs, key=f.key)
                       for f, (m, _) in zip(v.fields, _flat_items(v))]
            emit_read_record(w, "data", f"{ns}::{variant_prefix(v)}record", "value", renamed)
        else:
            m, pt = _flat_items(v)[0]
            w(f"return {read_call(pt, 'data', 'value.' + m)};")
        w.dedent()
        w("}")
    w.dedent()
    w("}")
    w("(void)data;")
    w("return {};")
    w.dedent()
    w("});")
    w("if (!index) return std::unexpected(std::move(index.error()));")
    if not single:
        w(f"value.kind = static_cast<{t}::Kind>(*index);")
    w("out = std::move(value);")
    w("return {};")
    w.dedent()
    w("}")
    w(f"OSTREL_STORE_JSON_READERS({t});")
    w()

    def cases(body) -> None:
        if single:
            body(e.variants[0])
            return
        w("switch (v.kind) {")
        w.indent()
        for v in e.variants:
            w(f"case {kind(v)}: {{")
            w.indent()
            body(v)
            w.dedent()
            w("}")
        w.dedent()
        w("}")

    w(f"void Codec<{t}>::write(TextWriter& w, const {t}& v) {{")
    w.indent()

    def write_body(v: Variant) -> None:
        if v.shape == "unit":
            w(f"w.string({lit(v.json_name)});")
        else:
            w("w.begin_object();")
            w(f"w.key({lit(v.json_name)});")
            if v.shape == "struct":
                w("w.begin_object();")
                for f, (m, _) in zip(v.fields, _flat_items(v)):
                    w(f"w.key({lit(f.key)});")
                    w(f"json::write(w, v.{m});")
                w("w.end_object();")
            else:
                w(f"json::write(w, v.{_flat_items(v)[0][0]});")
            w("w.end_object();")
        w("return;")

    cases(write_body)
    if not single:
        w("w.null();")
    w.dedent()
    w("}")
    w()
    w(f"Value Codec<{t}>::to_tree(const {t}& v) {{")
    w.indent()

    def tree_body(v: Variant) -> None:
        if v.shape == "unit":
            w(f"return Value({lit(v.json_name)});")
            return
        w("Object o;")
        if v.shape == "struct":
            w("Object fields;")
            pairs = sorted(zip(v.fields, _flat_items(v)), key=lambda p: byte_key(p[0].key))
            for f, (m, _) in pairs:
                w(f"fields.insert({lit(f.key)}, json::to_tree(v.{m}));")
            w(f"o.insert({lit(v.json_name)}, Value(std::move(fields)));")
        else:
            w(f"o.insert({lit(v.json_name)}, json::to_tree(v.{_flat_items(v)[0][0]}));")
        w("return Value(std::move(o));")

    cases(tree_body)
    if not single:
        w("return Value();")
    w.dedent()
    w("}")
    w()


def emit_newtype_codec(w: Writer, schema: Schema, n: Newtype) -> None:
    assert n.inner is not None
    t = f"store::{n.name}"
    section(w, n.name)
    w("template <class D>")
    w(f"Status Codec<{t}>::read(D& de, {t}& out) {{")
    w(f"  return {read_call(n.inner, 'de', 'out.value')};")
    w("}")
    w(f"OSTREL_STORE_JSON_READERS({t});")
    w()
    w(f"void Codec<{t}>::write(TextWriter& w, const {t}& v) {{ json::write(w, v.value); }}")
    w()
    w(f"Value Codec<{t}>::to_tree(const {t}& v) {{ return json::to_tree(v.value); }}")
    w()


def _weight(d: Decl) -> int:
    """A rough measure of the compile work of a codec (a record's reader is compiled three
    times; an enum's variants once, from buffered content)."""
    if isinstance(d, Record):
        return 4 + 3 * len(d.fields)
    if isinstance(d, Enum):
        return 2 + sum(2 + len(v.fields) for v in d.variants)
    return 2


def split_even(items: list, weights: list[int], parts: int) -> list[list]:
    """Contiguous runs of about equal total weight; always `parts` runs (some may be empty)."""
    total = sum(weights) or 1
    out: list[list] = [[] for _ in range(parts)]
    acc = 0
    for item, wt in zip(items, weights):
        k = min(parts - 1, (acc + wt // 2) * parts // total)
        out[k].append(item)
        acc += wt
    return out


def emit_type_sources(schema: Schema, decls: list[Decl], names: DescNames) -> dict[str, str]:
    plain = [d for d in decls if not (isinstance(d, Enum) and d.is_commands)]
    chunks = split_even(plain, [_weight(d) for d in plain], TYPE_UNITS)
    out: dict[str, str] = {}
    for fname, chunk in zip(TYPE_SOURCES, chunks):
        w = Writer()
        _source_head(w, ["<cstddef>", "<span>", "<utility>"])
        for d in chunk:
            if isinstance(d, Record):
                emit_record_codec(w, schema, d, names[d.name])
            elif isinstance(d, Enum) and d.unit_only:
                emit_unit_enum_codec(w, schema, d, names[d.name])
            elif isinstance(d, Enum) and d.flat:
                emit_flat_enum_codec(w, schema, d, names[d.name])
            elif isinstance(d, Enum):
                emit_data_enum_codec(w, schema, d, names[d.name])
            elif isinstance(d, Newtype):
                emit_newtype_codec(w, schema, d)
        emit_name_lists(w, name_lists_fn(fname))
        out[PREFIX + fname] = close_namespace(w)
    return out


# Commands -----------------------------------------------------------------------------------


def emit_command_sources(schema: Schema) -> dict[str, str]:
    cs = schema.command_enum
    with_fields = [v for v in schema.commands if v.fields]
    chunks = split_even(with_fields, [2 + len(v.fields) for v in with_fields], COMMAND_UNITS)
    out: dict[str, str] = {}
    for fname, chunk in zip(COMMAND_SOURCES, chunks):
        w = Writer()
        _source_head(w, ["<cstddef>"])
        w(f"namespace {COMMAND_PAYLOADS} {{")
        w()
        w.scope = COMMAND_PAYLOADS + "::"
        for v in chunk:
            assert cs is not None
            t = f"store::{cpp.COMMAND_NAMESPACE}::{v.name}"
            ns = snake_case(v.name) + "_payload"
            section(w, f'"{v.json_name}"')
            open_anon(w, ns)
            emit_record_desc(w, "", f"struct variant {cs.name}::{v.name}", schema.expect_struct_variant(cs, v),
                             v.fields)
            close_anon(w, ns)
            w(f"Status read_payload(ContentDe& de, {t}& out) {{")
            w.indent()
            emit_read_record(w, "de", f"{ns}::record", "out", v.fields)
            w.dedent()
            w("}")
            w()
            w(f"void write_payload(TextWriter& w, const {t}& v) {{")
            w.indent()
            emit_write_fields(w, v.fields, "v")
            w.dedent()
            w("}")
            w()
            w(f"void insert_payload(Object& o, const {t}& v) {{")
            w.indent()
            emit_insert_fields(w, v.fields, "v")
            w.dedent()
            w("}")
            w()
        w(f"}}  // namespace {COMMAND_PAYLOADS}")
        w.scope = ""
        emit_name_lists(w, name_lists_fn(fname))
        out[PREFIX + fname] = close_namespace(w)
    return out


def emit_command_kind_source(schema: Schema) -> str:
    cs = schema.command_enum
    w = Writer()
    _source_head(w, ["<cstddef>", "<iterator>", "<span>", "<vector>"])
    if cs is None or not schema.has_json(cs.name):
        return _close_with_name_lists(w)
    t = f"store::{cs.name}"
    idt = f"store::{cs.name}Id"
    pl = COMMAND_PAYLOADS
    n = len(cs.variants)
    section(w, cs.name)
    open_anon(w, "command_kind_desc")
    w("// The dotted names in declared order: the tag values, and the list of the error for an")
    w("// unknown name.")
    _names_array(w, "names", [v.json_name for v in cs.variants])
    w("static_assert(std::size(names) == store::command_kind_count);")
    w()
    w("// The generated recogniser of dotted names: a switch on the length, then exact comparisons.")
    w("size_t match(std::string_view name) noexcept {")
    w("  const auto id = store::parse_command_kind_name(name);")
    w("  return id ? static_cast<size_t>(*id) : store::command_kind_count;")
    w("}")
    w()
    w(f"constexpr VariantsDesc variants{{{lit(schema.expect_enum(cs))}, names, {{}}, match}};")
    register_names(w, schema.expect_enum(cs), "variants", "variants")
    w()
    w("// A command without fields: only the shape of the rest is checked.")
    w("template <class P>")
    w(f"Status read_unit(Content& rest, {t}& out, std::string_view expecting) {{")
    w("  OSTREL_JSON_TRY(check_unit(rest, expecting));")
    w("  out = P{};")
    w("  return {};")
    w("}")
    w()
    w("// A command with fields: its payload is read in place from the rest.")
    w("template <class P>")
    w(f"Status read_fields(Content& rest, {t}& out) {{")
    w("  ContentDe de(rest);")
    w("  out = P{};")
    w(f"  return {pl}::read_payload(de, *out.get_if<P>());")
    w("}")
    w()
    w(f"Status read_command(size_t index, Content& rest, {t}& out) {{")
    w(f"  using Id = {idt};")
    w("  switch (static_cast<Id>(index)) {")
    w.indent().indent()
    for v in cs.variants:
        p = f"store::{cpp.COMMAND_NAMESPACE}::{v.name}"
        if v.fields:
            w(f"case Id::{v.name}:")
            w(f"  return read_fields<{p}>(rest, out);")
        else:
            w(f"case Id::{v.name}:")
            w(f"  return read_unit<{p}>(rest, out, {lit(f'unit variant {cs.name}::{v.name}')});")
    w.dedent()
    w.dedent()
    w("  }")
    w("  return {};")
    w("}")
    w()
    w("// The fields of a payload; a payload moved out of its command writes none.")
    w("template <class P>")
    w(f"void write_fields(TextWriter& w, const {t}& v) {{")
    w(f"  if (const P* p = v.get_if<P>()) {pl}::write_payload(w, *p);")
    w("}")
    w()
    w("template <class P>")
    w(f"void insert_fields(Object& o, const {t}& v) {{")
    w(f"  if (const P* p = v.get_if<P>()) {pl}::insert_payload(o, *p);")
    w("}")
    close_anon(w, "command_kind_desc")
    ns = "command_kind_desc"
    w("template <class D>")
    w(f"Status Codec<{t}>::read(D& de, {t}& out) {{")
    w(f"  auto tagged = read_tagged(de, {lit(cs.tag)}, {ns}::variants);")
    w("  if (!tagged) return std::unexpected(std::move(tagged.error()));")
    w(f"  return {ns}::read_command(tagged->index, tagged->rest, out);")
    w("}")
    w(f"OSTREL_STORE_JSON_READERS({t});")
    w()
    with_fields = [v for v in cs.variants if v.fields]
    for op, target, call in (("write", "TextWriter& w", "write_fields"), ("insert", "Object& o", "insert_fields")):
        if op == "write":
            w(f"void Codec<{t}>::write(TextWriter& w, const {t}& v) {{")
            w("  w.begin_object();")
            w(f"  w.key({lit(cs.tag)});")
            w("  w.string(store::command_kind_name(v.id()));")
            arg = "w"
        else:
            w(f"Value Codec<{t}>::to_tree(const {t}& v) {{")
            w("  Object o;")
            w(f"  o.insert({lit(cs.tag)}, Value(store::command_kind_name(v.id())));")
            arg = "o"
        w(f"  using Id = {idt};")
        w("  switch (v.id()) {")
        w.indent().indent()
        for vv in with_fields:
            w(f"case Id::{vv.name}:")
            w(f"  {ns}::{call}<store::{cpp.COMMAND_NAMESPACE}::{vv.name}>({arg}, v);")
            w("  break;")
        w("default: break;  // no fields")
        w.dedent()
        w.dedent()
        w("  }")
        if op == "write":
            w("  w.end_object();")
        else:
            w("  return o;")
        w("}")
        w()
    return _close_with_name_lists(w)


def name_lists_fn(source: str) -> str:
    """The function that gives out the name-list table of one codec source."""
    return "json_name_lists_" + source.removeprefix("json_").removesuffix(".cpp")


def _close_with_name_lists(w: Writer) -> str:
    """Ends the command kind's source with its own name-list table and `json_name_lists()`,
    which joins the tables of every codec source of the set."""
    emit_name_lists(w, name_lists_fn("json_command_kind.cpp"))
    w()
    sources = TYPE_SOURCES + COMMAND_SOURCES
    for f in sources:
        w(f"std::span<const ::ostrel::json::NameList> {name_lists_fn(f)}() noexcept;")
    w()
    w("std::vector<::ostrel::json::NameList> json_name_lists() {")
    w("  std::vector<::ostrel::json::NameList> out;")
    w(f"  for (auto part : {{{name_lists_fn('json_command_kind.cpp')}(),")
    for i, f in enumerate(sources):
        w(f"                    {name_lists_fn(f)}(){'})' if i + 1 == len(sources) else ','}")
    w("    out.insert(out.end(), part.begin(), part.end());")
    w("  return out;")
    w("}")
    return close_namespace(w)


# json_samples.hpp ----------------------------------------------------------------------------

SAMPLES_HEAD = r"""#pragma once
{banner}
//
// Sample values of every type with a JSON form, for round-trip tests. `fill` sets every field
// of a value; each optional holds a value when the sampler is `full` and is empty otherwise.
// Lists and maps get entries (maps under the ids "b", "a" and "B") down to a fixed depth, so
// that recursive types (menus in commands in menus) end. Scalars cycle through values that
// stress the text forms: escapes, non-ASCII text, negative and extreme numbers. `fill_variant`
// chooses the variant of an enum; `for_each_sample` hands every sample to a callback.
//
// The tests provide `fill` for the externs of the schema, and compile the samples in one file
// (see OSTREL_STORE_SAMPLES_IMPLEMENTATION below).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/store/gen/json.hpp"

namespace ostrel::store::samples {{

struct Sampler {{
  bool full = true;        // optionals hold values
  int depth = 2;           // levels of lists and maps that still get entries
  std::uint64_t counter = 0;

  std::uint64_t next() {{ return counter++; }}
}};

// Scalars -------------------------------------------------------------------------------------

inline void fill(Sampler& s, bool& v) {{ v = s.next() % 2 == 0; }}

inline void fill(Sampler& s, std::int32_t& v) {{
  static constexpr std::int32_t values[] = {{7, -1, std::numeric_limits<std::int32_t>::max(),
                                            std::numeric_limits<std::int32_t>::min(), 0, 1920}};
  v = values[s.next() % std::size(values)];
}}

inline void fill(Sampler& s, std::int64_t& v) {{
  static constexpr std::int64_t values[] = {{-3, std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min(), 42}};
  v = values[s.next() % std::size(values)];
}}

inline void fill(Sampler& s, std::uint32_t& v) {{
  static constexpr std::uint32_t values[] = {{3, std::numeric_limits<std::uint32_t>::max(), 0}};
  v = values[s.next() % std::size(values)];
}}

// Also the samples of `usize` fields (std::size_t is this type).
inline void fill(Sampler& s, std::uint64_t& v) {{
  static constexpr std::uint64_t values[] = {{5, std::numeric_limits<std::uint64_t>::max(), 0}};
  v = values[s.next() % std::size(values)];
}}

inline void fill(Sampler& s, double& v) {{
  static constexpr double values[] = {{0.5, -1.25, 1e16, 1e-7, 12.34, 0.001234, 1500.0, 3.0,
                                      1.7976931348623157e308, 5e-324, -0.0, 0.1}};
  v = values[s.next() % std::size(values)];
}}

inline void fill(Sampler& s, float& v) {{
  static constexpr float values[] = {{0.1f, -2.5f, 3.4028235e38f, 1e-6f, 16777216.0f}};
  v = values[s.next() % std::size(values)];
}}

inline void fill(Sampler& s, std::string& v) {{
  using namespace std::string_view_literals;
  static constexpr std::string_view values[] = {{
      "plain"sv, "quote \" backslash \\ slash /"sv, "tab\t line\n return\r bell\a nul\0 end"sv,
      "non-ASCII: \u00e9\u00fc \u6f22\u5b57 \U0001F600"sv, ""sv, "{{\"looks\":[\"like\",\"json\"]}}"sv}};
  const std::uint64_t i = s.next();
  v = std::string(values[i % std::size(values)]) + (i >= std::size(values) ? std::to_string(i) : "");
}}

inline void fill(Sampler& s, std::filesystem::path& v) {{
  v = std::filesystem::path("/tmp/sample dir/\u00e9" + std::to_string(s.next()) + ".mov");
}}

inline void fill(Sampler& s, ::ostrel::json::Value& v) {{
  ::ostrel::json::Object o;
  o.insert("b", ::ostrel::json::Value(std::int64_t(-5)));
  o.insert("a", ::ostrel::json::Value(::ostrel::json::Array{{::ostrel::json::Value(nullptr), ::ostrel::json::Value(true),
                                                            ::ostrel::json::Value(2.5), ::ostrel::json::Value("x")}}));
  o.insert("n", ::ostrel::json::Value(s.next()));
  v = ::ostrel::json::Value(std::move(o));
}}

"""

SAMPLES_TEMPLATES = r"""
// Containers ----------------------------------------------------------------------------------

template <class T>
void fill(Sampler& s, std::optional<T>& v);
template <class T>
void fill(Sampler& s, std::optional<Box<T>>& v);
template <class T>
void fill(Sampler& s, std::vector<T>& v);
template <class T>
void fill(Sampler& s, std::map<std::string, T>& v);
template <class A, class B>
void fill(Sampler& s, std::pair<A, B>& v);
template <class T>
void fill(Sampler& s, Box<T>& v);
template <class T>
void fill(Sampler& s, std::shared_ptr<const T>& v);

template <class T>
void fill(Sampler& s, std::optional<T>& v) {
  if (!s.full) {
    v.reset();
    return;
  }
  T value{};
  fill(s, value);
  v = std::move(value);
}

// An optional box holds a value only while the depth lasts, so that a type that holds itself
// through an optional box ends.
template <class T>
void fill(Sampler& s, std::optional<Box<T>>& v) {
  if (!s.full || s.depth <= 0) {
    v.reset();
    return;
  }
  Box<T> value;
  fill(s, value);
  v = std::move(value);
}

template <class T>
void fill(Sampler& s, std::vector<T>& v) {
  v.clear();
  if (s.depth <= 0) return;
  --s.depth;
  for (int i = 0; i < 2; ++i) {
    T value{};
    fill(s, value);
    v.push_back(std::move(value));
  }
  ++s.depth;
}

template <class T>
void fill(Sampler& s, std::map<std::string, T>& v) {
  v.clear();
  if (s.depth <= 0) return;
  --s.depth;
  for (const char* key : {"b", "a", "B"}) {
    T value{};
    fill(s, value);
    v.insert_or_assign(key, std::move(value));
  }
  ++s.depth;
}

template <class A, class B>
void fill(Sampler& s, std::pair<A, B>& v) {
  fill(s, v.first);
  fill(s, v.second);
}

template <class T>
void fill(Sampler& s, Box<T>& v) {
  if (v.valueless_after_move()) v = Box<T>();
  --s.depth;
  fill(s, *v);
  ++s.depth;
}

template <class T>
void fill(Sampler& s, std::shared_ptr<const T>& v) {
  T value{};
  fill(s, value);
  v = std::make_shared<const T>(std::move(value));
}

"""


def _fill_fields(w: Writer, fields: list[Field], target: str) -> None:
    # A `@write_only` field keeps the value it starts with, the one every read gives it.
    for f in read_fields(fields):
        w(f"fill(s, {target}.{cpp_member(f.name)});")


def emit_samples_hpp(schema: Schema, decls: list[Decl]) -> str:
    w = Writer()
    w.lines.extend(SAMPLES_HEAD.format(banner=BANNER).rstrip("\n").split("\n"))
    # The imported types get their `fill` here too (the samples of a set are its own), though
    # the list of every sample below names only the set's own types.
    own = decls
    decls = [d for d in schema.imported if isinstance(d, (Record, Newtype, Enum)) and schema.has_json(d.name)] + own
    w("// Declared first, so that the container templates find every type's `fill`.")
    for x in schema.externs:
        if schema.has_json(x.name):
            w(f"void fill(Sampler& s, {q(x)}& v);")
    for d in decls:
        t = q(d)
        w(f"void fill(Sampler& s, {t}& v);")
        if isinstance(d, Enum):
            w(f"void fill_variant(Sampler& s, {t}& v, std::size_t index);")
    w.lines.extend(SAMPLES_TEMPLATES.rstrip("\n").split("\n"))
    w()
    w("// Types of the schema ------------------------------------------------------------------------")
    w("//")
    w("// Defined in the one file that defines OSTREL_STORE_SAMPLES_IMPLEMENTATION before including this")
    w("// header, so that the samples are compiled once however many files use them.")
    w()
    w("#ifdef OSTREL_STORE_SAMPLES_IMPLEMENTATION")
    w()
    for d in decls:
        t = q(d)
        if isinstance(d, Record):
            w(f"void fill({'Sampler& s' if d.fields else 'Sampler&'}, {t}&{' v' if d.fields else ''}) {{")
            w.indent()
            _fill_fields(w, d.fields, "v")
            w.dedent()
            w("}")
        elif isinstance(d, Newtype):
            w(f"void fill(Sampler& s, {t}& v) {{ fill(s, v.value); }}")
        elif isinstance(d, Enum):
            n = len(d.variants)
            w(f"void fill(Sampler& s, {t}& v) {{")
            if n:
                w(f"  fill_variant(s, v, s.next() % {n});")
            else:
                w("  (void)s;")
                w("  (void)v;")
            w("}")
            w()
            w(f"void fill_variant(Sampler& s, {t}& v, std::size_t index) {{")
            w.indent()
            if d.is_commands:
                w(f"using Id = {STORE}::{d.name}Id;")
                w("switch (static_cast<Id>(index)) {")
                w.indent()
                for v in d.variants:
                    p = f"{STORE}::{cpp.COMMAND_NAMESPACE}::{v.name}"
                    if v.fields:
                        w(f"case Id::{v.name}: {{")
                        w.indent()
                        w(f"{p} p;")
                        _fill_fields(w, v.fields, "p")
                        w("v = std::move(p);")
                        w("return;")
                        w.dedent()
                        w("}")
                    else:
                        w(f"case Id::{v.name}: v = {p}{{}}; return;")
                w.dedent()
                w("}")
                w("(void)s;")
            elif d.unit_only:
                w("(void)s;")
                if n:
                    w(f"v = static_cast<{t}>(index % {n});")
                else:
                    w("(void)v;")
                    w("(void)index;")
            else:
                w(f"switch (index % {n}) {{")
                w.indent()
                for v in d.variants:
                    i = v.index
                    if v.shape == "unit":
                        w(f"case {i}: v.value.emplace<{i}>(); return;")
                    elif v.shape == "struct":
                        w(f"case {i}: {{")
                        w.indent()
                        w(f"auto& x = v.value.emplace<{i}>();")
                        _fill_fields(w, v.fields, "x")
                        w("return;")
                        w.dedent()
                        w("}")
                    else:
                        w(f"case {i}: fill(s, {_alt_ref(d, v, f'v.value.emplace<{i}>()')}); return;")
                w.dedent()
                w("}")
            w.dedent()
            w("}")
        w()
    w("#endif  // OSTREL_STORE_SAMPLES_IMPLEMENTATION")
    w()

    # The list of every sample, in parts that tests may compile apart.
    w("// Every sample: f(name, value, full) for each record, node and newtype, each variant of each")
    w("// enum and each command, with optionals present (full) and absent. The part form gives the")
    w("// samples of the types whose position in declaration order is `Part` modulo `Parts`, so that")
    w("// a test may spread them over files that compile in parallel.")
    w("template <std::size_t Part, std::size_t Parts, class F>")
    w("void for_each_sample_part(F&& f) {")
    w.indent()
    w("static_assert(Part < Parts);")
    w("for (bool full : {true, false}) {")
    w.indent()
    listed = [d for d in own if not (isinstance(d, Enum) and not d.variants)]
    for k, d in enumerate(listed):
        t = q(d)
        w(f"if constexpr ({k} % Parts == Part) {{")
        w.indent()
        if isinstance(d, (Record, Newtype)):
            w(f"Sampler s{{full}};")
            w(f"{t} v;")
            w("fill(s, v);")
            w(f"f({lit(d.name)}, v, full);")
        elif isinstance(d, Enum) and d.is_commands:
            w(f"for (std::size_t i = 0; i < {len(d.variants)}; ++i) {{")
            w(f"  Sampler s{{full}};")
            w(f"  {t} v;")
            w("  fill_variant(s, v, i);")
            w(f"  f(command_kind_name(static_cast<{STORE}::{d.name}Id>(i)), v, full);")
            w("}")
        elif isinstance(d, Enum):
            w(f"for (std::size_t i = 0; i < {len(d.variants)}; ++i) {{")
            w.indent()
            _packed(w, "static constexpr std::string_view names[] =", [lit(d.name + "::" + v.name) for v in d.variants])
            w.dedent()
            w(f"  Sampler s{{full}};")
            w(f"  {t} v;")
            w("  fill_variant(s, v, i);")
            w("  f(names[i], v, full);")
            w("}")
        w.dedent()
        w("}")
    w.dedent()
    w("}")
    w.dedent()
    w("}")
    w()
    w("template <class F>")
    w("void for_each_sample(F&& f) {")
    w("  for_each_sample_part<0, 1>(f);")
    w("}")
    w()
    return close_namespace(w, "ostrel::store::samples")


# All outputs ---------------------------------------------------------------------------------


def emit(schema: Schema) -> dict[str, str]:
    """All output files, by path under the output directory."""
    decls = codec_decls(schema)
    _check(schema, decls)
    names = DescNames(d for d in decls if not (isinstance(d, Enum) and d.is_commands))
    out = {
        PREFIX + "json.hpp": emit_json_hpp(schema, decls),
        JSON_BOX_HPP: emit_json_box_hpp(schema),
        JSON_IMPL_HPP: emit_json_impl_hpp(schema),
        PREFIX + "json_command_kind.cpp": emit_command_kind_source(schema),
        PREFIX + "json_samples.hpp": emit_samples_hpp(schema, decls),
    }
    for f in schema.files:
        stem = emit_types.file_stem(f)
        out[json_header(stem)] = emit_file_json_hpp(schema, stem, [d for d in decls if emit_types.stem_of(d) == stem])
    out.update(emit_type_sources(schema, decls, names))
    out.update(emit_command_sources(schema))
    assert sorted(out) == sorted(OUTPUT_FILES + file_outputs(emit_types.file_stem(f) for f in schema.files))
    return out
