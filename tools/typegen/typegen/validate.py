"""Loading and checking a schema.

`load_schema` parses the files, gathers the commands into their command set, resolves
every type name and checks every rule that the emitters rely on. Any problem raises a
`SchemaError` holding all problems found, each with its `file:line`.
"""

from __future__ import annotations

import os
import re
from typing import Iterable, Optional

from . import naming
from .errors import Loc, SchemaError
from .model import (DEFAULT_NAMESPACE, FLOATS, IMPORTED_DEFAULT_NAMESPACE, INTEGER_RANGES, Attr, Attrs, Decl, Enum,
                    Extern, Field, Newtype, PatchDecl, Record, Schema, SchemaSet, TypeRef, Variant, member_refs)
from .parser import CommandDecl, ParsedFile, parse_file, parse_text

# Attribute name -> (places where it may stand, kind of value).
# Value kinds: None (a flag without value), "ident", "string", "ident_or_string".
DECLS = {"record", "node", "enum", "newtype", "extern", "commands"}
ATTRIBUTES: dict[str, tuple[set[str], Optional[str]]] = {
    "eq": (DECLS, None),
    "nodebug": (DECLS, None),
    "nojson": (DECLS, None),
    "tag": ({"enum", "commands"}, "ident_or_string"),
    "external": ({"enum"}, None),
    "index_tags": ({"enum"}, None),
    "rename": ({"enum", "record", "node"}, "ident"),
    "scopes": ({"enum"}, None),
    "patches": ({"enum"}, None),
    "cpp": ({"extern"}, "string"),
    "include": ({"extern"}, "string"),
    "key": ({"field"}, "string"),
    "name": ({"variant"}, "string"),
    "requires": ({"command"}, "ident"),
    # The type's name as `kTypeName`, for registries of types by name.
    "type_name": ({"record", "enum"}, None),
    # A member function declared in the struct and written by hand.
    "declare": ({"record"}, "string"),
    # `for_each_field(f)`: f(key, member) for every field in declared order.
    "visit": ({"record"}, None),
    # A public matcher of the record's JSON keys: match_field_<record>(key) gives the field's
    # index, the number of fields for any other key.
    "matcher": ({"record"}, None),
    # An enum held as one struct: a `kind` and the variants' data as members.
    "flat": ({"enum"}, None),
    # From a value tree, the data of a struct variant must be an object (not an array).
    "object_variants": ({"enum"}, None),
    "member": ({"variant", "field"}, "ident"),
    "make": ({"variant"}, "ident"),
    "initial": ({"variant"}, None),
    # The value a field starts with in C++ (a new value of its type), when it is not the zero,
    # empty or first value; unlike a default (`= value`) it leaves the JSON form unchanged.
    "init": ({"field"}, "literal"),
    # A field that the writers put out like any other and the readers never look for: its key is
    # skipped like a key the record does not have, and it takes no element of the array form.
    "write_only": ({"field"}, None),
}
# Stems of the files that every schema set's generator writes; no schema file may take them.
RESERVED_STEMS = frozenset({"box", "enums", "types", "names", "json", "json_box", "json_impl", "json_samples", "debug_text",
                            "lookup", "patches", "patch_builders", "dispatch", "dispatch_impl", "command_kind",
                            "json_patches", "patch_samples"})
REQUIREMENTS = ("project_id", "scene_id", "project_scope", "project_source_scope", "source_window")

_TYPE_NAME = re.compile(r"[A-Z][A-Za-z0-9]*")
_FIELD_NAME = re.compile(r"[a-z_][a-z0-9_]*")
_VARIANT_NAME = re.compile(r"[A-Z][A-Za-z0-9]*")


class Checker:
    def __init__(self) -> None:
        self.problems: list[tuple[Loc, str]] = []

    def error(self, loc: Loc, message: str) -> None:
        self.problems.append((loc, message))

    def raise_if_any(self) -> None:
        if self.problems:
            raise SchemaError(self.problems)

    # Attributes -----------------------------------------------------------------------

    def check_attrs(self, attrs: Iterable[Attr], place: str, owner: str) -> None:
        seen: dict[str, Attr] = {}
        for a in attrs:
            rule = ATTRIBUTES.get(a.name)
            if rule is None:
                self.error(a.loc, f"unknown attribute `@{a.name}` on {owner}")
                continue
            places, kind = rule
            # A `@flat` enum is one struct, which can declare members of its own like a record.
            if a.name == "declare" and place == "enum" and any(x.name == "flat" for x in attrs):
                places = {"enum"}
            if place not in places:
                self.error(a.loc, f"attribute `@{a.name}` is not allowed on {owner}")
                continue
            if a.name in seen:
                self.error(a.loc, f"attribute `@{a.name}` given twice on {owner}")
            seen[a.name] = a
            if kind is None:
                if a.value is not None:
                    self.error(a.loc, f"attribute `@{a.name}` takes no value")
                continue
            if a.value is None:
                self.error(a.loc, f"attribute `@{a.name}` needs a value")
                continue
            if kind == "literal":
                continue
            ok = {"ident": ("ident",), "string": ("string",), "ident_or_string": ("ident", "string")}[kind]
            if a.value.kind not in ok:
                wanted = {"ident": "a name", "string": "a string", "ident_or_string": "a name or a string"}[kind]
                self.error(a.loc, f"attribute `@{a.name}` takes {wanted}")
                continue
            if a.name == "rename" and a.value.value not in naming.RENAME_STYLES:
                self.error(a.loc, f"unknown rename style `{a.value.value}` (one of {', '.join(naming.RENAME_STYLES)})")
            if a.name == "requires" and a.value.value not in REQUIREMENTS:
                self.error(a.loc, f"unknown requirement `{a.value.value}` (one of {', '.join(REQUIREMENTS)})")


