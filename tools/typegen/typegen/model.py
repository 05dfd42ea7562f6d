"""The schema as a model: declarations, fields, variants and type references.

The parser fills these classes; `validate.load_schema` checks them and resolves every
type reference; the `Schema` object then answers the questions the emitters ask
(declaration order, which types have equality, debug text or JSON, the tree of state
nodes and the entries of their node patches, the texts that JSON readers expect).
"""

from __future__ import annotations

import os

from dataclasses import dataclass, field as dc_field
from typing import Iterator, Optional, Union

from .errors import Loc

# Scalar types of the language. `path` is a file-system path (JSON: a string) and
# `json` any JSON value.
PRIMITIVES = ("bool", "u8", "i32", "i64", "u32", "u64", "usize", "f32", "f64", "string", "path", "json")
INTEGER_RANGES = {
    "u8": (0, 2**8 - 1),
    "i32": (-(2**31), 2**31 - 1),
    "i64": (-(2**63), 2**63 - 1),
    "u32": (0, 2**32 - 1),
    "u64": (0, 2**64 - 1),
    "usize": (0, 2**64 - 1),
}
FLOATS = ("f32", "f64")

# The schema set of files loaded without one (the store's) and its namespace.
DEFAULT_SET = "store"
DEFAULT_NAMESPACE = "ostrel::store"
# The emitters write every set as if it were the default one, and `cli.relocate` moves the text
# to the set's namespace; the types a set imports from the default set are spelled in this
# namespace until then, so that the move leaves them where they are.
IMPORTED_DEFAULT_NAMESPACE = "ostrel::imported_store"


@dataclass(eq=False)
class TypeRef:
    """A written type.

    kind is one of: "prim" (name is the primitive), "named" (name is a declared type),
    "optional" (`T?`), "list" (`[T]`), "map" (`{T}`, string keys), "pair" (`(A, B)`),
    "box" (`box<T>`, an owned indirection for recursive types) and "shared"
    (`shared<T>`, a shared immutable value).
    """

    kind: str
    loc: Loc
    name: str = ""
    args: tuple["TypeRef", ...] = ()
    decl: Optional["Decl"] = None  # set by the validator for "named"

    @property
    def inner(self) -> "TypeRef":
        return self.args[0]

    def __str__(self) -> str:
        if self.kind in ("prim", "named"):
            return self.name
        if self.kind == "optional":
            return f"{self.inner}?"
        if self.kind == "list":
            return f"[{self.inner}]"
        if self.kind == "map":
            return "{" + str(self.inner) + "}"
        if self.kind == "pair":
            return f"({self.args[0]}, {self.args[1]})"
        return f"{self.kind}<{self.inner}>"

    def walk(self) -> Iterator["TypeRef"]:
        """This reference and every reference inside it."""
        yield self
        for a in self.args:
            yield from a.walk()

    def named_types(self) -> Iterator["Decl"]:
        for t in self.walk():
            if t.kind == "named" and t.decl is not None:
                yield t.decl

    @property
    def is_optional(self) -> bool:
        return self.kind == "optional"

    def strip_optional(self) -> "TypeRef":
        return self.inner if self.kind == "optional" else self


@dataclass(eq=False)
class Literal:
    """A default value: kind is "int", "float", "string", "bool" or "ident"."""

    kind: str
    value: Union[int, float, str, bool]
    loc: Loc

    def __str__(self) -> str:
        if self.kind == "string":
            return '"' + str(self.value).replace("\\", "\\\\").replace('"', '\\"') + '"'
        if self.kind == "bool":
            return "true" if self.value else "false"
        return str(self.value)


@dataclass(eq=False)
class Attr:
    name: str
    value: Optional[Literal]
    loc: Loc


