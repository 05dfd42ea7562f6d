"""Emitter of the node patches: their types, appliers, builders, debug text and JSON forms.

Every node `N` of the schema has a node patch `NPatch` whose entries follow the node's fields
in declared order (`Schema.patch_entries`): a plain field `f` is set (`std::optional`); an
optional field is set or cleared (`SetOrClear`: not set, set to none, set to a value); a map
field gives its whole value `f`, then `f_minsert` and `f_mremove`; a list field gives
`f_linsert`, `f_lremove`, `f_lappend` and then its whole value `f`. Writes, under
`ostrel/store/gen/` of the output directory:

- `patches.hpp`: the node patches, the patch enum (`PatchKind`) and the types that carry it
  (`GenericPatch`, `GenericPatchRecord`), the change test `<n>_patch_has_changes` and the
  applier `apply_<n>_patch(node, patch)` of every node (it returns the inverse patch),
  `apply_generic_patch(root, patch)`, `push_generic_patch`, and `PatchTraits<Node>`;
- `patch_builders.hpp`: one builder per node patch (`TakePatchBuilder`) with the operations
  `<n>_patch_builder_new`, `<n>_patch_set_<f>`, `<n>_patch_<f>_minsert`,
  `<n>_patch_<f>_mremove` and `commit_<n>_patch`;
- `patches_apply.cpp`, `patches_build.cpp`, `patches_debug.cpp`: change tests, appliers and
  dispatch by kind; builder operations; debug text;
- `json_patches.hpp`, `json_patches.cpp`: the JSON codecs of the node patches and of the
  types that carry them (every key optional; "__patch_kind" tags the patch enum);
- `patch_samples.hpp`: random patches of every node, with arbitrary operations or through the
  builders, for property tests (header only, on top of `json_samples.hpp`).

The appliers follow the steps of `ostrel/store_core/patch_ops.hpp`, whose inverses restore the
node exactly. The list of files is fixed, whatever the schema.
"""

from __future__ import annotations

from typing import Iterable, Optional

from . import cpp
from .cpp import NAMESPACE, type_cpp
from .emit_debug import enum_case_text, struct_text
from .emit_json import emit_matcher, emit_record_codec, lit, read_call
from .emit_common import (BANNER, Writer, close_anon, close_namespace, doc_lines, emit_name_lists, include_block,
                          open_anon, open_source, register_names, section)
from . import emit_types
from .emit_types import _deps, enum_helper_names, newtype_held_directly
from .errors import SchemaError
from .model import Decl, Enum, Field, PatchDecl, PatchEntry, Record, Schema, TypeRef
from .naming import cpp_member, snake_case

PREFIX = "ostrel/store/gen/"
HEADER = PREFIX + "patches.hpp"
BUILDERS_HPP = PREFIX + "patch_builders.hpp"
APPLY_CPP = PREFIX + "patches_apply.cpp"
BUILD_CPP = PREFIX + "patches_build.cpp"
DEBUG_CPP = PREFIX + "patches_debug.cpp"
JSON_HPP = PREFIX + "json_patches.hpp"
JSON_CPP = PREFIX + "json_patches.cpp"
SAMPLES_HPP = PREFIX + "patch_samples.hpp"
OUTPUT_FILES = [HEADER, BUILDERS_HPP, APPLY_CPP, BUILD_CPP, DEBUG_CPP, JSON_HPP, JSON_CPP, SAMPLES_HPP]

OPS = ("minsert", "mremove", "linsert", "lremove", "lappend")


# The parts of the schema that patches are made of ---------------------------------------------


class Parts:
    """What the emitter needs to know about the schema, worked out once."""

    def __init__(self, schema: Schema):
        self.schema = schema
        self.root = schema.root_node
        self.scope_enum = schema.scope_enum
        self.patch_enum = schema.patch_enum
        self.nodes = self._nodes_in_patch_order()
        memo: dict[str, bool] = {}
        self.holders = self._holders(memo)
        self.generic = self._generic_patch()
        # Builders, the dispatch by kind and the samples need the whole tree of scopes.
        self.full = (self.root is not None and self.scope_enum is not None and self.patch_enum is not None
                     and self.generic is not None)

    def _nodes_in_patch_order(self) -> list[Record]:
        nodes = list(self.schema.nodes)
        if self.patch_enum is None:
            return nodes
        order = {v.name: v.index for v in self.patch_enum.variants}
        return sorted(nodes, key=lambda n: order.get(n.name, len(order)))

    def _holders(self, memo: dict[str, bool]) -> list[Decl]:
        """The declared types that hold node patches, each after the ones it holds."""
        decls = [d for d in self.schema.decls if cpp.emitted_decl(d) and cpp.holds_patch(self.schema, d, memo)]
        names = {d.name for d in decls}
        done: set[str] = set()
        out: list[Decl] = []
        pending = list(decls)
        while pending:
            pick = None
            for d in pending:
                needs = {x.name for r in cpp.member_types(d) for x, _ in _deps(r) if x.name in names and x.name != d.name}
                if needs <= done:
                    pick = d
                    break
            if pick is None:
                raise SchemaError.at(pending[0].loc, "types that carry node patches hold each other")
            out.append(pick)
            done.add(pick.name)
            pending.remove(pick)
        for d in out:
            if isinstance(d, Enum) and d is not self.patch_enum:
                raise SchemaError.at(d.loc, f"enum `{d.name}` holds node patches; only the patch enum may")
        return out

    def _generic_patch(self) -> Optional[Record]:
        """The record of a node patch and its scope: one field of the patch enum, one of the scope enum."""
        if self.patch_enum is None or self.scope_enum is None:
            return None
        for d in self.holders:
            if isinstance(d, Record) and len(d.fields) == 2:
                kinds = [f.type.decl for f in d.fields if f.type.kind == "named"]
                if kinds == [self.patch_enum, self.scope_enum]:
                    return d
        return None

    def kind_field(self) -> Field:
        assert self.generic is not None
        return self.generic.fields[0]

    def scope_field(self) -> Field:
        assert self.generic is not None
        return self.generic.fields[1]


def patch_name(node: Record) -> str:
    return node.name + "Patch"


def var(node: Record) -> str:
    return snake_case(node.name)


def entries(node: Record) -> list[PatchEntry]:
    return Schema.patch_entries(node)


def member(e: PatchEntry) -> str:
    return cpp_member(e.name)


def entry_key(e: PatchEntry) -> str:
    """The JSON key of an entry: the field's key, with the operation's ending."""
    if e.op in OPS:
        return e.field.key + "_" + e.op
    return e.field.key