def _place(d: Decl) -> str:
    if isinstance(d, Record):
        return "node" if d.is_node else "record"
    if isinstance(d, Enum):
        return "commands" if d.is_commands else "enum"
    return d.kind


def _owner(d: Decl) -> str:
    return f"{d.doc_kind} `{d.name}`"


def _fields_of(d: Decl) -> list[tuple[str, list[Field]]]:
    """(owner text, fields) of a record, or of each struct variant of an enum."""
    if isinstance(d, Record):
        return [(d.name, d.fields)]
    if isinstance(d, Enum):
        return [(f"{d.name}::{v.name}", v.fields) for v in d.variants if v.shape == "struct"]
    return []


def _type_refs(d: Decl) -> list[TypeRef]:
    refs: list[TypeRef] = []
    for _, fields in _fields_of(d):
        refs += [f.type for f in fields]
    if isinstance(d, Enum):
        refs += [v.payload for v in d.variants if v.shape == "newtype" and v.payload is not None]
    if isinstance(d, Newtype) and d.inner is not None:
        refs.append(d.inner)
    return refs


def _parse_all(files: Iterable[str], texts: Optional[dict[str, str]] = None) -> dict[str, ParsedFile]:
    """Each file parsed once (from `texts` when given, else from disk); all syntax errors at once."""
    parsed: dict[str, ParsedFile] = {}
    problems: list[tuple[Loc, str]] = []
    for p in sorted(set(files)):
        try:
            parsed[p] = parse_text(texts[p], p) if texts is not None else parse_file(p)
        except SchemaError as e:
            problems += e.problems
    if problems:
        raise SchemaError(problems)
    return parsed


def load_schema(paths: Iterable[str], own: Optional[SchemaSet] = None, sets: Iterable[SchemaSet] = ()) -> Schema:
    """Parse and check the schema files of one schema set; the files are taken in sorted order.

    `own` names the set (by default the store's, holding `paths`); `sets` are the other schema
    sets known to the build, whose types the own set may import."""
    return _load(sorted(set(paths)), own, list(sets), None)


def load_schema_texts(texts: dict[str, str], own: Optional[SchemaSet] = None,
                      sets: Iterable[SchemaSet] = ()) -> Schema:
    """The same for in-memory files (name -> text); used by tests. Without `own`, every file
    that no set of `sets` lists belongs to the own set."""
    sets = list(sets)
    taken = {f for st in sets for f in st.files}
    files = sorted(own.files if own is not None else [n for n in texts if n not in taken])
    return _load(files, own, sets, texts)


def _load(files: list[str], own: Optional[SchemaSet], sets: list[SchemaSet],
          texts: Optional[dict[str, str]]) -> Schema:
    own = SchemaSet(own.name, own.namespace, files, list(own.depends)) if own else SchemaSet(files=files)
    known = {st.name: st for st in sets if st.name != own.name}
    c = Checker()
    _check_output_names(c, own)
    c.raise_if_any()
    own_parsed = list(_parse_all(files, texts).values())
    reachable = _check_imports(c, own, own_parsed, known, texts)
    c.raise_if_any()
    imported: list[tuple[SchemaSet, list[ParsedFile]]] = [(known[n], p) for n, p in reachable]
    return build_schema(own_parsed, own, imported)


_FILE_STEM = re.compile(r"[a-z][a-z0-9_]*")


def _check_output_names(c: Checker, own: SchemaSet) -> None:
    """A schema file gives the names of its generated headers (`<stem>.hpp`, `<stem>_json.hpp`,
    ...): the stem must be a lower-case name, unique in its set, and not one of the set's own
    generated files."""
    seen: dict[str, str] = {}
    for f in own.files:
        stem = os.path.basename(f)
        stem = stem[:-len(".schema")] if stem.endswith(".schema") else stem
        loc = Loc(f, 1)
        if not _FILE_STEM.fullmatch(stem):
            c.error(loc, f"schema file name `{stem}` must be lower case letters, digits and `_`, starting with a "
                         f"letter (it names the generated headers)")
        elif stem in RESERVED_STEMS or stem.endswith("_json"):
            c.error(loc, f"schema file name `{stem}` is taken by a generated file of every schema set; rename the file")
        elif stem in seen:
            c.error(loc, f"schema file name `{stem}` is also that of {seen[stem]}: their generated headers would "
                         f"have the same names")
        else:
            seen[stem] = f


