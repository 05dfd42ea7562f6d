"""Emitter of the dispatchers that hand a command down the state tree to the slice reducers.

Writes, under `ostrel/store/gen/` of the output directory:

- `dispatch.hpp`: `Dispatchers<R>`, with `<n>_dispatch_command` for the nodes that dispatch
  (the root, the application, a project, a scene, a scene timeline, a take) over a set of
  reducers `R`, and `StoreReducers`, the store's own reducers. A dispatcher runs the reducers
  of its node's single child nodes in field order (the first error ends the dispatch and is
  returned), then follows the command's scope into the one keyed child that it names: when the
  scope carries that child's id and the map holds it, the child's reducer (or, for a child
  without a reducer, its dispatcher) runs with the ids of its path, and its result is the
  dispatch's result. A child without a reducer or dispatcher is passed over. Tests run the
  dispatchers over reducers of their own that record the calls.
- `dispatch_impl.hpp`: the store's dispatchers as free functions over `StoreReducers`, included
  once, by the store component.

Which nodes have a reducer, and which reducers read the whole root, is fixed here (`REDUCERS`):
the reducers are written by hand and declared in `ostrel/store/reducers.hpp`, with the
signature `<n>_handle_command(node, [root,] ids of the keyed nodes on its path..., command,
patches)`. A node's own reducer calls its dispatcher at its end; the root's reducer is
`root_handle_command`. Only the store component includes these headers, so nothing else that
compiles the generated code needs the reducers.
"""

from __future__ import annotations

import re
from typing import Optional

from .emit_common import BANNER, Writer, close_namespace
from .errors import SchemaError
from .model import Record, Schema
from .naming import cpp_member, snake_case

PREFIX = "ostrel/store/gen/"
HEADER = PREFIX + "dispatch.hpp"
# Private to the store component, which alone compiles the dispatchers.
IMPL = "private/" + PREFIX + "dispatch_impl.hpp"
OUTPUT_FILES = [HEADER, IMPL]

# Nodes with a reducer of their own, and whether it reads the whole root.
REDUCERS = {
    "App": True,
    "Recorder": False,
    "Capture": False,
    "Teleprompter": False,
    "Player": False,
    "Settings": True,
    "Windows": False,
    "FeedbackReporting": False,
    "ProjectLoadingSession": False,
    "Activity": True,
    "RecentProjects": False,
    "Notification": False,
    "Project": True,
    "ProjectTimeline": False,
    "Playback": False,
    "ProjectSource": True,
    "Media": False,
    "Scene": True,
    "Take": False,
    "Wallpaper": False,
}

# Nodes that hand commands on to their children.
DISPATCHERS = ("Root", "App", "Project", "Scene", "SceneTimeline", "Take")


def var(node: Record) -> str:
    return snake_case(node.name)


class Tree:
    def __init__(self, schema: Schema):
        self.schema = schema
        self.root = schema.root_node
        self.scope_enum = schema.scope_enum
        self.command = self._command_record()
        self.generic = self._generic_patch()
        self.dispatchers = sorted((n for n in schema.nodes if n.name in DISPATCHERS),
                                  key=lambda n: DISPATCHERS.index(n.name))
        self._needs_root: dict[str, bool] = {}

    def _command_record(self) -> Optional[Record]:
        cs = self.schema.command_enum
        if cs is None:
            return None
        for r in self.schema.records:
            if r.fields and r.fields[0].type.kind == "named" and r.fields[0].type.decl is cs:
                return r
        return None

    def _generic_patch(self) -> Optional[Record]:
        e, s = self.schema.patch_enum, self.scope_enum
        for r in self.schema.records:
            kinds = [f.type.decl for f in r.fields if f.type.kind == "named"]
            if e is not None and s is not None and kinds == [e, s]:
                return r
        return None

    @property
    def ready(self) -> bool:
        return (self.root is not None and self.scope_enum is not None and self.command is not None
                and self.generic is not None and self.scope_field() is not None)

    def scope_field(self) -> Optional[str]:
        assert self.command is not None
        for f in self.command.fields:
            t = f.type.strip_optional()
            if t.kind == "named" and t.decl is self.scope_enum:
                return cpp_member(f.name)
        return None

    def has_reducer(self, node: Record) -> bool:
        return node.name in REDUCERS

    def has_dispatcher(self, node: Record) -> bool:
        return node.name in DISPATCHERS

    def reducer_reads_root(self, node: Record) -> bool:
        return REDUCERS.get(node.name, False)

    def needs_root(self, node: Record) -> bool:
        """Whether the dispatcher of `node` takes the root: some reducer below it reads it."""
        if node.name in self._needs_root:
            return self._needs_root[node.name]
        out = False
        for _, child in self.schema.children(node):
            if self.has_reducer(child):
                out = out or self.reducer_reads_root(child)
            elif self.has_dispatcher(child):
                out = out or self.needs_root(child)
        self._needs_root[node.name] = out
        return out

    def check(self) -> None:
        problems = []
        for node in self.dispatchers:
            if node is not self.root and self.has_reducer(node) and self.needs_root(node) \
                    and not self.reducer_reads_root(node):
                problems.append((node.loc, f"the reducer of `{node.name}` must read the root: its dispatcher needs it"))
        if problems:
            raise SchemaError(problems)