class Attrs:
    """Attributes of one declaration, field or variant, by name."""

    def __init__(self, items: Optional[list[Attr]] = None):
        self.items: list[Attr] = list(items or [])

    def has(self, name: str) -> bool:
        return any(a.name == name for a in self.items)

    def get(self, name: str, default=None):
        for a in self.items:
            if a.name == name:
                return a.value.value if a.value is not None else True
        return default

    def attr(self, name: str) -> Optional[Attr]:
        for a in self.items:
            if a.name == name:
                return a
        return None

    def __iter__(self) -> Iterator[Attr]:
        return iter(self.items)


@dataclass(eq=False)
class Field:
    name: str
    type: TypeRef
    loc: Loc
    default: Optional[Literal] = None
    attrs: Attrs = dc_field(default_factory=Attrs)
    key: str = ""  # JSON key, set by the validator
    doc: list[str] = dc_field(default_factory=list)  # comment lines written just above it

    @property
    def has_default(self) -> bool:
        return self.default is not None


def read_fields(fields: list[Field]) -> list[Field]:
    """The fields a reader looks for, in declared order: all but the `@write_only` ones."""
    return [f for f in fields if not f.attrs.has("write_only")]


@dataclass(eq=False)
class Variant:
    name: str
    loc: Loc
    shape: str  # "unit", "struct" or "newtype"
    fields: list[Field] = dc_field(default_factory=list)
    payload: Optional[TypeRef] = None  # newtype variants
    # A newtype variant written with two values, `V(A, B)`: its payload is the pair (A, B), and
    # its JSON reader names a tuple variant in its errors.
    tuple: bool = False
    attrs: Attrs = dc_field(default_factory=Attrs)
    order: Optional[int] = None  # commands: the declared position
    dotted: Optional[str] = None  # commands: the dotted name
    json_name: str = ""  # tag value, set by the validator
    index: int = 0  # position in the enum, set by the validator
    doc: list[str] = dc_field(default_factory=list)


@dataclass(eq=False)
class Decl:
    name: str
    loc: Loc
    attrs: Attrs
    doc: list[str] = dc_field(default_factory=list, kw_only=True)
    # The schema set that declares the type and its C++ namespace (set by the validator).
    schema_set: str = dc_field(default=DEFAULT_SET, kw_only=True)
    namespace: str = dc_field(default=DEFAULT_NAMESPACE, kw_only=True)

    kind = "decl"

    @property
    def doc_kind(self) -> str:
        return self.kind


@dataclass(eq=False)
class Record(Decl):
    fields: list[Field] = dc_field(default_factory=list)
    is_node: bool = False
    parent: Optional[tuple[str, str, Loc]] = None  # (node type, field name, loc) of `in Node.field`

    kind = "record"

    @property
    def doc_kind(self) -> str:
        return "node" if self.is_node else "record"

    def field(self, name: str) -> Optional[Field]:
        for f in self.fields:
            if f.name == name:
                return f
        return None


@dataclass(eq=False)
class Enum(Decl):
    variants: list[Variant] = dc_field(default_factory=list)
    is_commands: bool = False

    kind = "enum"

    @property
    def doc_kind(self) -> str:
        return "command set" if self.is_commands else "enum"

    @property
    def unit_only(self) -> bool:
        """Held as a C++ `enum class`: every variant without data, and not `@flat` (a flat enum is
        a struct, whatever its variants)."""
        return all(v.shape == "unit" for v in self.variants) and not self.attrs.has("flat")

    @property
    def external(self) -> bool:
        return self.attrs.has("external")

    @property
    def flat(self) -> bool:
        """Held in C++ as one struct: the variant's kind and the variants' data as members."""
        return self.attrs.has("flat")

    @property
    def tag(self) -> Optional[str]:
        """The tag key of an internally tagged enum; None when externally tagged."""
        if self.external:
            return None
        return str(self.attrs.get("tag", "kind"))

    def variant(self, name: str) -> Optional[Variant]:
        for v in self.variants:
            if v.name == name:
                return v
        return None


@dataclass(eq=False)
class Newtype(Decl):
    inner: Optional[TypeRef] = None

    kind = "newtype"


@dataclass(eq=False)
class Extern(Decl):
    kind = "extern"