def _check_imports(c: Checker, own: SchemaSet, own_parsed: list[ParsedFile], known: dict[str, SchemaSet],
                   texts: Optional[dict[str, str]]) -> list[tuple[str, list[ParsedFile]]]:
    """Checks the `import` lines of the own set and of every set it reaches through them, and
    returns those sets (name, parsed files) in the order they were reached.

    An import names a set among its set's dependencies, with a namespace of its own, and the
    imports never lead back to the set that makes them."""
    parsed: dict[str, list[ParsedFile]] = {own.name: own_parsed}
    sets = {**known, own.name: own}
    order: list[str] = []
    queue = [own.name]
    while queue:
        name = queue.pop(0)
        st = sets[name]
        for pf in parsed[name]:
            for imp in pf.imports:
                target = sets.get(imp.name)
                if imp.name == name:
                    c.error(imp.loc, f"schema set `{name}` imports itself")
                    continue
                if target is None:
                    known_names = ", ".join(f"`{n}`" for n in sorted(sets)) or "none"
                    c.error(imp.loc, f"unknown schema set `{imp.name}` (known: {known_names})")
                    continue
                if imp.name not in st.depends:
                    deps = ", ".join(f"`{n}`" for n in st.depends) or "none"
                    c.error(imp.loc, f"schema set `{imp.name}` is not a dependency of schema set `{name}` "
                                     f"(its dependencies: {deps}); imports follow the component dependencies")
                    continue
                if target.namespace == st.namespace:
                    c.error(imp.loc, f"schema set `{imp.name}` has the namespace `{st.namespace}` of schema set "
                                     f"`{name}`; each set needs its own")
                    continue
                if imp.name not in parsed:
                    try:
                        parsed[imp.name] = list(_parse_all(target.files, texts).values())
                    except SchemaError as e:
                        c.problems += e.problems
                        parsed[imp.name] = []
                    order.append(imp.name)
                    queue.append(imp.name)
    _check_import_cycles(c, own, parsed, sets)
    return [(n, parsed[n]) for n in order]


def _check_import_cycles(c: Checker, own: SchemaSet, parsed: dict[str, list[ParsedFile]],
                         sets: dict[str, SchemaSet]) -> None:
    """A set whose imports (or dependencies) lead back to itself: reported at the own set's
    import line that starts the cycle."""
    def edges(name: str) -> list[str]:
        out = list(sets[name].depends) if name in sets else []
        for pf in parsed.get(name, []):
            out += [i.name for i in pf.imports]
        return [n for n in dict.fromkeys(out) if n in sets]

    def path_back(start: str) -> Optional[list[str]]:
        seen: set[str] = set()
        stack = [(start, [start])]
        while stack:
            name, path = stack.pop()
            for nxt in edges(name):
                if nxt == own.name:
                    return path + [nxt]
                if nxt not in seen:
                    seen.add(nxt)
                    stack.append((nxt, path + [nxt]))
        return None

    for pf in parsed[own.name]:
        for imp in pf.imports:
            if imp.name == own.name or imp.name not in sets:
                continue
            back = path_back(imp.name)
            if back is not None:
                c.error(imp.loc, f"import cycle: {' -> '.join([own.name, *back])}")


def build_schema(parsed: list[ParsedFile], own: Optional[SchemaSet] = None,
                 imported_sets: Iterable[tuple[SchemaSet, list[ParsedFile]]] = ()) -> Schema:
    own = own or SchemaSet(files=[pf.path for pf in parsed])
    c = Checker()
    decls: list[Decl] = []
    imported: list[Decl] = []
    by_name: dict[str, Decl] = {}
    file_imports: dict[str, set[str]] = {}
    imported_sets = [(_imported_view(st, own), pfs) for st, pfs in imported_sets]
    held = _held_imported_names(parsed, [pf for _, pfs in imported_sets for pf in pfs])
    for st, pfs in [*imported_sets, (own, parsed)]:
        is_own = st is own
        for pf in pfs:
            file_imports[pf.path] = {i.name for i in pf.imports}
            for d in pf.decls:
                d.schema_set, d.namespace = st.name, st.namespace
                if not is_own:
                    # Of an imported set, only the types the own set holds (directly or through
                    # other imported types) are known here. A state node among them is a plain
                    # record to the importing set: its patches, scopes and lookups are its own set's.
                    if d.name not in held:
                        continue
                    if isinstance(d, Enum) and (d.is_commands or d.attrs.has("scopes") or d.attrs.has("patches")):
                        c.error(d.loc, f"schema set `{st.name}` declares the state {d.doc_kind} `{d.name}`, which "
                                       f"cannot be imported")
                    if isinstance(d, Record):
                        d.is_node, d.parent = False, None
                if d.name in by_name:
                    first = by_name[d.name]
                    where = "" if first.schema_set == d.schema_set else f" in schema set `{first.schema_set}`"
                    c.error(d.loc, f"duplicate type `{d.name}` (first declared{where} at {first.loc})")
                    continue
                by_name[d.name] = d
                (decls if is_own else imported).append(d)
    c.raise_if_any()
    commands: list[CommandDecl] = [cd for pf in parsed for cd in pf.commands]
    _gather_commands(c, decls, commands)

    schema = Schema(decls, [pf.path for pf in parsed], own, imported)
    schema.imported_sets = {st.name: st for st, _ in imported_sets}

    # Node patches are derived types named after their node.
    for d in decls:
        if isinstance(d, Record) and d.is_node:
            pname = d.name + "Patch"
            if pname in by_name:
                c.error(by_name[pname].loc, f"type `{pname}` clashes with the node patch derived from node `{d.name}`")
            else:
                schema.patches[pname] = PatchDecl(pname, d.loc, Attrs(), node=d)

    for d in [*imported, *decls]:
        _check_decl(c, schema, d)
        _check_visibility(c, d, file_imports)
    c.raise_if_any()

    _check_defaults(c, schema)
    _check_nodes(c, schema)
    c.raise_if_any()
    _check_scopes_and_patches(c, schema)
    c.raise_if_any()

    _check_value_cycles(c, schema)
    _compute_capabilities(c, schema)
    c.raise_if_any()
    return schema


