"""Emitter of the debug text of the store types.

Writes, under `ostrel/store/gen/` of the output directory:

- `debug_text.hpp`: `append_debug_text(std::string&, const T&)` for every record, newtype and
  enum that has a debug text (all but the `@nodebug` ones), for the command payloads (in
  namespace `cmd`) and `CommandKind`, and for `Box<T>`; `debug_text(value)` gives the text
  as a new string. The scalar and container forms come from the runtime header
  `ostrel/store_core/debug_text.hpp` (component ostrel-store-core), which the generated code
  needs on its include and link path.
- `debug_text.cpp`: the records, newtypes and enums.
- `debug_text_commands.cpp`: the command payloads and `CommandKind`, one `switch`.

The forms, for the declaration `record RenderTarget { template: string?; width: i32 }`:
`RenderTarget { template: Some("youtube"), width: 1920 }`. A record without fields is its
name alone (`RootScope`), a newtype its name and its value in parentheses (`LSeq("a0")`). An
enum shows only the variant: a unit variant by its name (`Favorites`), a struct variant as a
record named after the variant (`Recovering { progress: 0.5 }`), a newtype variant as its
name and its value in parentheses (`Teleprompter(TeleprompterScope)`). Commands show their
variant the same way (`RequestUndo`, `TakeCreate { take: Take { ... }, medias: [] }`). Fields
are written by their schema names, in declared order, every one of them.

An extern type brings its own debug text: its header declares `append_debug_text(std::string&,
const T&)` in the type's namespace.

Node patches and the types that carry them are left to the patch emitter, which writes their
debug text with `struct_text` and `enum_case_text` below, so that all forms stay alike.
"""

from __future__ import annotations

from typing import Iterable

from . import cpp
from .emit_common import BANNER, Writer, close_namespace, include_block, open_source
from .emit_types import enum_helper_names, newtype_held_directly, type_order
from .model import Decl, Enum, Field, Newtype, Record, Schema, Variant
from .naming import cpp_member

PREFIX = "ostrel/store/gen/"
HEADER = PREFIX + "debug_text.hpp"
TYPES_CPP = PREFIX + "debug_text.cpp"
COMMANDS_CPP = PREFIX + "debug_text_commands.cpp"
OUTPUT_FILES = [HEADER, TYPES_CPP, COMMANDS_CPP]

RUNTIME_HEADER = '"ostrel/store_core/debug_text.hpp"'


# Statements shared with other emitters ------------------------------------------------------