def item_type(e: PatchEntry) -> TypeRef:
    """The type of one item of a collection field (the field's type for plain fields)."""
    t = e.field.type
    return t.inner if t.kind in ("list", "map", "optional") else t


def entry_cpp(e: PatchEntry) -> str:
    t = e.field.type
    if e.op == "set":
        return f"std::optional<{type_cpp(t)}>"
    if e.op == "set_or_clear":
        return f"SetOrClear<{type_cpp(t.inner)}>"
    if e.op in ("map", "list"):
        return f"std::optional<{type_cpp(t)}>"
    if e.op == "minsert":
        return type_cpp(t)
    if e.op == "mremove":
        return "std::vector<std::string>"
    if e.op == "linsert":
        return f"std::vector<std::pair<std::uint32_t, {type_cpp(t.inner)}>>"
    if e.op == "lremove":
        return "std::vector<std::uint32_t>"
    if e.op == "lappend":
        return type_cpp(t)
    raise AssertionError(e.op)


def is_set_expr(e: PatchEntry, v: str) -> str:
    m = f"{v}.{member(e)}"
    if e.op in ("set", "map", "list"):
        return f"{m}.has_value()"
    if e.op == "set_or_clear":
        return f"{m}.is_set()"
    return f"!{m}.empty()"


def _ref(kind: str, *args: TypeRef, name: str = "") -> TypeRef:
    from .errors import Loc

    return TypeRef(kind, Loc("<patch>", 0), name=name, args=tuple(args))


def entry_type_ref(e: PatchEntry) -> TypeRef:
    """The type of an entry's value as the JSON reader sees it (optionals stripped)."""
    t = e.field.type
    if e.op in ("set", "map", "list", "minsert", "lappend"):
        return t
    if e.op == "set_or_clear":
        return t.inner
    if e.op == "mremove":
        return _ref("list", _ref("prim", name="string"))
    if e.op == "lremove":
        return _ref("list", _ref("prim", name="u32"))
    if e.op == "linsert":
        return _ref("list", _ref("pair", _ref("prim", name="u32"), t.inner))
    raise AssertionError(e.op)


def _unused(w: Writer, *names: str) -> None:
    for n in names:
        w(f"(void){n};")


# patches.hpp --------------------------------------------------------------------------------


def _emit_patch_struct(w: Writer, schema: Schema, node: Record) -> None:
    name = patch_name(node)
    w(f"// The node patch of `{node.name}`; an entry left unset or empty changes nothing.")
    w(f"struct {name} {{")
    w.indent()
    for e in entries(node):
        w(f"{entry_cpp(e)} {member(e)};")
    if schema.has_eq(node.name):
        if entries(node):
            w()
        w(f"bool operator==(const {name}&) const = default;")
    w.dedent()
    w("};")


def _patch_enum_has_eq(parts: Parts) -> bool:
    e = parts.patch_enum
    assert e is not None
    return all(parts.schema.has_eq(v.name) for v in e.variants if parts.schema.by_name.get(v.name))


def _emit_patch_enum(w: Writer, parts: Parts) -> None:
    e = parts.patch_enum
    assert e is not None
    kind, value = enum_helper_names(e)
    eq = _patch_enum_has_eq(parts)
    doc_lines(w, e.doc)
    w(f"struct {e.name} {{")
    w.indent()
    for v in e.variants:
        assert v.payload is not None
        w(f"using {v.name} = {v.payload.name};")
    w()
    w(f"enum class {kind} : std::uint8_t {{")
    for v in e.variants:
        w(f"  {v.name},")
    w("};")
    w(f"using {value} = std::variant<")
    for i, v in enumerate(e.variants):
        assert v.payload is not None
        w(f"    {v.payload.name}{',' if i + 1 < len(e.variants) else ''}")
    w(">;")
    w()
    w(f"{e.name}() = default;")
    # Defined in patches_apply.cpp: an inline body would instantiate the variant's constructor
    # for every patch in every source that includes the header.
    w("// One value of each node patch (defined in patches_apply.cpp).")
    for v in e.variants:
        assert v.payload is not None
        w(f"{e.name}({v.payload.name} v);")
    emit_types.special_member_decls(w, e.name, value, eq)
    w()
    w(f"{kind} kind() const noexcept {{ return static_cast<{kind}>(value.index()); }}")
    w("template <class V>")
    w("bool is() const noexcept { return std::holds_alternative<V>(value); }")
    w("template <class V>")
    w("const V* get_if() const noexcept { return std::get_if<V>(&value); }")
    w("template <class V>")
    w("V* get_if() noexcept { return std::get_if<V>(&value); }")
    w()
    w(f"{value} value;")
    w.dedent()
    w("};")
    w()
    w(f"// The declared name of a variant of `{e.name}` (\"{e.variants[0].name if e.variants else ''}\").")
    w(f"std::string_view variant_name({e.name}::{kind} kind) noexcept;")


def _holder_has_eq(parts: Parts, r: Record) -> bool:
    for f in r.fields:
        for t in f.type.walk():
            if t.kind == "shared":
                return False
            if t.kind == "named" and t.decl is not None and t.decl is not parts.patch_enum \
                    and not parts.schema.has_eq(t.decl.name) and t.decl not in parts.holders:
                return False
    return True


def _emit_holder_record(w: Writer, parts: Parts, r: Record) -> None:
    doc_lines(w, r.doc)
    w(f"struct {r.name} {{")
    w.indent()
    for f in r.fields:
        doc_lines(w, f.doc)
        w(cpp.member_decl(f))
    if _holder_has_eq(parts, r):
        w()
        w(f"bool operator==(const {r.name}&) const = default;")
    w.dedent()
    w("};")


def _node_walk(parts: Parts, node: Record, scope: str, fail: str) -> tuple[list[str], str]:
    """Statements that find `node` from `root` by the ids that the Scope `scope` carries, and
    the expression of the node. A missing id or entry runs `fail`."""
    lines: list[str] = []
    access = "root"
    for parent, f in parts.schema.node_path(node):
        m = f"{access}.{cpp_member(f.name)}"
        if f.type.kind == "map":
            child = f.type.inner.decl
            assert isinstance(child, Record)
            v = var(child)
            lines.append(f"const std::string* {v}_id = {Schema.scope_id_name(child)}_of_scope({scope});")
            lines.append(f"if ({v}_id == nullptr) {fail}")
            lines.append(f"auto {v}_entry = {m}.find(*{v}_id);")
            lines.append(f"if ({v}_entry == {m}.end()) {fail}")
            access = f"{v}_entry->second"
        else:
            access = m
    return lines, access