def _imported_view(st: SchemaSet, own: SchemaSet) -> SchemaSet:
    """An imported set as the importing one sees it: the default set's namespace is spelled
    `IMPORTED_DEFAULT_NAMESPACE` until the output is moved to the importing set's namespace."""
    if st.namespace != DEFAULT_NAMESPACE or own.namespace == DEFAULT_NAMESPACE:
        return st
    return SchemaSet(st.name, IMPORTED_DEFAULT_NAMESPACE, list(st.files), list(st.depends))


def _held_imported_names(own: list[ParsedFile], imported: list[ParsedFile]) -> set[str]:
    """The names of the imported types that the own files hold, directly or through other
    imported types. A name the own set declares is its own type where the own files name it;
    reached through an imported type, it is the imported one, and a duplicate."""
    decls = {d.name: d for pf in imported for d in pf.decls}
    own_names = {d.name for pf in own for d in pf.decls}
    found: set[str] = set()

    def walk(d: Decl, from_own: bool, queue: list[Decl]) -> None:
        for r in member_refs(d):
            for t in r.walk():
                if t.kind != "named" or t.name not in decls or t.name in found:
                    continue
                if from_own and t.name in own_names:
                    continue
                found.add(t.name)
                queue.append(decls[t.name])

    queue: list[Decl] = []
    for pf in own:
        for d in pf.decls:
            walk(d, True, queue)
    while queue:
        walk(queue.pop(), False, queue)
    return found


def _check_visibility(c: Checker, d: Decl, file_imports: dict[str, set[str]]) -> None:
    """A file names the types of another schema set only when it imports that set."""
    imports = file_imports.get(d.loc.file, set())
    for r in _type_refs(d):
        for t in r.walk():
            x = t.decl if t.kind == "named" else None
            if x is not None and x.schema_set != d.schema_set and x.schema_set not in imports:
                c.error(t.loc, f"type `{x.name}` is declared in schema set `{x.schema_set}`, which this file does "
                               f"not import (`import {x.schema_set}`)")


def _by_value(ref: TypeRef) -> list[Decl]:
    """Types that a value of this type contains inline: not through a list or a box."""
    if ref.kind in ("list", "box", "shared"):
        return []
    if ref.kind == "named":
        return [ref.decl] if ref.decl is not None else []
    out: list[Decl] = []
    for a in ref.args:
        out += _by_value(a)
    return out


def _check_value_cycles(c: Checker, schema: Schema) -> None:
    """A type may hold itself, directly or through other types, only through a list or a box."""
    edges: dict[str, list[str]] = {}
    for d in [*schema.imported, *schema.decls]:
        edges[d.name] = [x.name for r in _type_refs(d) for x in _by_value(r) if x.name in schema.by_name]
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    reported: set[str] = set()

    def visit(name: str, path: list[str]) -> None:
        state[name] = 1
        path.append(name)
        for nxt in edges.get(name, []):
            if state.get(nxt) == 1:
                cycle = path[path.index(nxt):] + [nxt]
                if not reported & set(cycle):
                    reported.update(cycle)
                    d = schema.by_name[nxt]
                    c.error(d.loc, f"`{nxt}` holds itself by value ({' -> '.join(cycle)}); "
                                   f"hold it through a list or a `box<...>`")
            elif nxt not in state:
                visit(nxt, path)
        path.pop()
        state[name] = 2

    for d in [*schema.imported, *schema.decls]:
        if d.name not in state:
            visit(d.name, [])


# Commands ---------------------------------------------------------------------------------