@dataclass(eq=False)
class PatchDecl(Decl):
    """The node patch of a node; not written in the schema, derived from the node."""

    node: Optional[Record] = None

    kind = "patch"


@dataclass(frozen=True)
class PatchEntry:
    """One entry of a node patch.

    op is "set", "set_or_clear", "map" (whole map), "minsert", "mremove",
    "linsert", "lremove", "lappend" or "list" (whole list).
    """

    name: str
    op: str
    field: Field


def node_patch_entries(node: Record) -> list[PatchEntry]:
    """Entries of a node's patch in their fixed order.

    For each node field in declared order: a map gives its whole value, then
    `_minsert` and `_mremove`; a list gives `_linsert`, `_lremove`, `_lappend` and then
    its whole value; an optional field is set or cleared; any other field is set.
    """
    out: list[PatchEntry] = []
    for f in node.fields:
        t = f.type
        if t.kind == "map":
            out += [PatchEntry(f.name, "map", f), PatchEntry(f.name + "_minsert", "minsert", f),
                    PatchEntry(f.name + "_mremove", "mremove", f)]
        elif t.kind == "list":
            out += [PatchEntry(f.name + "_linsert", "linsert", f), PatchEntry(f.name + "_lremove", "lremove", f),
                    PatchEntry(f.name + "_lappend", "lappend", f), PatchEntry(f.name, "list", f)]
        elif t.kind == "optional":
            out.append(PatchEntry(f.name, "set_or_clear", f))
        else:
            out.append(PatchEntry(f.name, "set", f))
    return out


def count_words(n: int, one: str = "element", many: str = "elements") -> str:
    return f"{n} {one if n == 1 else many}"


def output_prefix(namespace: str) -> str:
    """Where a schema set's headers go under its output directory: `ostrel/tasks/gen/` for
    the namespace `ostrel::tasks`."""
    return namespace.replace("::", "/") + "/gen/"


@dataclass
class SchemaSet:
    """One component's schema: its name (what `import` names), C++ namespace, files and the
    schema sets it may import (its component's dependencies)."""

    name: str = DEFAULT_SET
    namespace: str = DEFAULT_NAMESPACE
    files: list[str] = dc_field(default_factory=list)
    depends: list[str] = dc_field(default_factory=list)

    @property
    def prefix(self) -> str:
        return output_prefix(self.namespace)