def _literal(text: str) -> str:
    """A C++ string literal; names and separators only, so only quotes and backslashes matter."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _append_literal(text: str) -> str:
    return f"out += '{text}';" if len(text) == 1 and text not in "'\\" else f"out += {_literal(text)};"


def struct_text(name: str, members: Iterable[tuple[str, str]]) -> list[str]:
    """Statements that append `Name { a: <a>, b: <b> }` to `out`, or `Name` without members.

    `members` are (shown name, C++ expression) pairs in the order they are shown.
    """
    members = list(members)
    if not members:
        return [_append_literal(name)]
    lines: list[str] = []
    for i, (label, expr) in enumerate(members):
        head = f"{name} {{ " if i == 0 else ", "
        lines.append(_append_literal(f"{head}{label}: "))
        lines.append(f"append_debug_text(out, {expr});")
    lines.append(_append_literal(" }"))
    return lines


def field_members(fields: Iterable[Field], value: str) -> list[tuple[str, str]]:
    """The (schema name, C++ member of `value`) pairs of fields."""
    return [(f.name, f"{value}.{cpp_member(f.name)}") for f in fields]


def wrapped_text(name: str, expr: str) -> list[str]:
    """Statements that append `Name(<expr>)` to `out`."""
    return [_append_literal(f"{name}("), f"append_debug_text(out, {expr});", "out += ')';"]


def enum_case_text(e: Enum, v: Variant, alternative: str) -> list[str]:
    """Statements that append variant `v` of data enum `e`, held in the C++ expression
    `alternative` (the variant's alternative in the enum's `std::variant`)."""
    if v.shape == "unit":
        return [_append_literal(v.name)]
    if v.shape == "struct":
        return struct_text(v.name, field_members(v.fields, alternative))
    inner = alternative if newtype_held_directly(e, v) else f"{alternative}.value"
    return wrapped_text(v.name, inner)


# Which declarations --------------------------------------------------------------------------


def debug_decls(schema: Schema) -> list[Decl]:
    """The declarations whose debug text this emitter writes, in the order of types.hpp and
    then the enums without data in declaration order."""
    memo: dict[str, bool] = {}
    ordered = [d for d in type_order(schema) if schema.has_debug(d.name)]
    units = [e for e in schema.enums
             if e.unit_only and schema.has_debug(e.name) and not cpp.holds_patch(schema, e, memo)]
    return units + ordered


def _param(d: Decl) -> str:
    if isinstance(d, Enum) and not d.is_commands and d.unit_only:
        return f"{d.name} value"
    return f"const {d.name}& value"


def _signature(d: Decl) -> str:
    return f"void append_debug_text(std::string& out, {_param(d)})"


def _payload_signature(v: Variant) -> str:
    return f"void append_debug_text(std::string& out, const {v.name}& value)"


# debug_text.hpp ----------------------------------------------------------------------------


def emit_header(schema: Schema) -> str:
    decls = debug_decls(schema)
    cs = schema.command_enum
    commands = cs is not None and any(d is cs for d in decls)
    w = Writer()
    w("#pragma once")
    w(BANNER)
    w("//")
    w("// The one-line debug text of the store types (`RenderTarget { template: None, width: 1920,")
    w("// height: 1080 }`), written by `append_debug_text(out, value)` at the end of `out`, or")
    w("// returned by `debug_text(value)`. Scalars, optionals, lists, maps, pairs and shared values")
    w("// take the forms of ostrel/store_core/debug_text.hpp.")
    include_block(w, ["<string>", '"ostrel/store/gen/types.hpp"', RUNTIME_HEADER,
                      *schema.imported_headers("debug_text.hpp", decls)])
    w()
    w("namespace ostrel::store {")
    w()
    w("using ::ostrel::store_core::append_debug_text;")
    w("using ::ostrel::store_core::debug_text;")
    w()
    for d in decls:
        if d is cs:
            continue
        w(f"{_signature(d)};")
    if commands:
        w(f"{_signature(cs)};")
        w()
        w(f"namespace {cpp.COMMAND_NAMESPACE} {{")
        w()
        w("using ::ostrel::store_core::append_debug_text;")
        w()
        for v in cs.variants:
            w(f"{_payload_signature(v)};")
        w()
        w(f"}}  // namespace {cpp.COMMAND_NAMESPACE}")
    w()
    w("// A boxed value shows as the value it holds.")
    w("template <class T>")
    w("void append_debug_text(std::string& out, const Box<T>& value) {")
    w("  if (value.get() == nullptr) {")
    w('    out += "<moved-from>";')
    w("    return;")
    w("  }")
    w("  append_debug_text(out, *value);")
    w("}")
    w()
    return close_namespace(w)


# debug_text.cpp ----------------------------------------------------------------------------


def _emit_record(w: Writer, r: Record) -> None:
    w(f"{_signature(r)} {{")
    w.indent()
    if not r.fields:
        w("(void)value;")
    w.block(struct_text(r.name, field_members(r.fields, "value")))
    w.dedent()
    w("}")


def _emit_newtype(w: Writer, n: Newtype) -> None:
    w(f"{_signature(n)} {{")
    w.indent()
    w.block(wrapped_text(n.name, "value.value"))
    w.dedent()
    w("}")


def _emit_unit_enum(w: Writer, e: Enum) -> None:
    w(f"{_signature(e)} {{ out += variant_name(value); }}")


def _emit_data_enum(w: Writer, e: Enum) -> None:
    kind, _ = enum_helper_names(e)
    w(f"{_signature(e)} {{")
    w.indent()
    w("switch (value.kind()) {")
    w.indent()
    for v in e.variants:
        if v.shape == "newtype" or (v.shape == "struct" and v.fields):
            w(f"case {e.name}::{kind}::{v.name}: {{")
            w.indent()
            w(f"const auto& v = std::get<{v.index}>(value.value);")
            w.block(enum_case_text(e, v, "v"))
            w("return;")
            w.dedent()
            w("}")
        else:
            w(f"case {e.name}::{kind}::{v.name}:")
            w.indent()
            w.block(enum_case_text(e, v, "v"))
            w("return;")
            w.dedent()
    w.dedent()
    w("}")
    w('out += "<valueless>";')
    w.dedent()
    w("}")


def emit_types_cpp(schema: Schema) -> str:
    w = Writer()
    open_source(w, HEADER, ["<string>", "<variant>"])
    for d in debug_decls(schema):
        if isinstance(d, Enum) and d.is_commands:
            continue
        w()
        if isinstance(d, Record):
            _emit_record(w, d)
        elif isinstance(d, Newtype):
            _emit_newtype(w, d)
        elif isinstance(d, Enum) and d.unit_only:
            _emit_unit_enum(w, d)
        elif isinstance(d, Enum):
            _emit_data_enum(w, d)
    w()
    return close_namespace(w)


# debug_text_commands.cpp -------------------------------------------------------------------


def emit_commands_cpp(schema: Schema) -> str:
    cs = schema.command_enum
    w = Writer()
    open_source(w, HEADER, ["<string>"])
    w()
    if cs is None or cs not in debug_decls(schema):
        return close_namespace(w)
    ns = cpp.COMMAND_NAMESPACE
    idt = f"{cs.name}Id"
    w(f"namespace {ns} {{")
    for v in cs.variants:
        w()
        w(f"{_payload_signature(v)} {{")
        w.indent()
        if not v.fields:
            w("(void)value;")
        w.block(struct_text(v.name, field_members(v.fields, "value")))
        w.dedent()
        w("}")
    w()
    w(f"}}  // namespace {ns}")
    w()
    w("namespace {")
    w()
    w("// The payload of a command of type P; a command whose payload was moved out shows as its")
    w("// variant name and a mark.")
    w("template <class P>")
    w(f"void append_payload(std::string& out, const {cs.name}& command) {{")
    w("  if (const P* payload = command.get_if<P>()) {")
    w(f"    {ns}::append_debug_text(out, *payload);")
    w("    return;")
    w("  }")
    w("  out += command_kind_variant_name(command.id());")
    w('  out += " { <moved-from> }";')
    w("}")
    w()
    w("}  // namespace")
    w()
    w(f"{_signature(cs)} {{")
    w.indent()
    w("switch (value.id()) {")
    w.indent()
    for v in cs.variants:
        w(f"case {idt}::{v.name}:")
        w(f"  return append_payload<{ns}::{v.name}>(out, value);")
    w.dedent()
    w("}")
    w('out += "<invalid command>";')
    w.dedent()
    w("}")
    w()
    return close_namespace(w)


def emit(schema: Schema) -> dict[str, str]:
    """All output files, by path under the output directory."""
    return {
        HEADER: emit_header(schema),
        TYPES_CPP: emit_types_cpp(schema),
        COMMANDS_CPP: emit_commands_cpp(schema),
    }