def _gather_commands(c: Checker, decls: list[Decl], commands: list[CommandDecl]) -> None:
    sets = [d for d in decls if isinstance(d, Enum) and d.is_commands]
    for extra in sets[1:]:
        c.error(extra.loc, f"second command set `{extra.name}` (the first is `{sets[0].name}` at {sets[0].loc})")
    if not sets:
        if commands:
            c.error(commands[0].loc, "`command` without a `commands` declaration naming the command set")
        return
    cset = sets[0]
    by_order: dict[int, Variant] = {}
    by_dotted: dict[str, Variant] = {}
    by_name: dict[str, Variant] = {}
    for cd in commands:
        v = cd.variant
        assert v.order is not None and v.dotted is not None
        if v.order < 0:
            c.error(v.loc, f"command order {v.order} is negative")
        elif v.order in by_order:
            other = by_order[v.order]
            c.error(v.loc, f"command order {v.order} is already used by `{other.name}` at {other.loc}")
        else:
            by_order[v.order] = v
        if not naming.is_dotted_name(v.dotted):
            c.error(v.loc, f'malformed dotted name "{v.dotted}": lower-case snake-case words joined by dots')
        elif v.dotted in by_dotted:
            c.error(v.loc, f'dotted name "{v.dotted}" is already used by `{by_dotted[v.dotted].name}` '
                           f"at {by_dotted[v.dotted].loc}")
        else:
            by_dotted[v.dotted] = v
            expected = naming.command_variant_name(v.dotted)
            if v.name != expected:
                c.error(v.loc, f'variant name `{v.name}` does not match dotted name "{v.dotted}" (expected `{expected}`)')
        if v.name in by_name:
            c.error(v.loc, f"duplicate command variant `{v.name}` (first at {by_name[v.name].loc})")
        else:
            by_name[v.name] = v
        c.check_attrs(v.attrs, "command", f"command `{v.name}`")
    if by_order:
        missing = [i for i in range(max(by_order) + 1) if i not in by_order]
        if missing:
            shown = ", ".join(str(i) for i in missing[:10]) + (", ..." if len(missing) > 10 else "")
            c.error(cset.loc, f"command orders of `{cset.name}` must run from 0 to {max(by_order)} without gaps; "
                              f"missing: {shown}")
    cset.variants = sorted((cd.variant for cd in commands if cd.variant.order is not None),
                           key=lambda v: (v.order, v.loc))


# Declarations -----------------------------------------------------------------------------


def _check_decl(c: Checker, schema: Schema, d: Decl) -> None:
    owner = _owner(d)
    c.check_attrs(d.attrs, _place(d), owner)
    if not _TYPE_NAME.fullmatch(d.name):
        c.error(d.loc, f"type name `{d.name}` must be CamelCase, starting with a capital letter")
    if isinstance(d, Extern) and not d.attrs.has("cpp"):
        c.error(d.loc, f"extern `{d.name}` needs `@cpp(\"...\")` naming its C++ type")
    if isinstance(d, Enum) and d.attrs.has("tag") and d.attrs.has("external"):
        c.error(d.attrs.attr("external").loc, f"enum `{d.name}` cannot be both `@external` and `@tag(...)`")
    if isinstance(d, Enum) and not d.external:
        for v in d.variants:
            if v.tuple:
                c.error(v.loc, f"variant `{d.name}::{v.name}` of two values needs an `@external` enum")
    if isinstance(d, Enum) and d.attrs.has("index_tags") and d.external:
        c.error(d.attrs.attr("index_tags").loc, f"`@index_tags` needs an internally tagged enum; `{d.name}` is `@external`")
    if isinstance(d, Enum) and d.attrs.has("tag") and not str(d.attrs.get("tag")):
        c.error(d.attrs.attr("tag").loc, f"enum `{d.name}` has an empty tag key")

    for owner_name, fields in _fields_of(d):
        _check_fields(c, d, owner_name, fields)
    if isinstance(d, Enum):
        _check_variants(c, d)
    for ref in _type_refs(d):
        _resolve(c, schema, ref)


def _check_fields(c: Checker, d: Decl, owner: str, fields: list[Field]) -> None:
    style = d.attrs.get("rename") if isinstance(d, Record) else None
    names: dict[str, Field] = {}
    keys: dict[str, Field] = {}
    for f in fields:
        if not _FIELD_NAME.fullmatch(f.name):
            c.error(f.loc, f"field name `{f.name}` of `{owner}` must be snake_case")
        if f.name in names:
            c.error(f.loc, f"duplicate field `{f.name}` in `{owner}` (first at {names[f.name].loc})")
            continue
        names[f.name] = f
        c.check_attrs(f.attrs, "field", f"field `{owner}.{f.name}`")
        if f.attrs.has("key"):
            f.key = str(f.attrs.get("key"))
        elif style in naming.RENAME_STYLES:
            f.key = naming.rename(f.name, style)
        else:
            f.key = f.name
        if f.key in keys:
            c.error(f.loc, f'JSON key "{f.key}" of field `{owner}.{f.name}` is already the key of '
                           f"`{keys[f.key].name}`")
        else:
            keys[f.key] = f