class Schema:
    """A validated schema set. Built by `validate.load_schema`.

    `decls` are the set's own declarations; the types of the sets it imports are known by name
    (`get`, `by_name`) and in `imported`, but no emitter writes them."""

    def __init__(self, decls: list[Decl], files: list[str], own: Optional[SchemaSet] = None,
                 imported: Optional[list[Decl]] = None):
        self.files = files
        self.own = own or SchemaSet(files=list(files))
        self.decls: list[Decl] = decls  # declaration order: files in order, then position
        self.imported: list[Decl] = list(imported or [])
        # The imported schema sets by name.
        self.imported_sets: dict[str, SchemaSet] = {}
        self.by_name: dict[str, Decl] = {d.name: d for d in [*self.imported, *decls]}
        self.patches: dict[str, PatchDecl] = {}
        self.eq_types: set[str] = set()
        self.debug_types: set[str] = set()
        self.json_types: set[str] = set()

    # The headers of an imported set that exist per schema file (`<stem>.hpp`, `<stem>_json.hpp`);
    # any other is the set's one header of that name.
    PER_FILE_HEADERS = {"types.hpp": ".hpp", "json.hpp": "_json.hpp"}

    def imported_headers(self, name: str, used_by: Optional[list["Decl"]] = None) -> list[str]:
        """The headers of the imported types that the given declarations (by default all of the
        set's own) hold, for the include blocks of generated headers: for the types and their
        codecs the header of each one's schema file (which includes what it holds in turn), so
        that a file holding a few imported types does not read the whole imported set;
        otherwise `"<prefix><name>"` of each imported set."""
        decls = self.decls if used_by is None else used_by
        out: set[str] = set()
        suffix = self.PER_FILE_HEADERS.get(name)
        for d in decls:
            for r in member_refs(d):
                for t in r.walk():
                    if t.kind == "named" and t.decl is not None and t.decl.schema_set != self.own.name \
                            and t.decl.schema_set in self.imported_sets and not isinstance(t.decl, Extern):
                        prefix = self.imported_sets[t.decl.schema_set].prefix
                        if suffix is None:
                            out.add(f'"{prefix}{name}"')
                        else:
                            stem = os.path.splitext(os.path.basename(t.decl.loc.file))[0]
                            out.add(f'"{prefix}{stem}{suffix}"')
        return sorted(out)

    # Kinds of declaration -------------------------------------------------------------

    def get(self, name: str) -> Optional[Decl]:
        return self.by_name.get(name) or self.patches.get(name)

    @property
    def records(self) -> list[Record]:
        return [d for d in self.decls if isinstance(d, Record)]

    @property
    def nodes(self) -> list[Record]:
        return [d for d in self.records if d.is_node]

    @property
    def enums(self) -> list[Enum]:
        return [d for d in self.decls if isinstance(d, Enum) and not d.is_commands]

    @property
    def newtypes(self) -> list[Newtype]:
        return [d for d in self.decls if isinstance(d, Newtype)]

    @property
    def externs(self) -> list[Extern]:
        return [d for d in self.decls if isinstance(d, Extern)]

    @property
    def command_enum(self) -> Optional[Enum]:
        for d in self.decls:
            if isinstance(d, Enum) and d.is_commands:
                return d
        return None

    @property
    def commands(self) -> list[Variant]:
        e = self.command_enum
        return list(e.variants) if e else []

    def _role(self, attr: str) -> Optional[Enum]:
        for d in self.decls:
            if isinstance(d, Enum) and d.attrs.has(attr):
                return d
        return None

    @property
    def scope_enum(self) -> Optional[Enum]:
        return self._role("scopes")

    @property
    def patch_enum(self) -> Optional[Enum]:
        return self._role("patches")

    # The node tree --------------------------------------------------------------------

    @property
    def root_node(self) -> Optional[Record]:
        for n in self.nodes:
            if n.parent is None:
                return n
        return None

    def parent_of(self, node: Record) -> Optional[tuple[Record, Field]]:
        if node.parent is None:
            return None
        p = self.by_name[node.parent[0]]
        assert isinstance(p, Record)
        f = p.field(node.parent[1])
        assert f is not None
        return p, f

    def node_path(self, node: Record) -> list[tuple[Record, Field]]:
        """(parent, field) steps from the root down to the node."""
        steps: list[tuple[Record, Field]] = []
        cur = node
        while True:
            up = self.parent_of(cur)
            if up is None:
                break
            steps.append(up)
            cur = up[0]
        steps.reverse()
        return steps

    def keyed_path(self, node: Record) -> list[Record]:
        """The nodes on the way to `node` (itself included) that sit in id-keyed maps."""
        out: list[Record] = []
        for parent, f in self.node_path(node):
            if f.type.kind == "map":
                out.append(self.by_name[f.type.inner.name])  # type: ignore[arg-type]
        return out

    def children(self, node: Record) -> list[tuple[Field, Record]]:
        """Child nodes of a node in field order, with the field that holds each."""
        out: list[tuple[Field, Record]] = []
        for f in node.fields:
            t = f.type.inner if f.type.kind == "map" else f.type
            if t.kind == "named" and isinstance(t.decl, Record) and t.decl.is_node:
                out.append((f, t.decl))
        return out

    def keyed_nodes(self) -> list[Record]:
        """The nodes that sit in an id-keyed map of their parent, in declaration order."""
        out: list[Record] = []
        for n in self.nodes:
            up = self.parent_of(n)
            if up is not None and up[1].type.kind == "map":
                out.append(n)
        return out

    @staticmethod
    def scope_id_name(node: Record) -> str:
        """The field of the scope records that holds the id of a keyed node ("scene_id")."""
        from .naming import snake_case

        return snake_case(node.name) + "_id"

    def scope_variant(self, node: Record) -> Optional[Variant]:
        """The variant of the scope enum that names this node."""
        e = self.scope_enum
        return e.variant(node.name) if e is not None else None

    def scope_record(self, node: Record) -> Optional[Record]:
        """The scope record that the node's scope variant wraps (`ClipScope` for `Clip`)."""
        v = self.scope_variant(node)
        if v is None or v.payload is None or not isinstance(v.payload.decl, Record):
            return None
        return v.payload.decl

    def patch_of(self, node: Record) -> PatchDecl:
        return self.patches[node.name + "Patch"]

    @staticmethod
    def patch_entries(node: Record) -> list[PatchEntry]:
        return node_patch_entries(node)

    # Capabilities ---------------------------------------------------------------------

    def has_eq(self, name: str) -> bool:
        return name in self.eq_types

    def has_debug(self, name: str) -> bool:
        return name in self.debug_types

    def has_json(self, name: str) -> bool:
        return name in self.json_types

    # Texts of JSON readers ------------------------------------------------------------

    @staticmethod
    def expect_struct(record: Record) -> str:
        return f"struct {record.name}"

    @staticmethod
    def expect_struct_len(record: Record) -> str:
        return f"struct {record.name} with {count_words(len(read_fields(record.fields)))}"

    @staticmethod
    def expect_struct_variant(enum: Enum, variant: Variant) -> str:
        return f"struct variant {enum.name}::{variant.name} with {count_words(len(variant.fields))}"

    @staticmethod
    def expect_enum(enum: Enum) -> str:
        if enum.external:
            return f"enum {enum.name}"
        return f"internally tagged enum {enum.name}"

    @staticmethod
    def variant_list_text(enum: Enum) -> str:
        """The list of an unknown-variant message: `A`, `A` or `B`, one of `A`, `B`, `C`."""
        names = [f"`{v.json_name}`" for v in enum.variants]
        if not names:
            return "there are no variants"
        if len(names) == 1:
            return "expected " + names[0]
        if len(names) == 2:
            return f"expected {names[0]} or {names[1]}"
        return "expected one of " + ", ".join(names)


