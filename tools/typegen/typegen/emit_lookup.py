"""Emitter of the node lookups of the store's state tree.

Writes, under `ostrel/store/gen/` of the output directory, `lookup.hpp` and `lookup.cpp`,
everything derived from the node declarations (`node Take in Scene.takes`) and the scope
records:

- `find_node(root, scope)`: for every node, the node that a scope record names, read-only
  (`const Take* find_node(const Root&, const TakeScope&)`) and mutable (`Take*` from a
  `Root&`); null when an id of the path is not a key of its map. A record without fields
  names a node that exists once and always finds it.
- `node_exists(root, scope)` and `visit_node(root, scope, f)` for a whole `Scope`: the second
  calls `f` with the node, as its own type, and tells whether it found one.
- `<node>_id_of_scope(scope)` for every node held in an id-keyed map: the id of that node that
  a scope carries (`project_id_of_scope`, `scene_id_of_scope`), null for the scopes that carry
  none.
- path lookups from the root and from every keyed node to each keyed node below it, with the
  ids of the path as arguments in path order: `root_get_take(root, project_id, scene_id,
  take_id)`, `project_get_clip(project, scene_id, take_id, clip_id)`, read-only and mutable.

Every lookup walks the maps level by level in path order and stops at the first missing id:
later ids are not looked at. Nothing is copied or allocated; a result stays valid while the
tree is not changed.
"""

from __future__ import annotations

from typing import Optional

from .emit_common import BANNER, Writer, close_namespace, open_source
from .emit_types import enum_helper_names, newtype_held_directly
from .model import Field, Record, Schema
from .naming import cpp_member, snake_case

PREFIX = "ostrel/store/gen/"
HEADER = PREFIX + "lookup.hpp"
SOURCE = PREFIX + "lookup.cpp"
OUTPUT_FILES = [HEADER, SOURCE]


def _keyed_nodes(schema: Schema) -> list[Record]:
    """The nodes held in id-keyed maps, in the order of the scope enum (declaration order for
    nodes without a scope variant, after the others)."""
    e = schema.scope_enum
    order = {v.name: v.index for v in e.variants} if e is not None else {}
    return sorted(schema.keyed_nodes(), key=lambda n: order.get(n.name, len(order)))


def _var(node: Record) -> str:
    return snake_case(node.name)


def _steps_below(schema: Schema, start: Record, node: Record) -> Optional[list[tuple[Record, Field]]]:
    """The (parent, field) steps from `start` down to `node`, or None when `node` is not
    below `start`."""
    if node is start:
        return []
    path = schema.node_path(node)
    for i, (parent, _) in enumerate(path):
        if parent is start:
            return path[i:]
    return None


def _walk(schema: Schema, start: Record, start_ref: str, node: Record, id_of, const: bool) -> list[str]:
    """Statements that walk from `start` (a reference named `start_ref`) to `node` and return
    a pointer to it; `id_of(keyed_node)` is the C++ expression of that node's id."""
    steps = _steps_below(schema, start, node)
    assert steps is not None
    q = "const " if const else ""
    lines: list[str] = []
    access = f"{start_ref}."
    for i, (parent, f) in enumerate(steps):
        member = access + cpp_member(f.name)
        last = i + 1 == len(steps)
        if f.type.kind == "map":
            child = schema.by_name[f.type.inner.name]
            assert isinstance(child, Record)
            if last:
                lines.append(f"return find_entry({member}, {id_of(child)});")
                return lines
            var = _var(child)
            lines.append(f"{q}{child.name}* {var} = find_entry({member}, {id_of(child)});")
            lines.append(f"if ({var} == nullptr) return nullptr;")
            access = f"{var}->"
        else:
            if last:
                lines.append(f"return &{member};")
                return lines
            access = member + "."
    if not lines:
        lines.append(f"return &{start_ref};")
    return lines


def _signature(w: Writer, head: str, params: list[str], tail: str) -> None:
    """`head(params)tail` on one line when it fits in 100 columns, else the parameters on
    continuation lines indented by four, as many on a line as fit."""
    one = f"{head}({', '.join(params)}){tail}"
    if len("  " * w.depth + one) <= 100:
        w(one)
        return
    w(f"{head}(")
    line = ""
    for i, p in enumerate(params):
        chunk = p + (", " if i + 1 < len(params) else f"){tail}")
        if line and len("  " * w.depth + "    " + line + chunk.rstrip()) > 100:
            w("    " + line.rstrip())
            line = ""
        line += chunk
    w("    " + line)