def _check_flat(c: Checker, e: Enum) -> None:
    """A flat enum: externally tagged; members shared by variants have one type; one variant
    at most is `@initial`."""
    if not e.flat:
        return
    if not e.external:
        c.error(e.loc, f"`@flat` enum `{e.name}` must be `@external`")
    if not e.attrs.has("nodebug"):
        c.error(e.loc, f"`@flat` enum `{e.name}` has no debug text yet: mark it `@nodebug`")
    seen: dict[str, TypeRef] = {}
    for v in e.variants:
        items = [(str(v.attrs.get("member") or "value"), v.payload, v.loc)] if v.shape == "newtype" else \
            [(str(f.attrs.get("member") or f.name), f.type, f.loc) for f in v.fields]
        for name, t, loc in items:
            if name in ("kind",):
                c.error(loc, f"member `{name}` of `@flat` enum `{e.name}` is the name of its kind")
            elif name in seen and str(seen[name]) != str(t):
                c.error(loc, f"member `{name}` of `@flat` enum `{e.name}` is `{seen[name]}` in another variant, "
                             f"not `{t}`")
            seen.setdefault(name, t)
    if len([v for v in e.variants if v.attrs.has("initial")]) > 1:
        c.error(e.loc, f"more than one `@initial` variant in `@flat` enum `{e.name}`")


def _check_variants(c: Checker, e: Enum) -> None:
    _check_flat(c, e)
    style = e.attrs.get("rename")
    names: dict[str, Variant] = {}
    json_names: dict[str, Variant] = {}
    for i, v in enumerate(e.variants):
        v.index = i
        if not _VARIANT_NAME.fullmatch(v.name):
            c.error(v.loc, f"variant name `{v.name}` of `{e.name}` must be CamelCase, starting with a capital letter")
        if v.name in names:
            c.error(v.loc, f"duplicate variant `{v.name}` in {e.doc_kind} `{e.name}` (first at {names[v.name].loc})")
            continue
        if v.name == e.name:
            c.error(v.loc, f"variant `{v.name}` has the name of its {e.doc_kind}")
        names[v.name] = v
        if not e.is_commands:
            c.check_attrs(v.attrs, "variant", f"variant `{e.name}::{v.name}`")
        if e.is_commands:
            v.json_name = v.dotted or v.name
        elif v.attrs.has("name"):
            v.json_name = str(v.attrs.get("name"))
        elif style in naming.RENAME_STYLES:
            v.json_name = naming.rename(v.name, style)
        else:
            v.json_name = v.name
        if v.json_name in json_names:
            c.error(v.loc, f'JSON name "{v.json_name}" of variant `{e.name}::{v.name}` is already the name of '
                           f"`{json_names[v.json_name].name}`")
        else:
            json_names[v.json_name] = v
        if not e.flat:
            for a in [v.attrs.attr(n) for n in ("member", "make", "initial")] + \
                     [f.attrs.attr("member") for f in v.fields]:
                if a is not None:
                    c.error(a.loc, f"attribute `@{a.name}` belongs to the variants of a `@flat` enum")
        tag = e.tag
        if tag is not None and not e.attrs.has("nojson"):
            for f in v.fields:
                if f.key == tag:
                    c.error(f.loc, f'field `{e.name}::{v.name}.{f.name}` has the JSON key "{tag}", '
                                   f"which is the enum's tag")


def _resolve(c: Checker, schema: Schema, ref: TypeRef) -> None:
    for t in ref.walk():
        if t.kind == "named":
            d = schema.get(t.name)
            if d is None:
                hint = ""
                if t.name.lower() in ("int", "integer", "float", "double", "str", "boolean", "number"):
                    hint = " (primitive types are bool i32 i64 u32 u64 usize f32 f64 string path json)"
                c.error(t.loc, f"unknown type `{t.name}`{hint}")
            t.decl = d
        elif t.kind == "optional" and t.inner.kind == "optional":
            c.error(t.loc, f"optional of an optional type `{t}`")
        elif t.kind in ("box", "shared") and t.inner.kind != "named":
            c.error(t.loc, f"`{t.kind}<...>` holds a declared type, not `{t.inner}`")


def _check_defaults(c: Checker, schema: Schema) -> None:
    for d in schema.decls:
        for owner, fields in _fields_of(d):
            for f in fields:
                if f.default is not None:
                    msg = _default_problem(f.type, f.default)
                    if msg:
                        c.error(f.default.loc, f"default of `{owner}.{f.name}`: {msg}")
                init = f.attrs.attr("init")
                if init is not None and init.value is not None:
                    if f.default is not None:
                        c.error(init.loc, f"`{owner}.{f.name}` has a default, which is also its initial value")
                        continue
                    msg = _init_problem(f.type, init.value)
                    if msg:
                        c.error(init.loc, f"initial value of `{owner}.{f.name}`: {msg}")