def member_refs(d: "Decl") -> list[TypeRef]:
    """The type references of a declaration's members."""
    if isinstance(d, Record):
        return [f.type for f in d.fields]
    if isinstance(d, Enum):
        out: list[TypeRef] = []
        for v in d.variants:
            out += [f.type for f in v.fields]
            if v.payload is not None:
                out.append(v.payload)
        return out
    if isinstance(d, Newtype) and d.inner is not None:
        return [d.inner]
    return []


@dataclass
class FlatMember:
    """A member of a flat enum: its name, type and the variants that use it."""

    name: str
    type: TypeRef
    variants: list[str]


def flat_member_of(v: "Variant", f: Optional["Field"] = None) -> str:
    """The member that holds a newtype variant's payload, or a struct variant's field."""
    if f is not None:
        return str(f.attrs.get("member") or f.name)
    return str(v.attrs.get("member") or "value")


def flat_members(e: "Enum") -> list[FlatMember]:
    """The members of a flat enum in order of first use."""
    out: dict[str, FlatMember] = {}
    for v in e.variants:
        items = [(flat_member_of(v), v.payload)] if v.shape == "newtype" else \
            [(flat_member_of(v, f), f.type) for f in v.fields]
        for name, t in items:
            if name in out:
                out[name].variants.append(v.name)
            else:
                out[name] = FlatMember(name, t, [v.name])
    return list(out.values())


def flat_initial(e: "Enum") -> Optional["Variant"]:
    """The variant a default flat enum holds: the one marked `@initial`, else the first."""
    marked = [v for v in e.variants if v.attrs.has("initial")]
    return marked[0] if marked else (e.variants[0] if e.variants else None)