def _type_headers(parts: Parts, suffix: str = "") -> list[str]:
    """The headers of the schema files whose types the patches hold: those of the nodes, of the
    scopes and of what the types that carry patches hold (each header brings the files its
    types need), rather than every type of the set."""
    schema = parts.schema
    decls: list[Decl] = list(parts.nodes)
    if schema.scope_enum is not None:
        decls.append(schema.scope_enum)
    decls += list(parts.holders)
    stems: set[str] = set()
    imported: set[str] = set()  # the headers of imported types, under their own set's prefix
    needs_command = False
    for d in decls:
        if not isinstance(d, PatchDecl) and not cpp.holds_patch(schema, d):
            stems.add(emit_types.stem_of(d))
        for r in cpp.member_types(d):
            for t in r.walk():
                x = t.decl if t.kind == "named" else None
                if x is None or isinstance(x, PatchDecl) or not cpp.emitted_decl(x) or cpp.holds_patch(schema, x):
                    continue
                if isinstance(x, Enum) and x.is_commands:
                    needs_command = True
                elif x.schema_set != schema.own.name and x.schema_set in schema.imported_sets:
                    imported.add(f'"{schema.imported_sets[x.schema_set].prefix}{emit_types.stem_of(x)}{suffix}.hpp"')
                else:
                    stems.add(emit_types.stem_of(x))
    out = [f'"{PREFIX}{stem}{suffix}.hpp"' for stem in sorted(stems)] + sorted(imported)
    if needs_command:
        out.append(f'"{PREFIX}command_kind.hpp"' if not suffix else f'"{PREFIX}json.hpp"')
    return out


def emit_header(parts: Parts) -> str:
    schema = parts.schema
    w = Writer()
    w("#pragma once")
    w(BANNER)
    w("//")
    w("// Node patches: for each node, the changes of its fields in declared order (a plain field")
    w("// set; an optional field set to none or to a value; a map field's whole value, inserts and")
    w("// removals; a list field's inserts, removals, appends and whole value). An applier writes a")
    w("// patch into its node and returns the inverse patch, which restores the node exactly when")
    w("// it is applied right after.")
    include_block(w, ["<cstddef>", "<cstdint>", "<map>", "<memory>", "<optional>", "<string>", "<string_view>",
                       "<type_traits>", "<utility>", "<variant>", "<vector>", *_type_headers(parts),
                       '"ostrel/store_core/set_or_clear.hpp"'])
    w()
    w("namespace ostrel::store {")
    w()
    w("using ::ostrel::store_core::SetOrClear;")
    w()
    for node in parts.nodes:
        _emit_patch_struct(w, schema, node)
        w()
    if parts.patch_enum is not None:
        for d in parts.holders:
            if d is parts.patch_enum:
                _emit_patch_enum(w, parts)
            elif isinstance(d, Record):
                _emit_holder_record(w, parts, d)
            w()
    w("// True when the patch changes something: an entry set (to none as well) or an operation that")
    w("// is not empty.")
    for node in parts.nodes:
        p = patch_name(node)
        w(f"bool {var(node)}_patch_has_changes(const {p}& patch) noexcept;")
    for node in parts.nodes:
        p = patch_name(node)
        w(f"inline bool has_changes(const {p}& patch) noexcept {{ return {var(node)}_patch_has_changes(patch); }}")
    w()
    w("// Applies the patch to its node and returns the inverse patch (empty for an empty patch).")
    w("// The patch is left as it is; what enters the node is a copy.")
    for node in parts.nodes:
        p = patch_name(node)
        w(f"{p} apply_{var(node)}_patch({node.name}& node, const {p}& patch);")
    for node in parts.nodes:
        p = patch_name(node)
        w(f"inline {p} apply_patch({node.name}& node, const {p}& patch) {{ return apply_{var(node)}_patch(node, patch); }}")
    w()
    w("// One-line debug text, fields in declared order (`TakePatch { id: None, name: Some(None), ... }`).")
    for node in parts.nodes:
        w(f"void append_debug_text(std::string& out, const {patch_name(node)}& value);")
    for d in parts.holders:
        w(f"void append_debug_text(std::string& out, const {d.name}& value);")
    w()
    if parts.full:
        g = parts.generic
        assert g is not None and parts.root is not None and parts.patch_enum is not None
        R = parts.root.name
        w(f"// Applies a `{g.name}` to the node that its kind and scope name: a node that exists once is")
        w(f"// found by the kind alone, one in a keyed map by the ids of the scope (every id of its path).")
        w(f"// Gives the inverse with a copy of the scope, or nothing (and no change) when the node is")
        w(f"// missing or the scope does not lead to a node of the patch's kind.")
        w(f"std::optional<{g.name}> apply_{snake_case(g.name)}({R}& root, const {g.name}& patch);")
        w()
        w(f"// Appends a patch at the end of a command's list: the order of the list is the order of")
        w(f"// the builders' commits, and the order in which the patches are numbered and applied.")
        w(f"inline void push_{snake_case(g.name)}(std::vector<{g.name}>& patches, {g.name} patch) {{")
        w("  patches.push_back(std::move(patch));")
        w("}")
        w()
        w("// The node patch, scope record and patch kind of each node type.")
        w("template <class Node>")
        w("struct PatchTraits;")
        e = parts.patch_enum
        kind, _ = enum_helper_names(e)
        for node in parts.nodes:
            rec = schema.scope_record(node)
            if rec is None or e.variant(node.name) is None:
                continue
            w(f"template <>")
            w(f"struct PatchTraits<{node.name}> {{")
            w(f"  using Patch = {patch_name(node)};")
            w(f"  using ScopeRecord = {rec.name};")
            w(f"  static constexpr {e.name}::{kind} kind = {e.name}::{kind}::{node.name};")
            w(f"  static constexpr std::string_view name = {lit(node.name)};")
            w("};")
        w()
    return close_namespace(w)


# patches_apply.cpp --------------------------------------------------------------------------


def _emit_has_changes(w: Writer, node: Record) -> None:
    p = patch_name(node)
    es = entries(node)
    w(f"bool {var(node)}_patch_has_changes(const {p}& patch) noexcept {{")
    if not es:
        w("  (void)patch;")
        w("  return false;")
        w("}")
        return
    exprs = [is_set_expr(e, "patch") for e in es]
    w(f"  return {exprs[0]}" + (";" if len(exprs) == 1 else ""))
    for i, x in enumerate(exprs[1:]):
        w(f"      || {x}" + (";" if i + 2 == len(exprs) else ""))
    w("}")