def _id_params(schema: Schema, node: Record) -> list[str]:
    return [Schema.scope_id_name(k) for k in schema.keyed_path(node)]


def _reducer_params(tree: Tree, node: Record) -> list[tuple[str, str]]:
    """(type, name) of the parameters of a node's reducer."""
    assert tree.root is not None and tree.command is not None and tree.generic is not None
    params = [(f"const {node.name}&", var(node))]
    if tree.reducer_reads_root(node):
        params.append((f"const {tree.root.name}&", "root"))
    params += [("const std::string&", i) for i in _id_params(tree.schema, node)]
    params += [(f"const {tree.command.name}&", "command"), (f"std::vector<{tree.generic.name}>&", "patches")]
    return params


def _call(tree: Tree, child: Record, expr: str, ids: list[str]) -> Optional[str]:
    """The call that hands the command to `child` (held in `expr`), or None when it has neither
    a reducer nor a dispatcher."""
    if tree.has_reducer(child):
        fn, root = f"R::{var(child)}_handle_command", tree.reducer_reads_root(child)
    elif tree.has_dispatcher(child):
        fn, root = f"{var(child)}_dispatch_command", tree.needs_root(child)
    else:
        return None
    args = [expr] + (["root"] if root else []) + ids + ["command", "patches"]
    return f"{fn}({', '.join(args)})"


def _params(tree: Tree, node: Record) -> list[tuple[str, str]]:
    """(type, name) of the parameters of a node's dispatcher."""
    schema = tree.schema
    assert tree.root is not None and tree.command is not None and tree.generic is not None
    params = [(f"const {node.name}&", var(node))]
    if node is not tree.root and tree.needs_root(node):
        params.append((f"const {tree.root.name}&", "root"))
    params += [("const std::string&", i) for i in _id_params(schema, node)]
    params += [(f"const {tree.command.name}&", "command"), (f"std::vector<{tree.generic.name}>&", "patches")]
    return params


def _wrapped(head: str, params: list[str], tail: str, indent: int) -> list[str]:
    """`head(params)tail`, the parameters wrapped at 100 columns."""
    one = head + ", ".join(params) + ")" + tail
    if indent + len(one) <= 100:
        return [one]
    lines, line = [], head
    for i, p in enumerate(params):
        piece = p + (", " if i + 1 < len(params) else ")" + tail)
        if indent + len(line) + len(piece.rstrip()) > 100 and line.strip():
            lines.append(line.rstrip())
            line = "    "
        line += piece
    lines.append(line)
    return lines


def _signature(tree: Tree, node: Record) -> str:
    """The declaration of a node's dispatcher on one line."""
    params = [f"{t} {n}" for t, n in _params(tree, node)]
    return f"ReduceResult {var(node)}_dispatch_command({', '.join(params)})"