def _id_param(n: Record) -> str:
    return f"const std::string& {Schema.scope_id_name(n)}"


def _path_lookups(schema: Schema) -> list[tuple[Record, Record, list[Record]]]:
    """(start, node, keyed nodes whose ids are arguments) of every path lookup."""
    out = []
    keyed = _keyed_nodes(schema)
    for start in [schema.root_node] + keyed:
        if start is None:
            continue
        for node in keyed:
            if node is start or _steps_below(schema, start, node) is None:
                continue
            ids = [k for k in schema.keyed_path(node) if _steps_below(schema, start, k) is not None and k is not start]
            out.append((start, node, ids))
    return out


def _path_lookup_name(start: Record, node: Record) -> str:
    return f"{_var(start)}_get_{_var(node)}"


def _scoped_nodes(schema: Schema) -> list[tuple[Record, Record]]:
    """(node, scope record) for every node with a scope variant, in the scope enum's order."""
    e = schema.scope_enum
    if e is None:
        return []
    out = []
    for v in e.variants:
        node = schema.by_name.get(v.name)
        if not isinstance(node, Record) or not node.is_node:
            continue
        rec = schema.scope_record(node)
        if rec is not None:
            out.append((node, rec))
    return out


def _scope_param(rec: Record) -> str:
    return f"const {rec.name}& scope" if rec.fields else f"const {rec.name}&"


def emit_header(schema: Schema) -> str:
    w = Writer()
    root = schema.root_node
    e = schema.scope_enum
    w("#pragma once")
    w(BANNER)
    w("//")
    w("// Lookups of the nodes of the state tree by the ids of the path to them. A missing id at")
    w("// any level gives null; a result stays valid while the tree is not changed.")
    w("#include <concepts>")
    w("#include <string>")
    w("#include <type_traits>")
    w("#include <utility>")
    w("#include <variant>")
    w()
    w('#include "ostrel/store/gen/types.hpp"')
    w()
    w("namespace ostrel::store {")
    w()
    if root is None:
        return close_namespace(w)
    R = root.name
    scoped = _scoped_nodes(schema)
    if scoped:
        w("// The node that a scope record names, or null when an id of its path is not in its map.")
        for node, rec in scoped:
            w(f"const {node.name}* find_node(const {R}& root, {_scope_param(rec)});")
            w(f"{node.name}* find_node({R}& root, {_scope_param(rec)});")
        w()
    keyed = _keyed_nodes(schema)
    if e is not None:
        w(f"// Whether the node that the scope names exists.")
        w(f"bool node_exists(const {R}& root, const {e.name}& scope);")
        w()
        if keyed:
            w("// The id of the node of that kind on the path of the scope; null for the scopes without one.")
            for k in keyed:
                w(f"const std::string* {Schema.scope_id_name(k)}_of_scope(const {e.name}& scope) noexcept;")
            w()
    lookups = _path_lookups(schema)
    if lookups:
        w("// The node at the end of the path of ids from a start node, or null when an id is not in")
        w("// its map. Later ids are not looked at once one is missing.")
        for start, node, ids in lookups:
            ids_params = [_id_param(k) for k in ids]
            name = _path_lookup_name(start, node)
            _signature(w, f"const {node.name}* {name}", [f"const {start.name}& {_var(start)}"] + ids_params, ";")
            _signature(w, f"{node.name}* {name}", [f"{start.name}& {_var(start)}"] + ids_params, ";")
        w()
    if e is not None and scoped:
        kind, _ = enum_helper_names(e)
        w("// Calls `f` with the node that the scope names, as a reference of the node's own type")
        w("// (const when the root is), and returns true; returns false, without calling `f`, when the")
        w("// node does not exist.")
        w("template <class Tree, class F>")
        w(f"  requires std::same_as<std::remove_const_t<Tree>, {R}>")
        w(f"bool visit_node(Tree& root, const {e.name}& scope, F&& f) {{")
        w.indent()
        w("const auto visit = [&](auto* node) {")
        w("  if (node == nullptr) return false;")
        w("  std::forward<F>(f)(*node);")
        w("  return true;")
        w("};")
        w("switch (scope.kind()) {")
        w.indent()
        by_name = {n.name: (n, r) for n, r in scoped}
        for v in e.variants:
            if v.name in by_name:
                w(f"case {e.name}::{kind}::{v.name}:")
                w(f"  return visit(find_node(root, std::get<{v.index}>(scope.value)));")
        w.dedent()
        w("}")
        w("return false;")
        w.dedent()
        w("}")
        w()
    return close_namespace(w)