def _init_problem(t: TypeRef, lit) -> Optional[str]:
    """An initial value: what a default may be, or a variant without data of an enum with data."""
    base = t.strip_optional()
    if base.kind == "named" and isinstance(base.decl, Enum) and not base.decl.unit_only and lit.kind == "ident":
        v = base.decl.variant(str(lit.value))
        if v is not None and v.shape == "unit":
            return None
        return f"expected a variant without data of `{base.decl.name}`, found {lit}"
    return _default_problem(t, lit)


def _default_problem(t: TypeRef, lit) -> Optional[str]:
    if lit.kind == "ident" and lit.value == "default":
        return None
    base = t.strip_optional()
    if t.is_optional and lit.kind == "ident" and lit.value == "none":
        return None
    if base.kind == "prim":
        p = base.name
        if p == "bool":
            return None if lit.kind == "bool" else f"expected true or false for {p}, found {lit}"
        if p in INTEGER_RANGES:
            if lit.kind != "int":
                return f"expected an integer for {p}, found {lit}"
            lo, hi = INTEGER_RANGES[p]
            return None if lo <= lit.value <= hi else f"{lit} is out of range for {p}"
        if p in FLOATS:
            return None if lit.kind in ("int", "float") else f"expected a number for {p}, found {lit}"
        if p in ("string", "path"):
            return None if lit.kind == "string" else f"expected a string for {p}, found {lit}"
        if p == "json" and lit.kind == "string":
            return None  # a JSON string
        return f"only `default` or a string can stand for a value of type {p}"
    if base.kind == "named" and isinstance(base.decl, Enum) and base.decl.unit_only:
        if lit.kind == "ident" and base.decl.variant(str(lit.value)) is not None:
            return None
        return f"expected a variant of `{base.decl.name}`, found {lit}"
    return f"only `default` can stand for a value of type {t}"


# Nodes ------------------------------------------------------------------------------------


def _check_nodes(c: Checker, schema: Schema) -> None:
    nodes = schema.nodes
    if not nodes:
        return
    roots = [n for n in nodes if n.parent is None]
    if not roots:
        c.error(nodes[0].loc, "no root node: every node names a parent (`in Node.field`) but one must have none")
    for extra in roots[1:]:
        c.error(extra.loc, f"node `{extra.name}` has no parent, but `{roots[0].name}` is already the root node")
    ok_parent: set[str] = set()
    for n in nodes:
        if n.parent is None:
            continue
        pname, fname, ploc = n.parent
        p = schema.by_name.get(pname)
        if not isinstance(p, Record) or not p.is_node:
            what = "not a declared type" if p is None else f"a {p.doc_kind}, not a node"
            c.error(ploc, f"parent `{pname}` of node `{n.name}` is {what}")
            continue
        f = p.field(fname)
        if f is None:
            c.error(ploc, f"parent node `{pname}` has no field `{fname}` to hold node `{n.name}`")
            continue
        t = f.type.inner if f.type.kind == "map" else f.type
        if not (t.kind == "named" and t.name == n.name):
            c.error(ploc, f"field `{pname}.{fname}` has type `{f.type}`; to hold node `{n.name}` it must be "
                          f"`{n.name}` or `{{{n.name}}}`")
            continue
        ok_parent.add(n.name)
    # Every field that holds a node (directly or in a map) must be that node's declared place.
    for p in nodes:
        for f in p.fields:
            for t in f.type.walk():
                if t.kind == "named" and isinstance(t.decl, Record) and t.decl.is_node:
                    child = t.decl
                    direct = f.type is t or (f.type.kind == "map" and f.type.inner is t)
                    if child.parent is None:
                        c.error(f.loc, f"field `{p.name}.{f.name}` holds the root node `{child.name}`")
                    elif not direct:
                        c.error(f.loc, f"field `{p.name}.{f.name}` holds node `{child.name}` inside `{f.type}`; "
                                       f"a node field is the node itself or an id-keyed map of it")
                    elif (child.parent[0], child.parent[1]) != (p.name, f.name):
                        c.error(f.loc, f"field `{p.name}.{f.name}` holds node `{child.name}`, whose declared place "
                                       f"is `{child.parent[0]}.{child.parent[1]}`")
    # Parents must lead to the root without cycles.
    if len(roots) == 1:
        for n in nodes:
            seen = {n.name}
            cur = n
            while cur.parent is not None and cur.name in ok_parent:
                nxt = schema.by_name[cur.parent[0]]
                assert isinstance(nxt, Record)
                if nxt.name in seen:
                    c.error(n.loc, f"node `{n.name}` does not lead to the root node: its parents form a cycle")
                    break
                seen.add(nxt.name)
                cur = nxt


def _scope_id_fields(schema: Schema, node: Record) -> list[str]:
    return [naming.snake_case(k.name) + "_id" for k in schema.keyed_path(node)]