def _emit_applier(w: Writer, node: Record) -> None:
    p = patch_name(node)
    w(f"{p} apply_{var(node)}_patch({node.name}& node, const {p}& patch) {{")
    w.indent()
    w(f"{p} inverse;")
    if not node.fields:
        _unused(w, "node", "patch")
    by_name = {e.name: member(e) for e in entries(node)}
    for f in node.fields:
        t = f.type
        n = f.name
        field = f"node.{cpp_member(n)}"
        if t.kind == "map":
            whole, ins, rem = by_name[n], by_name[n + "_minsert"], by_name[n + "_mremove"]
            w(f"patch_ops::map_entries({field}, patch.{whole}, patch.{ins}, patch.{rem},")
            w(f"                       inverse.{whole}, inverse.{ins}, inverse.{rem});")
        elif t.kind == "list":
            ins, rem, app, whole = (by_name[n + "_linsert"], by_name[n + "_lremove"], by_name[n + "_lappend"],
                                    by_name[n])
            w(f"patch_ops::list_entries({field}, patch.{ins}, patch.{rem}, patch.{app}, patch.{whole},")
            w(f"                        inverse.{ins}, inverse.{rem}, inverse.{whole}, {lit(p + '.' + n)});")
        elif t.kind == "optional":
            m = by_name[n]
            w(f"patch_ops::set_or_clear({field}, patch.{m}, inverse.{m});")
        else:
            m = by_name[n]
            w(f"patch_ops::set({field}, patch.{m}, inverse.{m});")
    w("return inverse;")
    w.dedent()
    w("}")


def _emit_apply_generic(w: Writer, parts: Parts) -> None:
    g = parts.generic
    e = parts.patch_enum
    assert g is not None and e is not None and parts.root is not None
    kind, _ = enum_helper_names(e)
    kf = cpp_member(parts.kind_field().name)
    sf = cpp_member(parts.scope_field().name)
    fn = f"apply_{snake_case(g.name)}"
    w(f"std::optional<{g.name}> {fn}({parts.root.name}& root, const {g.name}& patch) {{")
    w.indent()
    w(f"switch (patch.{kf}.kind()) {{")
    w.indent()
    for v in e.variants:
        node = parts.schema.by_name.get(v.name)
        assert isinstance(node, Record)
        w(f"case {e.name}::{kind}::{v.name}: {{")
        w.indent()
        lines, expr = _node_walk(parts, node, f"patch.{sf}", "return std::nullopt;")
        w.block(lines)
        w(f"{g.name} inverse;")
        w(f"inverse.{kf} = apply_{var(node)}_patch({expr}, *patch.{kf}.get_if<{patch_name(node)}>());")
        w(f"inverse.{sf} = patch.{sf};")
        w("return inverse;")
        w.dedent()
        w("}")
    w.dedent()
    w("}")
    w("return std::nullopt;")
    w.dedent()
    w("}")


def emit_apply_cpp(parts: Parts) -> str:
    w = Writer()
    lookup = ['"ostrel/store/gen/lookup.hpp"'] if parts.full else []
    open_source(w, HEADER, ["<optional>", "<string>", "<utility>"], [*lookup, '"ostrel/store_core/patch_ops.hpp"'])
    w()
    w("namespace patch_ops = ::ostrel::store_core::patch_ops;")
    e = parts.patch_enum
    if e is not None:
        w()
        for v in e.variants:
            assert v.payload is not None
            p = v.payload.name
            w(f"{e.name}::{e.name}({p} v) : value(std::in_place_type<{p}>, std::move(v)) {{}}")
        emit_types.special_member_defs(w, e.name, enum_helper_names(e)[1], _patch_enum_has_eq(parts))
    for node in parts.nodes:
        w()
        _emit_has_changes(w, node)
        w()
        _emit_applier(w, node)
    if parts.full:
        w()
        _emit_apply_generic(w, parts)
    w()
    return close_namespace(w)


# Builders ------------------------------------------------------------------------------------


def builder_name(node: Record) -> str:
    return patch_name(node) + "Builder"


def _builder_ops(node: Record) -> list[tuple[str, list[str], PatchEntry]]:
    """(function name, parameters after the builder, entry) of every operation but the commit."""
    x = var(node)
    out: list[tuple[str, list[str], PatchEntry]] = []
    for e in entries(node):
        t = e.field.type
        if e.op == "set":
            out.append((f"{x}_patch_set_{e.name}", [f"{type_cpp(t)} value"], e))
        elif e.op == "set_or_clear":
            out.append((f"{x}_patch_set_{e.name}", [f"std::optional<{type_cpp(t.inner)}> value"], e))
        elif e.op in ("map", "list"):
            out.append((f"{x}_patch_set_{e.name}", [f"{type_cpp(t)} value"], e))
        elif e.op == "minsert":
            out.append((f"{x}_patch_{e.name}", ["std::string id", f"{type_cpp(t.inner)} item"], e))
        elif e.op == "mremove":
            out.append((f"{x}_patch_{e.name}", ["const std::string& id"], e))
    return out


def emit_builders_hpp(parts: Parts) -> str:
    schema = parts.schema
    w = Writer()
    w("#pragma once")
    w(BANNER)
    w("//")
    w("// Patch builders: reducers write the changes of one node through the builder of its patch and")
    w("// commit it into the command's list of patches. A builder is created over the node as it is")
    w("// (read only) and its scope record, both borrowed for the builder's life; each operation")
    w("// records one change in the pending patch and returns the builder. Only a map removal looks")
    w("// at the node: an id that the node's map does not hold is not recorded. The commit appends")
    w("// the patch, with the node's scope, only when it changes something. Using a builder after its")
    w("// commit is a fault of the program: it stops with \"patch is None\".")
    w("//")
    w("// List fields change only as a whole: no builder writes list operations.")
    include_block(w, ["<map>", "<optional>", "<string>", "<vector>", '"ostrel/store/gen/patches.hpp"'])
    w()
    w("namespace ostrel::store {")
    w()
    if not parts.full:
        return close_namespace(w)
    g = parts.generic
    assert g is not None
    for node in parts.nodes:
        rec = schema.scope_record(node)
        if rec is None:
            continue
        b = builder_name(node)
        p = patch_name(node)
        x = var(node)
        w(f"class {b} {{")
        w(" public:")
        w(f"  {b}(const {node.name}& node, const {rec.name}& scope) : patch_(std::in_place), node_(&node), scope_(&scope) {{}}")
        w("  // Both are borrowed: a temporary would be gone before the commit.")
        w(f"  {b}(const {node.name}&&, const {rec.name}&) = delete;")
        w(f"  {b}(const {node.name}&, const {rec.name}&&) = delete;")
        w()
        w("  // The pending patch, for the fields that a reducer sets directly.")
        w(f"  {p}& patch();")
        w("  // Takes the pending patch out; the builder is committed from then on.")
        w(f"  {p} take();")
        w("  bool committed() const noexcept { return !patch_.has_value(); }")
        w(f"  const {node.name}& node() const noexcept {{ return *node_; }}")
        w(f"  const {rec.name}& scope() const noexcept {{ return *scope_; }}")
        w()
        w(" private:")
        w(f"  std::optional<{p}> patch_;")
        w(f"  const {node.name}* node_;")
        w(f"  const {rec.name}* scope_;")
        w("};")
        w()
        w(f"{b} {x}_patch_builder_new(const {node.name}& node, const {rec.name}& scope);")
        w(f"{b} {x}_patch_builder_new(const {node.name}&&, const {rec.name}&) = delete;")
        w(f"{b} {x}_patch_builder_new(const {node.name}&, const {rec.name}&&) = delete;")
        for fn, params, _ in _builder_ops(node):
            w(f"{b}& {fn}({b}& builder, {', '.join(params)});")
        w(f"void commit_{x}_patch({b}& builder, std::vector<{g.name}>& patches);")
        w()
    w("// The builder of each node type, and the commit of any builder, for generic code.")
    w("template <class Node>")
    w("struct BuilderOf;")
    for node in parts.nodes:
        if schema.scope_record(node) is None:
            continue
        w(f"template <> struct BuilderOf<{node.name}> {{ using type = {builder_name(node)}; }};")
    w()
    for node in parts.nodes:
        if schema.scope_record(node) is None:
            continue
        b = builder_name(node)
        w(f"inline void commit({b}& builder, std::vector<{g.name}>& patches) {{ commit_{var(node)}_patch(builder, patches); }}")
    w()
    return close_namespace(w)