def emit_source(schema: Schema) -> str:
    w = Writer()
    root = schema.root_node
    e = schema.scope_enum
    open_source(w, HEADER, ["<map>", "<string>", "<utility>"])
    w()
    if root is None:
        return close_namespace(w)
    R = root.name
    w("namespace {")
    w()
    w("// The entry of `id` in an id-keyed map, or null; an empty map is not searched.")
    w("template <class T>")
    w("const T* find_entry(const std::map<std::string, T>& items, const std::string& id) {")
    w("  if (items.empty()) return nullptr;")
    w("  const auto it = items.find(id);")
    w("  return it == items.end() ? nullptr : &it->second;")
    w("}")
    w()
    w("}  // namespace")
    for node, rec in _scoped_nodes(schema):
        w()
        w(f"const {node.name}* find_node(const {R}& root, {_scope_param(rec)}) {{")
        w.indent()
        w.block(_walk(schema, root, "root", node, lambda k: f"scope.{cpp_member(Schema.scope_id_name(k))}", True))
        w.dedent()
        w("}")
        w()
        w(f"{node.name}* find_node({R}& root, {_scope_param(rec)}) {{")
        arg = "scope" if rec.fields else f"{rec.name}{{}}"
        w(f"  return const_cast<{node.name}*>(find_node(std::as_const(root), {arg}));")
        w("}")
    if e is not None:
        w()
        w(f"bool node_exists(const {R}& root, const {e.name}& scope) {{")
        w("  return visit_node(root, scope, [](const auto&) {});")
        w("}")
        kind, _ = enum_helper_names(e)
        for k in _keyed_nodes(schema):
            idn = Schema.scope_id_name(k)
            carriers = []
            for v in e.variants:
                node = schema.by_name.get(v.name)
                if not isinstance(node, Record):
                    continue
                rec = schema.scope_record(node)
                if rec is not None and rec.field(idn) is not None and newtype_held_directly(e, v):
                    carriers.append(v)
            w()
            w(f"const std::string* {idn}_of_scope(const {e.name}& scope) noexcept {{")
            w.indent()
            if carriers:
                w("switch (scope.kind()) {")
                w.indent()
                for v in carriers:
                    w(f"case {e.name}::{kind}::{v.name}:")
                    w(f"  return &std::get<{v.index}>(scope.value).{cpp_member(idn)};")
                w("default:")
                w("  return nullptr;")
                w.dedent()
                w("}")
            else:
                w("(void)scope;")
                w("return nullptr;")
            w.dedent()
            w("}")
    for start, node, ids in _path_lookups(schema):
        name = _path_lookup_name(start, node)
        sv = _var(start)
        ids_params = [_id_param(k) for k in ids]
        w()
        _signature(w, f"const {node.name}* {name}", [f"const {start.name}& {sv}"] + ids_params, " {")
        w.indent()
        w.block(_walk(schema, start, sv, node, lambda k: Schema.scope_id_name(k), True))
        w.dedent()
        w("}")
        w()
        _signature(w, f"{node.name}* {name}", [f"{start.name}& {sv}"] + ids_params, " {")
        args = ", ".join([f"std::as_const({sv})"] + [Schema.scope_id_name(k) for k in ids])
        call = f"  return const_cast<{node.name}*>({name}({args}));"
        if len(call) <= 100:
            w(call)
        else:
            w(f"  return const_cast<{node.name}*>(")
            w(f"      {name}({args}));")
        w("}")
    w()
    return close_namespace(w)


def emit(schema: Schema) -> dict[str, str]:
    """All output files, by path under the output directory."""
    return {HEADER: emit_header(schema), SOURCE: emit_source(schema)}
