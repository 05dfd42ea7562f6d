"""C++ spelling of schema types, shared by the C++ emitters."""

from __future__ import annotations

from typing import Optional

from .model import Decl, Enum, Extern, Field, Literal, Newtype, PatchDecl, Record, Schema, TypeRef, member_refs
from .naming import cpp_member

NAMESPACE = "ostrel::store"
COMMAND_NAMESPACE = "cmd"

PRIMITIVE_CPP = {
    "bool": "bool",
    "u8": "std::uint8_t",
    "i32": "std::int32_t",
    "i64": "std::int64_t",
    "u32": "std::uint32_t",
    "u64": "std::uint64_t",
    "usize": "std::size_t",
    "f32": "float",
    "f64": "double",
    "string": "std::string",
    "path": "std::filesystem::path",
    "json": "::ostrel::json::Value",
}
INTEGERS = ("u8", "i32", "i64", "u32", "u64", "usize")


def qualified(decl: Decl) -> str:
    """The fully qualified C++ name of a declared type."""
    if isinstance(decl, Extern):
        name = str(decl.attrs.get("cpp"))
        return name if name.startswith("::") else "::" + name
    return f"::{decl.namespace}::{decl.name}"


def type_cpp(t: TypeRef) -> str:
    if t.kind == "prim":
        return PRIMITIVE_CPP[t.name]
    if t.kind == "named":
        assert t.decl is not None, t.name
        return qualified(t.decl)
    if t.kind == "optional":
        return f"std::optional<{type_cpp(t.inner)}>"
    if t.kind == "list":
        return f"std::vector<{type_cpp(t.inner)}>"
    if t.kind == "map":
        return f"std::map<std::string, {type_cpp(t.inner)}>"
    if t.kind == "pair":
        return f"std::pair<{type_cpp(t.args[0])}, {type_cpp(t.args[1])}>"
    if t.kind == "box":
        return f"::{NAMESPACE}::Box<{type_cpp(t.inner)}>"
    if t.kind == "shared":
        return f"std::shared_ptr<const {type_cpp(t.inner)}>"
    raise AssertionError(t.kind)


def is_unit_enum(t: TypeRef) -> bool:
    return t.kind == "named" and isinstance(t.decl, Enum) and not t.decl.is_commands and t.decl.unit_only


def _literal_cpp(t: TypeRef, lit: Literal) -> str:
    base = t.strip_optional()
    if lit.kind == "ident" and lit.value == "default":
        return "{}"
    if lit.kind == "ident" and lit.value == "none":
        return "std::nullopt"
    if base.kind == "prim":
        if base.name == "bool":
            return "true" if lit.value else "false"
        if base.name in INTEGERS:
            v = int(lit.value)
            if base.name in ("i64",) and v == -(2**63):
                return "INT64_MIN"
            suffix = {"u8": "u", "u32": "u", "u64": "ull", "usize": "u", "i64": "ll"}.get(base.name, "")
            return f"{v}{suffix}"
        if base.name in ("f32", "f64"):
            text = repr(float(lit.value))
            return text + ("f" if base.name == "f32" else "")
        if base.name in ("string", "path"):
            s = str(lit.value)
            return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
        if base.name == "json":
            s = str(lit.value)
            return '::ostrel::json::Value(std::string("' + s.replace("\\", "\\\\").replace('"', '\\"') + '"))'
    if is_unit_enum(base):
        return f"{type_cpp(base)}::{lit.value}"
    if base.kind == "named" and isinstance(base.decl, Enum) and lit.kind == "ident":
        return f"{type_cpp(base)}::{lit.value}{{}}"  # a variant without data of an enum with data
    raise AssertionError(f"no C++ default for {t} = {lit}")


def member_init(f: Field) -> str:
    """The default member initializer of a field: ` = ...`, `{}` or nothing."""
    init = f.attrs.attr("init")
    lit = f.default if f.default is not None else (init.value if init is not None else None)
    if lit is not None:
        text = _literal_cpp(f.type, lit)
        return "{}" if text == "{}" else f" = {text}"
    return member_init_for_type(f.type)


def member_init_for_type(t: TypeRef) -> str:
    """The initializer that gives a member of this type a defined value when constructed."""
    if t.kind == "prim":
        if t.name == "bool":
            return " = false"
        if t.name in INTEGERS:
            return " = 0"
        if t.name in ("f32", "f64"):
            return " = 0.0f" if t.name == "f32" else " = 0.0"
    if is_unit_enum(t):
        return "{}"
    return ""


def member_decl(f: Field) -> str:
    return f"{type_cpp(f.type)} {cpp_member(f.name)}{member_init(f)};"


def member_types(d: Decl) -> list[TypeRef]:
    """The types of the members of a declaration: record fields, variant fields and payloads,
    the inner type of a newtype."""
    return member_refs(d)


def includes_for(schema: Schema, decls: list[Decl]) -> set[str]:
    """Standard and extern headers that the members of these declarations need."""
    return includes_for_refs([r for d in decls for r in member_types(d)])


def includes_for_refs(refs: list[TypeRef]) -> set[str]:
    """Standard and extern headers that members of these types need."""
    out: set[str] = set()
    for r in refs:
        for t in r.walk():
            if t.kind == "prim":
                if t.name in INTEGERS:
                    out.add("<cstdint>")
                    out.add("<cstddef>")
                if t.name == "string":
                    out.add("<string>")
                if t.name == "path":
                    out.add("<filesystem>")
                if t.name == "json":
                    out.add('"ostrel/json/value.hpp"')
            elif t.kind == "optional":
                out.add("<optional>")
            elif t.kind == "list":
                out.add("<vector>")
            elif t.kind == "map":
                out.add("<map>")
                out.add("<string>")
            elif t.kind == "pair":
                out.add("<utility>")
            elif t.kind == "shared":
                out.add("<memory>")
            elif t.kind == "named" and isinstance(t.decl, Extern) and t.decl.attrs.has("include"):
                out.add('"' + str(t.decl.attrs.get("include")) + '"')
    return out


def emitted_decl(d: Decl) -> bool:
    """Whether the plain types emitter writes this declaration (patches come later)."""
    return not isinstance(d, (Extern, PatchDecl))


def holds_patch(schema: Schema, d: Decl, memo: Optional[dict[str, bool]] = None) -> bool:
    """True for node-patch-carrying types (`PatchKind` and what holds it), emitted with the patches."""
    memo = {} if memo is None else memo
    if d.name in memo:
        return memo[d.name]
    memo[d.name] = False
    if isinstance(d, PatchDecl):
        memo[d.name] = True
        return True
    result = any(holds_patch(schema, inner, memo) for r in member_types(d) for inner in r.named_types())
    memo[d.name] = result
    return result