def emit_build_cpp(parts: Parts) -> str:
    schema = parts.schema
    w = Writer()
    open_source(w, BUILDERS_HPP, ["<utility>"], ['"ostrel/log/fatal.hpp"'])
    w()
    if not parts.full:
        return close_namespace(w)
    g = parts.generic
    assert g is not None
    kf = cpp_member(parts.kind_field().name)
    sf = cpp_member(parts.scope_field().name)
    w("namespace {")
    w()
    w("// A builder used after its commit: a fault of the program.")
    w("[[noreturn]] void patch_is_none() { ::ostrel::fatal(\"patch is None\"); }")
    w()
    w("}  // namespace")
    for node in parts.nodes:
        rec = schema.scope_record(node)
        if rec is None:
            continue
        b = builder_name(node)
        p = patch_name(node)
        x = var(node)
        w()
        w(f"{p}& {b}::patch() {{")
        w("  if (!patch_) patch_is_none();")
        w("  return *patch_;")
        w("}")
        w()
        w(f"{p} {b}::take() {{")
        w("  if (!patch_) patch_is_none();")
        w(f"  {p} out = std::move(*patch_);")
        w("  patch_.reset();")
        w("  return out;")
        w("}")
        w()
        w(f"{b} {x}_patch_builder_new(const {node.name}& node, const {rec.name}& scope) {{ return {b}(node, scope); }}")
        for fn, params, e in _builder_ops(node):
            w()
            w(f"{b}& {fn}({b}& builder, {', '.join(params)}) {{")
            w.indent()
            m = member(e)
            if e.op in ("set", "map", "list"):
                w(f"builder.patch().{m} = std::move(value);")
            elif e.op == "set_or_clear":
                w(f"builder.patch().{m} = SetOrClear<{type_cpp(e.field.type.inner)}>(std::move(value));")
            elif e.op == "minsert":
                w(f"builder.patch().{m}.insert_or_assign(std::move(id), std::move(item));")
            elif e.op == "mremove":
                w(f"auto& pending = builder.patch();")
                w(f"if (builder.node().{cpp_member(e.field.name)}.contains(id)) pending.{m}.push_back(id);")
            w("return builder;")
            w.dedent()
            w("}")
        w()
        w(f"void commit_{x}_patch({b}& builder, std::vector<{g.name}>& patches) {{")
        w(f"  {p} patch = builder.take();")
        w(f"  if (!{x}_patch_has_changes(patch)) return;")
        w(f"  {g.name} generic;")
        w(f"  generic.{kf} = std::move(patch);")
        w(f"  generic.{sf} = builder.scope();")
        w(f"  push_{snake_case(g.name)}(patches, std::move(generic));")
        w("}")
    w()
    return close_namespace(w)


# patches_debug.cpp --------------------------------------------------------------------------


def emit_debug_cpp(parts: Parts) -> str:
    w = Writer()
    open_source(w, HEADER, ["<string>", "<string_view>", "<variant>"], ['"ostrel/store/gen/debug_text.hpp"'])
    w()
    w("using namespace std::string_view_literals;")
    for node in parts.nodes:
        w()
        w(f"void append_debug_text(std::string& out, const {patch_name(node)}& value) {{")
        w.indent()
        es = entries(node)
        if not es:
            w("(void)value;")
        w.block(struct_text(patch_name(node), [(e.name, f"value.{member(e)}") for e in es]))
        w.dedent()
        w("}")
    for d in parts.holders:
        w()
        if isinstance(d, Enum):
            kind, _ = enum_helper_names(d)
            w(f"std::string_view variant_name({d.name}::{kind} kind) noexcept {{")
            w("  switch (kind) {")
            for v in d.variants:
                w(f"    case {d.name}::{kind}::{v.name}:")
                w(f"      return {lit(v.name)}sv;")
            w("  }")
            w("  return {};")
            w("}")
            w()
            w(f"void append_debug_text(std::string& out, const {d.name}& value) {{")
            w.indent()
            w("switch (value.kind()) {")
            w.indent()
            for v in d.variants:
                w(f"case {d.name}::{kind}::{v.name}: {{")
                w.indent()
                w(f"const auto& v = std::get<{v.index}>(value.value);")
                w.block(enum_case_text(d, v, "v"))
                w("return;")
                w.dedent()
                w("}")
            w.dedent()
            w("}")
            w('out += "<valueless>";')
            w.dedent()
            w("}")
        elif isinstance(d, Record):
            w(f"void append_debug_text(std::string& out, const {d.name}& value) {{")
            w.indent()
            if not d.fields:
                w("(void)value;")
            w.block(struct_text(d.name, [(f.name, f"value.{cpp_member(f.name)}") for f in d.fields]))
            w.dedent()
            w("}")
    w()
    return close_namespace(w)


# JSON -------------------------------------------------------------------------------------