def _emit_dispatcher(w: Writer, tree: Tree, node: Record) -> None:
    schema = tree.schema
    ids = _id_params(schema, node)
    body = Writer()
    body.depth = w.depth + 1
    children = schema.children(node)
    for f, child in children:
        if f.type.kind == "map":
            continue
        call = _call(tree, child, f"{var(node)}.{cpp_member(f.name)}", ids)
        if call is None:
            body(f"// `{f.name}` ({child.name}) has no reducer.")
            continue
        body(f"if (auto result = {call}; !result) return result;")
    keyed = [(f, child) for f, child in children if f.type.kind == "map"]
    calls = [(f, child, _call(tree, child, "entry->second", ids + ["entry->first"])) for f, child in keyed]
    if any(c is not None for _, _, c in calls):
        body(f"if (!command.{tree.scope_field()}) return {{}};")
        body(f"const {tree.scope_enum.name}& scope = *command.{tree.scope_field()};")
    for f, child, call in calls:
        m = f"{var(node)}.{cpp_member(f.name)}"
        if call is None:
            body(f"// `{f.name}` ({child.name}) has no reducer.")
            continue
        body(f"if (const std::string* id = {Schema.scope_id_name(child)}_of_scope(scope)) {{")
        body(f"  auto entry = {m}.find(*id);")
        body(f"  if (entry == {m}.end()) return {{}};")
        body(f"  return {call};")
        body("}")
    body("return {};")
    text = "\n".join(body.lines)
    params = [f"{t} {n}" for t, n in _params(tree, node)]
    for line in _wrapped(f"static ReduceResult {var(node)}_dispatch_command(", params, " {", 2 * w.depth):
        w(line)
    for _, name in _params(tree, node):
        if not re.search(r"\b" + re.escape(name) + r"\b", text):
            w(f"  (void){name};")
    w.lines.extend(body.lines)
    w("}")


def emit_header(tree: Tree) -> str:
    schema = tree.schema
    w = Writer()
    w("#pragma once")
    w(BANNER)
    w("//")
    w("// The command dispatchers over a set of reducers `R`, which has a static")
    w("// `<node>_handle_command` for every node with a reducer (`StoreReducers`: the store's own,")
    w("// declared in ostrel/store/reducers.hpp). Each dispatcher runs the reducers of its node's")
    w("// single children in field order, the first error ending the dispatch, and then follows the")
    w("// command's scope into the one keyed child that it names.")
    w("#include <string>")
    w("#include <vector>")
    w()
    if tree.ready:
        w('#include "ostrel/store/gen/lookup.hpp"')
        w('#include "ostrel/store/reducers.hpp"')
        w()
    w("namespace ostrel::store {")
    if tree.ready:
        tree.check()
        w()
        w("template <class R>")
        w("struct Dispatchers {")
        w.indent()
        for i, node in enumerate(tree.dispatchers):
            if i:
                w()
            _emit_dispatcher(w, tree, node)
        w.dedent()
        w("};")
        w()
        w("// The store's reducers.")
        w("struct StoreReducers {")
        w.indent()
        reducers = [n for n in schema.nodes if tree.has_reducer(n)]
        for node in sorted(reducers, key=lambda n: list(REDUCERS).index(n.name)):
            params = _reducer_params(tree, node)
            decl = [f"{t} {n}" for t, n in params]
            fn = f"{var(node)}_handle_command"
            lines = _wrapped(f"static ReduceResult {fn}(", decl, " {", 2 * w.depth)
            for line in lines:
                w(line)
            w(f"  return ::ostrel::store::{fn}({', '.join(n for _, n in params)});")
            w("}")
        w.dedent()
        w("};")
    w()
    return close_namespace(w)


def emit_impl(tree: Tree) -> str:
    w = Writer()
    w("#pragma once")
    w(BANNER)
    w("//")
    w("// The store's dispatchers, declared in ostrel/store/reducers.hpp: the dispatchers of")
    w("// dispatch.hpp over the store's reducers. Included once, by the store component.")
    w('#include "ostrel/store/gen/dispatch.hpp"')
    w()
    w("namespace ostrel::store {")
    if tree.ready:
        for node in tree.dispatchers:
            w()
            params = [f"{t} {n}" for t, n in _params(tree, node)]
            for line in _wrapped(f"ReduceResult {var(node)}_dispatch_command(", params, " {", 0):
                w(line)
            args = ", ".join(n for _, n in _params(tree, node))
            w(f"  return Dispatchers<StoreReducers>::{var(node)}_dispatch_command({args});")
            w("}")
    w()
    return close_namespace(w)


def emit(schema: Schema) -> dict[str, str]:
    tree = Tree(schema)
    return {HEADER: emit_header(tree), IMPL: emit_impl(tree)}


def signatures(schema: Schema) -> list[str]:
    """The declarations of the dispatchers, for the hand-written header and the generator's tests."""
    tree = Tree(schema)
    if not tree.ready:
        return []
    return [_signature(tree, n) + ";" for n in tree.dispatchers]