def _check_scopes_and_patches(c: Checker, schema: Schema) -> None:
    scope_enums = [e for e in schema.enums if e.attrs.has("scopes")]
    patch_enums = [e for e in schema.enums if e.attrs.has("patches")]
    for extra in scope_enums[1:]:
        c.error(extra.loc, f"second scope enum `{extra.name}` (the first is `{scope_enums[0].name}`)")
    for extra in patch_enums[1:]:
        c.error(extra.loc, f"second patch enum `{extra.name}` (the first is `{patch_enums[0].name}`)")
    nodes = {n.name: n for n in schema.nodes}
    if scope_enums:
        e = scope_enums[0]
        seen: set[str] = set()
        for v in e.variants:
            rname = v.name + "Scope"
            if v.name not in nodes:
                c.error(v.loc, f"scope variant `{e.name}::{v.name}` names no node `{v.name}`")
            if v.shape != "newtype" or v.payload is None or v.payload.kind != "named" or v.payload.name != rname:
                c.error(v.loc, f"scope variant `{e.name}::{v.name}` must wrap its record: `{v.name}({rname})`")
                continue
            rec = v.payload.decl
            if not isinstance(rec, Record) or rec.is_node:
                c.error(v.loc, f"`{rname}` wrapped by `{e.name}::{v.name}` must be a record")
                continue
            seen.add(v.name)
            node = nodes.get(v.name)
            if node is None:
                continue
            for f in rec.fields:
                if not (f.type.kind == "prim" and f.type.name == "string"):
                    c.error(f.loc, f"scope record field `{rname}.{f.name}` must be a string id")
            want = _scope_id_fields(schema, node)
            have = [f.name for f in rec.fields]
            if sorted(want) != sorted(have):
                c.error(rec.loc, f"scope record `{rname}` must hold the ids of the path to node `{node.name}`: "
                                 f"{', '.join(want) if want else 'none'} (in any order); it holds "
                                 f"{', '.join(have) if have else 'none'}")
        for n in schema.nodes:
            if n.name not in seen and all(v.name != n.name for v in e.variants):
                c.error(n.loc, f"node `{n.name}` has no variant in scope enum `{e.name}`")
    if patch_enums:
        e = patch_enums[0]
        scope = scope_enums[0] if scope_enums else None
        for v in e.variants:
            pname = v.name + "Patch"
            if v.shape != "newtype" or v.payload is None or v.payload.kind != "named" or v.payload.name != pname \
                    or v.name not in nodes:
                c.error(v.loc, f"patch variant `{e.name}::{v.name}` must wrap the node patch of node `{v.name}`: "
                               f"`{v.name}({pname})`")
        if scope is not None:
            a = [v.name for v in e.variants]
            b = [v.name for v in scope.variants]
            if a != b:
                c.error(e.loc, f"patch enum `{e.name}` must have the variants of scope enum `{scope.name}` "
                               f"in the same order")


# Capabilities -----------------------------------------------------------------------------


def _contained(schema: Schema, d: Decl) -> list[Decl]:
    """Types that a value of `d` holds directly (through any wrapper)."""
    out: list[Decl] = []
    refs: list[TypeRef] = []
    if isinstance(d, PatchDecl) and d.node is not None:
        refs = [f.type for f in d.node.fields]
    else:
        refs = _type_refs(d)
    for r in refs:
        out += list(r.named_types())
    return out


def _closure(schema: Schema, roots: Iterable[Decl]) -> set[str]:
    seen: set[str] = set()
    stack = list(roots)
    while stack:
        d = stack.pop()
        if d.name in seen:
            continue
        seen.add(d.name)
        if isinstance(d, Extern):
            continue
        stack += _contained(schema, d)
    return seen


def _compute_capabilities(c: Checker, schema: Schema) -> None:
    all_decls: list[Decl] = list(schema.imported) + list(schema.decls) + list(schema.patches.values())
    # Equality: the types marked `@eq` and every type they hold.
    roots = [d for d in [*schema.imported, *schema.decls] if d.attrs.has("eq") and not isinstance(d, Extern)]
    schema.eq_types = _closure(schema, roots)
    for name in sorted(schema.eq_types):
        d = schema.get(name)
        if isinstance(d, Extern) and not d.attrs.has("eq"):
            c.error(d.loc, f"extern `{d.name}` is held by a type with equality but does not declare `@eq`")
    # Debug text and JSON: every type unless it opts out; a type that has one must only
    # hold types that have it too.
    for flag, attr, target, what in (("debug", "nodebug", "debug_types", "debug text"),
                                     ("json", "nojson", "json_types", "a JSON form")):
        has = {d.name for d in all_decls if not d.attrs.has(attr)}
        setattr(schema, target, has)
        for d in all_decls:
            if d.name not in has or isinstance(d, Extern):
                continue
            for inner in _contained(schema, d):
                if inner.name not in has:
                    c.error(d.loc, f"{d.doc_kind} `{d.name}` has {what} but holds `{inner.name}`, "
                                   f"which has none (`@{attr}`)")