def emit_json_hpp(parts: Parts) -> str:
    schema = parts.schema
    w = Writer()
    w("#pragma once")
    w(BANNER)
    w("//")
    w("// JSON codecs of the node patches and of the types that carry them. A node patch is read")
    w("// with every key optional, from an object or from an array that may end early; a null")
    w("// leaves a plain field, a whole map or a whole list unchanged and clears an optional field,")
    w("// while an operation refuses it. It is written with only the entries that change something:")
    w("// an optional field set to none as null, a whole map or list even when empty, an operation")
    w("// only when it is not empty. The patch enum is tagged on its tag key, which comes first.")
    include_block(w, ['"ostrel/json/read.hpp"', *_type_headers(parts, "_json"), '"ostrel/store/gen/patches.hpp"'])
    w()
    w("namespace ostrel::json {")
    w()
    for node in parts.nodes:
        t = f"::ostrel::store::{patch_name(node)}"
        w("template <>")
        w(f"struct Codec<{t}> {{")
        w("  template <class D>")
        w(f"  static Status read(D& de, {t}& out);")
        w(f"  static void write(TextWriter& w, const {t}& v);")
        w(f"  static Value to_tree(const {t}& v);")
        w(f"  static void write_fields(TextWriter& w, const {t}& v);")
        w(f"  static void insert_fields(Object& o, const {t}& v);")
        w("};")
        w()
    for d in parts.holders:
        if not schema.has_json(d.name):
            continue
        t = f"::ostrel::store::{d.name}"
        w("template <>")
        w(f"struct Codec<{t}> {{")
        w("  template <class D>")
        w(f"  static Status read(D& de, {t}& out);")
        w(f"  static void write(TextWriter& w, const {t}& v);")
        w(f"  static Value to_tree(const {t}& v);")
        if isinstance(d, Record):
            w(f"  static void write_fields(TextWriter& w, const {t}& v);")
            w(f"  static void insert_fields(Object& o, const {t}& v);")
        w("};")
        w()
    w("}  // namespace ostrel::json")
    w()
    w(f"namespace {NAMESPACE} {{")
    w()
    w("// The descriptors of the node patches, the patch enum and the records that carry them, by")
    w("// their expectation texts: the keys or variant names in declared order, with their matchers.")
    w("std::span<const ::ostrel::json::NameList> json_patch_name_lists() noexcept;")
    w()
    return close_namespace(w)


JSON_HELPERS = """\
namespace {

// An optional field's new state: null sets it to none, any other value to that value.
template <class D, class T, class F>
Status read_set_or_clear(D& de, store::SetOrClear<T>& out, F&& read_inner) {
  auto null = de.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out = std::nullopt;
    return {};
  }
  T value{};
  OSTREL_JSON_TRY(read_inner(de, value));
  out = store::SetOrClear<T>(std::optional<T>(std::move(value)));
  return {};
}

}  // namespace
"""


def _read_entry(e: PatchEntry, target: str) -> str:
    t = entry_type_ref(e)
    if e.op in ("set", "map", "list"):
        return (f"read_optional(d, {target}, [](auto& dd, {type_cpp(t)}& v) {{ return "
                f"{read_call(t, 'dd', 'v')}; }})")
    if e.op == "set_or_clear":
        return (f"read_set_or_clear(d, {target}, [](auto& dd, {type_cpp(t)}& v) {{ return "
                f"{read_call(t, 'dd', 'v')}; }})")
    return read_call(t, "d", target)


def _write_entry(w: Writer, e: PatchEntry, v: str) -> None:
    m = f"{v}.{member(e)}"
    key = lit(entry_key(e))
    if e.op in ("set", "map", "list"):
        w(f"if ({m}) {{")
        w(f"  w.key({key});")
        w(f"  json::write(w, *{m});")
        w("}")
    elif e.op == "set_or_clear":
        w(f"if ({m}.is_set()) {{")
        w(f"  w.key({key});")
        w(f"  if ({m}.has_value()) json::write(w, {m}.value()); else w.null();")
        w("}")
    else:
        w(f"if (!{m}.empty()) {{")
        w(f"  w.key({key});")
        w(f"  json::write(w, {m});")
        w("}")


def _insert_entry(w: Writer, e: PatchEntry, v: str) -> None:
    m = f"{v}.{member(e)}"
    key = lit(entry_key(e))
    if e.op in ("set", "map", "list"):
        w(f"if ({m}) o.insert({key}, json::to_tree(*{m}));")
    elif e.op == "set_or_clear":
        w(f"if ({m}.is_set()) o.insert({key}, {m}.has_value() ? json::to_tree({m}.value()) : Value());")
    else:
        w(f"if (!{m}.empty()) o.insert({key}, json::to_tree({m}));")


def _emit_patch_codec(w: Writer, schema: Schema, node: Record) -> None:
    p = patch_name(node)
    t = f"store::{p}"
    ns = snake_case(p) + "_desc"
    es = entries(node)
    section(w, p)
    open_anon(w, ns)
    if es:
        w("constexpr FieldDesc fields[] = {")
        for e in es:
            w(f"    {{{lit(entry_key(e))}, FieldRule::Defaulted}},")
        w("};")
        emit_matcher(w, "match", [entry_key(e) for e in es])
        n = len(es)
        w(f"constexpr RecordDesc record{{{lit('struct ' + p)}, {lit(f'struct {p} with {n} element' + ('' if n == 1 else 's'))},")
        w("                          fields, match};")
    else:
        w(f"constexpr RecordDesc record{{{lit('struct ' + p)}, {lit(f'struct {p} with 0 elements')}, {{}}}};")
    register_names(w, "struct " + p, "record", "record")
    close_anon(w, ns)
    w("template <class D>")
    w(f"Status Codec<{t}>::read(D& de, {t}& out) {{")
    w.indent()
    w("out = {};")
    if not es:
        w(f"return read_record(de, {ns}::record, [](size_t, auto&) -> Status {{ return {{}}; }});")
    else:
        w(f"return read_record(de, {ns}::record, [&](size_t i, auto& d) -> Status {{")
        w("  switch (i) {")
        for i, e in enumerate(es):
            label = "default" if i + 1 == len(es) else f"case {i}"
            w(f"    {label}:")
            w(f"      return {_read_entry(e, 'out.' + member(e))};")
        w("  }")
        w("});")
    w.dedent()
    w("}")
    w(f"OSTREL_STORE_JSON_READERS({t});")
    w()
    w(f"void Codec<{t}>::write(TextWriter& w, const {t}& v) {{")
    w("  w.begin_object();")
    w("  write_fields(w, v);")
    w("  w.end_object();")
    w("}")
    w()
    w(f"void Codec<{t}>::write_fields(TextWriter&{' w' if es else ''}, const {t}&{' v' if es else ''}) {{")
    w.indent()
    for e in es:
        _write_entry(w, e, "v")
    w.dedent()
    w("}")
    w()
    w(f"Value Codec<{t}>::to_tree(const {t}& v) {{")
    w("  Object o;")
    w("  insert_fields(o, v);")
    w("  return o;")
    w("}")
    w()
    w(f"void Codec<{t}>::insert_fields(Object&{' o' if es else ''}, const {t}&{' v' if es else ''}) {{")
    w.indent()
    for e in sorted(es, key=lambda e: entry_key(e).encode("utf-8")):
        _insert_entry(w, e, "v")
    w.dedent()
    w("}")
    w()


def _emit_patch_enum_codec(w: Writer, parts: Parts) -> None:
    e = parts.patch_enum
    assert e is not None and e.tag is not None
    t = f"store::{e.name}"
    ns = snake_case(e.name) + "_desc"
    section(w, e.name)
    open_anon(w, ns)
    w("constexpr std::string_view names[] = {")
    for v in e.variants:
        w(f"    {lit(v.json_name)},")
    w("};")
    emit_matcher(w, "match", [v.json_name for v in e.variants])
    w(f"constexpr VariantsDesc variants{{{lit(parts.schema.expect_enum(e))}, names, {{}}, match}};")
    register_names(w, parts.schema.expect_enum(e), "variants", "variants")
    w()
    w("// The node patch that the tag chose, read from the rest of the object or array.")
    w(f"Status read_variant(size_t index, Content& rest, {t}& out) {{")
    w("  ContentDe de(rest);")
    w("  switch (index) {")
    for v in e.variants:
        w(f"    case {v.index}:")
        w(f"      return json::read(de, out.value.emplace<{v.index}>());")
    w("  }")
    w("  return {};")
    w("}")
    close_anon(w, ns)
    w("template <class D>")
    w(f"Status Codec<{t}>::read(D& de, {t}& out) {{")
    w(f"  auto tagged = read_tagged(de, {lit(e.tag)}, {ns}::variants);")
    w("  if (!tagged) return std::unexpected(std::move(tagged.error()));")
    w(f"  return {ns}::read_variant(tagged->index, tagged->rest, out);")
    w("}")
    w(f"OSTREL_STORE_JSON_READERS({t});")
    w()
    w(f"void Codec<{t}>::write(TextWriter& w, const {t}& v) {{")
    w("  w.begin_object();")
    w(f"  w.key({lit(e.tag)});")
    w("  switch (v.value.index()) {")
    for v in e.variants:
        assert v.payload is not None
        w(f"    case {v.index}:")
        w(f"      w.string({lit(v.json_name)});")
        w(f"      Codec<store::{v.payload.name}>::write_fields(w, *std::get_if<{v.index}>(&v.value));")
        w("      break;")
    w("    default:  // a variant left without a value by an exception")
    w("      w.null();")
    w("      break;")
    w("  }")
    w("  w.end_object();")
    w("}")
    w()
    w(f"Value Codec<{t}>::to_tree(const {t}& v) {{")
    w("  Object o;")
    w("  switch (v.value.index()) {")
    for v in e.variants:
        assert v.payload is not None
        w(f"    case {v.index}:")
        w(f"      o.insert({lit(e.tag)}, Value({lit(v.json_name)}));")
        w(f"      Codec<store::{v.payload.name}>::insert_fields(o, *std::get_if<{v.index}>(&v.value));")
        w("      break;")
    w("    default:")
    w("      break;")
    w("  }")
    w("  return o;")
    w("}")
    w()


def emit_json_cpp(parts: Parts) -> str:
    schema = parts.schema
    w = Writer()
    w(BANNER)
    w('#include "ostrel/store/gen/json_patches.hpp"')
    w()
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("#include <cstring>")
    w("#include <string_view>")
    w("#include <utility>")
    w()
    w("namespace ostrel::json {")
    w()
    w("using namespace std::string_view_literals;")
    w()
    if parts.nodes:
        w.lines.extend(JSON_HELPERS.rstrip("\n").split("\n"))
        w()
    for node in parts.nodes:
        _emit_patch_codec(w, schema, node)
    for d in parts.holders:
        if not schema.has_json(d.name):
            continue
        if d is parts.patch_enum:
            _emit_patch_enum_codec(w, parts)
        elif isinstance(d, Record):
            emit_record_codec(w, schema, d, snake_case(d.name) + "_desc")
    emit_name_lists(w, "json_patch_name_lists")
    return close_namespace(w)


# patch_samples.hpp ----------------------------------------------------------------------------

SAMPLES_HEAD = """\
#pragma once
{banner}
//
// Random node patches for property tests, on top of the samples of json_samples.hpp (the tests
// provide `fill` for the externs of the schema). `random_patch(rng, s, node)` sets each entry or
// not at random, against the node as it is: set fields (sometimes to the value the node holds),
// optional fields set to none or to a value, whole maps and lists, map inserts over held and new
// ids, removals of held, absent and repeated ids, and list inserts, removals and appends with
// indexes inside and outside the list. `random_builder_operations(rng, s, builder)` writes a
// patch as reducers do, through a builder's operations in random order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/store/gen/json_samples.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/gen/patches.hpp"

namespace ostrel::store::samples {{

template <class Rng>
bool chance(Rng& rng, unsigned percent) {{
  return std::uniform_int_distribution<unsigned>(0, 99)(rng) < percent;
}}

template <class Rng>
std::size_t below(Rng& rng, std::size_t n) {{
  return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}}

template <class T>
T sample(Sampler& s) {{
  T value{{}};
  fill(s, value);
  return value;
}}

// An id that the map holds, or a new one.
template <class Rng, class T>
std::string some_id(Rng& rng, Sampler& s, const std::map<std::string, T>& map) {{
  if (!map.empty() && chance(rng, 70)) {{
    auto it = map.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(below(rng, map.size())));
    return it->first;
  }}
  return "id-" + std::to_string(s.next());
}}

template <class Rng, class T>
void random_map_operations(Rng& rng, Sampler& s, const std::map<std::string, T>& field,
                           std::map<std::string, T>& inserts, std::vector<std::string>& removes) {{
  const std::size_t n_inserts = below(rng, 3);
  for (std::size_t i = 0; i < n_inserts; ++i) inserts.insert_or_assign(some_id(rng, s, field), sample<T>(s));
  const std::size_t n_removes = below(rng, 4);
  for (std::size_t i = 0; i < n_removes; ++i) {{
    // Also ids that this patch inserts, and the same id twice.
    if (!inserts.empty() && chance(rng, 30)) {{
      removes.push_back(some_id(rng, s, inserts));
    }} else if (!removes.empty() && chance(rng, 20)) {{
      removes.push_back(removes[below(rng, removes.size())]);
    }} else {{
      removes.push_back(some_id(rng, s, field));
    }}
  }}
}}

template <class Rng, class T>
void random_list_operations(Rng& rng, Sampler& s, const std::vector<T>& field,
                            std::vector<std::pair<std::uint32_t, T>>& inserts, std::vector<std::uint32_t>& removes,
                            std::vector<T>& appends) {{
  std::size_t length = field.size();
  // Indexes run one past the end of the list at their turn, so some are out of range.
  if (chance(rng, 50)) {{
    const std::size_t n = below(rng, 4);
    for (std::size_t i = 0; i < n; ++i) {{
      inserts.emplace_back(static_cast<std::uint32_t>(below(rng, length + 2)), sample<T>(s));
      ++length;
    }}
  }}
  if (chance(rng, 50)) {{
    const std::size_t n = below(rng, 4);
    for (std::size_t i = 0; i < n; ++i) removes.push_back(static_cast<std::uint32_t>(below(rng, length + 1)));
  }}
  if (chance(rng, 50)) {{
    const std::size_t n = below(rng, 3);
    for (std::size_t i = 0; i < n; ++i) appends.push_back(sample<T>(s));
  }}
}}
"""


def _sample_entry(w: Writer, node: Record, f: Field, by_name: dict[str, str]) -> None:
    t = f.type
    n = f.name
    field = f"node.{cpp_member(n)}"
    if t.kind == "map":
        whole, ins, rem = by_name[n], by_name[n + "_minsert"], by_name[n + "_mremove"]
        w(f"if (chance(rng, 15)) p.{whole} = sample<{type_cpp(t)}>(s);")
        w(f"if (chance(rng, 60)) random_map_operations(rng, s, {field}, p.{ins}, p.{rem});")
    elif t.kind == "list":
        ins, rem, app, whole = by_name[n + "_linsert"], by_name[n + "_lremove"], by_name[n + "_lappend"], by_name[n]
        w(f"if (chance(rng, 60)) random_list_operations(rng, s, {field}, p.{ins}, p.{rem}, p.{app});")
        w(f"if (chance(rng, 15)) p.{whole} = sample<{type_cpp(t)}>(s);")
    elif t.kind == "optional":
        m = by_name[n]
        inner = type_cpp(t.inner)
        w("switch (below(rng, 5)) {")
        w(f"  case 1: p.{m} = std::nullopt; break;")
        w(f"  case 2: p.{m} = SetOrClear<{inner}>({field}); break;")
        w(f"  case 3: p.{m} = SetOrClear<{inner}>(std::optional<{inner}>(sample<{inner}>(s))); break;")
        w("  default: break;")
        w("}")
    else:
        m = by_name[n]
        w("switch (below(rng, 4)) {")
        w(f"  case 1: p.{m} = {field}; break;")
        w(f"  case 2: p.{m} = sample<{type_cpp(t)}>(s); break;")
        w("  default: break;")
        w("}")


def emit_samples_hpp(parts: Parts) -> str:
    schema = parts.schema
    w = Writer()
    w.lines.extend(SAMPLES_HEAD.format(banner=BANNER).rstrip("\n").split("\n"))
    sampled = [n for n in parts.nodes if parts.full and schema.has_json(n.name) and schema.scope_record(n)]
    for node in sampled:
        p = patch_name(node)
        b = builder_name(node)
        by_name = {e.name: member(e) for e in entries(node)}
        w()
        w(f"template <class Rng>")
        w(f"{p} random_patch(Rng& rng, Sampler& s, const {node.name}& node) {{")
        w.indent()
        w(f"{p} p;")
        if not node.fields:
            _unused(w, "rng", "s", "node")
        for f in node.fields:
            _sample_entry(w, node, f, by_name)
        w("return p;")
        w.dedent()
        w("}")
        w()
        ops = _builder_ops(node)
        w("template <class Rng>")
        w(f"void random_builder_operations(Rng& rng, Sampler& s, {b}& builder) {{")
        w.indent()
        if not ops:
            _unused(w, "rng", "s", "builder")
        else:
            w(f"const {node.name}& node = builder.node();")
            w("(void)node;")
            w("const std::size_t count = below(rng, 6);")
            w("for (std::size_t i = 0; i < count; ++i) {")
            w.indent()
            w(f"switch (below(rng, {len(ops)})) {{")
            w.indent()
            for i, (fn, _, e) in enumerate(ops):
                t = e.field.type
                w(f"case {i}:")
                if e.op == "set":
                    w(f"  {fn}(builder, chance(rng, 20) ? node.{cpp_member(e.field.name)} : sample<{type_cpp(t)}>(s));")
                elif e.op == "set_or_clear":
                    inner = type_cpp(t.inner)
                    w(f"  {fn}(builder, chance(rng, 40) ? std::optional<{inner}>() : std::optional<{inner}>(sample<{inner}>(s)));")
                elif e.op in ("map", "list"):
                    w(f"  {fn}(builder, sample<{type_cpp(t)}>(s));")
                elif e.op == "minsert":
                    w(f"  {fn}(builder, some_id(rng, s, node.{cpp_member(e.field.name)}), sample<{type_cpp(t.inner)}>(s));")
                elif e.op == "mremove":
                    w(f"  {fn}(builder, some_id(rng, s, node.{cpp_member(e.field.name)}));")
                w("  break;")
            w.dedent()
            w("}")
            w.dedent()
            w("}")
        w.dedent()
        w("}")
    w()
    w("// f(std::type_identity<Node>{}) for every node with a patch, in the order of the patch kinds.")
    w("template <class F>")
    w("void for_each_node_type(F&& f) {")
    for node in sampled:
        w(f"  f(std::type_identity<{node.name}>{{}});")
    if not sampled:
        w("  (void)f;")
    w("}")
    w()
    return close_namespace(w, "ostrel::store::samples")


# All outputs ---------------------------------------------------------------------------------


def emit(schema: Schema) -> dict[str, str]:
    """All output files, by path under the output directory."""
    parts = Parts(schema)
    out = {
        HEADER: emit_header(parts),
        BUILDERS_HPP: emit_builders_hpp(parts),
        APPLY_CPP: emit_apply_cpp(parts),
        BUILD_CPP: emit_build_cpp(parts),
        DEBUG_CPP: emit_debug_cpp(parts),
        JSON_HPP: emit_json_hpp(parts),
        JSON_CPP: emit_json_cpp(parts),
        SAMPLES_HPP: emit_samples_hpp(parts),
    }
    assert sorted(out) == sorted(OUTPUT_FILES)
    return out
