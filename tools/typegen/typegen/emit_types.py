"""Emitter of the plain C++ types of a schema.

Writes, under `ostrel/store/gen/` of the output directory:

- `box.hpp`: `Box<T>`, the owned indirection of recursive types;
- `enums.hpp`: the enums without data as `enum class`, and `CommandKindId`;
- `types.hpp`: every record, newtype and enum with data, the command payloads in namespace
  `cmd`, `CommandKind` and the types that hold commands, in dependency order;
- `command_kind.cpp`: copy, destruction and equality of `CommandKind`, each one `switch`;
- `names.hpp`, `names.cpp`: dotted and variant names of the commands, recognition of a
  dotted name, the requirement of each request, and the variant names of the enums.

Node patches and the types that carry them (`PatchKind` and its holders) are left to the
patch emitter. The output depends on the schema only, so it is the same on every run.
"""

from __future__ import annotations

import os
from typing import Iterable, Optional

from . import cpp
from .cpp import member_decl, qualified, type_cpp
from .emit_common import BANNER, Writer, close_namespace, doc_lines, include_block, open_source
from .errors import SchemaError
from .model import Decl, Enum, Extern, Newtype, Record, Schema, TypeRef, Variant, flat_initial, flat_member_of, flat_members

PREFIX = "ostrel/store/gen/"
OUTPUT_FILES = [PREFIX + n for n in ("box.hpp", "enums.hpp", "types.hpp", "command_kind.hpp", "command_kind.cpp",
                                     "names.hpp", "names.cpp")]


def file_outputs(stems: Iterable[str]) -> list[str]:
    """The outputs that depend on the names of the schema files: a types header per file."""
    return [f"{PREFIX}{stem}.hpp" for stem in stems]

def _banner(schema: Schema) -> str:
    return BANNER


# Ordering -------------------------------------------------------------------------------


def _deps(ref: TypeRef, through_list: bool = False) -> list[tuple[Decl, bool]]:
    """Declared types a member of this type needs, each with whether it is reached through a
    list (a `std::vector` member may name a type that is not complete yet). Boxes need none."""
    if ref.kind in ("box", "shared"):
        return []
    if ref.kind == "named":
        return [(ref.decl, through_list)] if ref.decl is not None else []
    out: list[tuple[Decl, bool]] = []
    for a in ref.args:
        out += _deps(a, through_list or ref.kind == "list")
    return out


def _is_unit_enum(d: Decl) -> bool:
    return isinstance(d, Enum) and not d.is_commands and d.unit_only


def type_order(schema: Schema) -> list[Decl]:
    """The declarations of types.hpp, each after the types its members need.

    Among the types that are ready, the one declared first comes first, so the order only
    changes when the schema does. A type that holds itself through a list (a menu item with
    its submenu's items) is placed before what it needs through the list.
    """
    memo: dict[str, bool] = {}
    decls = [d for d in schema.decls
             if cpp.emitted_decl(d) and not _is_unit_enum(d) and not cpp.holds_patch(schema, d, memo)]
    names = {d.name for d in decls}
    hard: dict[str, set[str]] = {}
    soft: dict[str, set[str]] = {}
    for d in decls:
        deps = [(x.name, lst) for r in cpp.member_types(d) for x, lst in _deps(r) if x.name in names and x.name != d.name]
        hard[d.name] = {n for n, lst in deps if not lst}
        soft[d.name] = {n for n, lst in deps if lst}
    done: set[str] = set()
    order: list[Decl] = []
    pending = list(decls)
    while pending:
        pick = next((d for d in pending if hard[d.name] | soft[d.name] <= done), None)
        if pick is None:
            pick = next((d for d in pending if hard[d.name] <= done), None)
        if pick is None:
            cycle = ", ".join(d.name for d in pending)
            raise SchemaError.at(pending[0].loc, f"types hold each other by value and need a `box<...>`: {cycle}")
        order.append(pick)
        done.add(pick.name)
        pending.remove(pick)
    return order


# box.hpp ----------------------------------------------------------------------------------

BOX_HPP = """\
#pragma once
{banner}
#include <utility>

namespace ostrel::store {{

// A value held through its own allocation, so that types can hold each other recursively
// (a command carries a menu whose items carry commands). Copies are deep and comparison
// compares the held values. A box that was moved from holds nothing: it may only be
// assigned to, copied, compared or destroyed (an empty box equals only an empty box).
//
// The members that need T complete are defined out of the class, so that a type holding a
// Box<T> can be declared, and its inline members compiled, while T is still incomplete.
template <class T>
class Box {{
 public:
  Box();
  Box(const T& value);
  Box(T&& value);
  Box(const Box& other);
  Box(Box&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {{}}
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept {{
    std::swap(value_, other.value_);
    return *this;
  }}
  ~Box();

  T& operator*() {{ return *value_; }}
  const T& operator*() const {{ return *value_; }}
  T* operator->() {{ return value_; }}
  const T* operator->() const {{ return value_; }}
  T* get() {{ return value_; }}
  const T* get() const {{ return value_; }}
  bool valueless_after_move() const {{ return value_ == nullptr; }}

  template <class U>
  friend bool operator==(const Box<U>& a, const Box<U>& b);

 private:
  T* value_;
}};

template <class T>
Box<T>::Box() : value_(new T()) {{}}

template <class T>
Box<T>::Box(const T& value) : value_(new T(value)) {{}}

template <class T>
Box<T>::Box(T&& value) : value_(new T(std::move(value))) {{}}

template <class T>
Box<T>::Box(const Box& other) : value_(other.value_ ? new T(*other.value_) : nullptr) {{}}

template <class T>
Box<T>& Box<T>::operator=(const Box& other) {{
  if (this != &other) {{
    Box copy(other);
    std::swap(value_, copy.value_);
  }}
  return *this;
}}

template <class T>
Box<T>::~Box() {{
  delete value_;
}}

template <class U>
bool operator==(const Box<U>& a, const Box<U>& b) {{
  if (a.value_ == nullptr || b.value_ == nullptr) return a.value_ == b.value_;
  return *a.value_ == *b.value_;
}}

}}  // namespace ostrel::store
"""


# enums.hpp --------------------------------------------------------------------------------


def _underlying(n: int) -> str:
    return "std::uint8_t" if n <= 256 else "std::uint16_t"


def emit_enums(schema: Schema) -> str:
    w = Writer()
    w("#pragma once")
    w(_banner(schema))
    w("#include <cstdint>")
    w()
    w("namespace ostrel::store {")
    w()
    for e in schema.enums:
        if not e.unit_only:
            continue
        doc_lines(w, e.doc)
        w(f"enum class {e.name} : {_underlying(len(e.variants))} {{")
        w.indent()
        for v in e.variants:
            doc_lines(w, v.doc)
            w(f"{v.name},")
        w.dedent()
        w("};")
        w()
    cs = schema.command_enum
    if cs is not None:
        w(f"// The commands in their declared order; the value is the command's position.")
        w(f"enum class {cs.name}Id : std::uint16_t {{")
        w.indent()
        for v in cs.variants:
            w(f"{v.name} = {v.order},")
        w.dedent()
        w("};")
        w()
    return close_namespace(w)


# types.hpp --------------------------------------------------------------------------------


def _eq(schema: Schema, name: str, type_name: str) -> Optional[str]:
    if schema.has_eq(name):
        return f"bool operator==(const {type_name}&) const = default;"
    return None


def _emit_struct(w: Writer, name: str, fields, eq_line: Optional[str], extra: Iterable[str] = (),
                 doc: Iterable[str] = ()) -> None:
    doc_lines(w, doc)
    w(f"struct {name} {{")
    w.indent()
    for f in fields:
        doc_lines(w, f.doc)
        w(member_decl(f))
    extra = list(extra)
    if extra:
        if fields:
            w()
        w.block(extra)
    if eq_line:
        if fields or extra:
            w()
        w(eq_line)
    w.dedent()
    w("};")


def _record_extras(r: Record) -> list[str]:
    """Members that attributes add: the type's name, hand-written member functions, the field
    visitor."""
    out: list[str] = []
    if r.attrs.has("type_name"):
        out.append(f'static constexpr std::string_view kTypeName = "{r.name}";')
    if r.attrs.has("declare"):
        out.append("// Written by hand.")
        out.append(str(r.attrs.get("declare")) + ";")
    if r.attrs.has("visit"):
        out.append("// Calls f(key, member) for every field, in declared order.")
        out.append("template <class F>")
        if r.fields:
            out.append("void for_each_field(F&& f) const {")
            for fl in r.fields:
                out.append(f'  f(std::string_view("{fl.key}"), {cpp.cpp_member(fl.name)});')
            out.append("}")
        else:
            out.append("void for_each_field(F&&) const {}")
    return out


def _emit_record(w: Writer, schema: Schema, r: Record) -> None:
    _emit_struct(w, r.name, r.fields, _eq(schema, r.name, r.name), extra=_record_extras(r), doc=r.doc)


def _emit_flat_enum(w: Writer, schema: Schema, e: Enum) -> None:
    """A `@flat` enum: `kind` (absent with one variant) and the variants' data as members, with a
    factory per variant that has `@make`."""
    members = flat_members(e)
    single = len(e.variants) == 1
    doc_lines(w, e.doc)
    w(f"struct {e.name} {{")
    w.indent()
    if e.attrs.has("type_name"):
        w(f'static constexpr std::string_view kTypeName = "{e.name}";')
    if e.attrs.has("declare"):
        w("// Written by hand.")
        w(str(e.attrs.get("declare")) + ";")
    if not single:
        w(f"enum class Kind : {_underlying(len(e.variants))} {{ {', '.join(v.name for v in e.variants)} }};")
        initial = flat_initial(e)
        w(f"Kind kind = Kind::{initial.name if initial else e.variants[0].name};")
    for m in members:
        w(f"{type_cpp(m.type)} {m.name}{cpp.member_init_for_type(m.type)};  // {', '.join(m.variants)}")
    makes = [v for v in e.variants if v.attrs.has("make")]
    if makes:
        w()
    for v in makes:
        items = [(flat_member_of(v), v.payload)] if v.shape == "newtype" else \
            [(flat_member_of(v, f), f.type) for f in v.fields]
        params = ", ".join(f"{type_cpp(t)} {n}" for n, t in items)
        w(f"static {e.name} {v.attrs.get('make')}({params}) {{")
        w(f"  {e.name} out;")
        if not single:
            w(f"  out.kind = Kind::{v.name};")
        for n, _ in items:
            w(f"  out.{n} = std::move({n});")
        w("  return out;")
        w("}")
    if schema.has_eq(e.name):
        w()
        w(f"bool operator==(const {e.name}&) const = default;")
    w.dedent()
    w("};")
    if not single:
        w()
        w(f"// The declared name of a variant of `{e.name}` (\"{e.variants[0].name}\").")
        w(f"std::string_view variant_name({e.name}::Kind kind) noexcept;")


def _emit_newtype(w: Writer, schema: Schema, n: Newtype) -> None:
    assert n.inner is not None
    extra = []
    inner = n.inner
    if inner.kind == "prim" and inner.name in ("string", "i32", "i64", "u32", "u64", "usize"):
        extra.append(f"auto operator<=>(const {n.name}&) const = default;")
    init = "{}" if inner.kind == "prim" and inner.name not in ("string", "path", "json") else ""
    doc_lines(w, n.doc)
    w(f"struct {n.name} {{")
    w.indent()
    w(f"{type_cpp(inner)} value{init};")
    if extra or schema.has_eq(n.name):
        w()
    w.block(extra)
    if schema.has_eq(n.name):
        w(f"bool operator==(const {n.name}&) const = default;")
    w.dedent()
    w("};")


def newtype_held_directly(e: Enum, v: Variant) -> bool:
    """A newtype variant holds its payload as the alternative itself when the payload is a
    declared record or enum that no other variant of the enum holds; otherwise it gets a
    wrapper struct named after the variant with one member `value`."""
    if v.payload is None or v.payload.kind != "named":
        return False
    if isinstance(v.payload.decl, Enum) and v.payload.decl.unit_only:
        return False
    same = [u for u in e.variants if u.shape == "newtype" and u.payload is not None and u.payload.kind == "named"
            and u.payload.name == v.payload.name]
    return len(same) == 1


def enum_helper_names(e: Enum) -> tuple[str, str]:
    """Names of the nested kind enum and variant alias, avoiding the variants' names."""
    names = {v.name for v in e.variants}
    kind = "Kind" if "Kind" not in names else "Tag"
    value = "Value" if "Value" not in names else "Alternatives"
    return kind, value


def alternative_name(e: Enum, v: Variant) -> str:
    """C++ spelling of the variant's alternative inside the enum struct."""
    if v.shape == "newtype" and newtype_held_directly(e, v):
        assert v.payload is not None and v.payload.decl is not None
        # Named through the alias `using V = Payload;` unless the names are the same.
        return v.name if v.payload.decl.name != v.name else qualified(v.payload.decl)
    return v.name


def _wrapped(w: Writer, head: str, items: list[str], tail: str) -> None:
    """`head item, item tail` on one line when it fits in 100 columns, else one item a line."""
    one = head + (" " if head.endswith("{") else "") + ", ".join(items) + (" " if head.endswith("{") else "") + tail
    if len("  " * w.depth + one) <= 100:
        w(one)
        return
    w(head)
    for i, item in enumerate(items):
        w("    " + item + ("," if i + 1 < len(items) or head.endswith("{") else ""))
    w(tail)


def special_member_decls(w: Writer, name: str, value: str, has_eq: bool) -> None:
    """Copy, move, destruction (and equality) of a struct holding a variant, declared here and
    defined once by `special_member_defs`: inline, each would instantiate the variant's own
    member for every alternative in every source that copies, destroys or compares the type."""
    w(f"{name}(const {name}& other);")
    w(f"{name}({name}&& other) noexcept(std::is_nothrow_move_constructible_v<{value}>);")
    w(f"{name}& operator=(const {name}& other);")
    w(f"{name}& operator=({name}&& other) noexcept(std::is_nothrow_move_assignable_v<{value}>);")
    w(f"~{name}();")
    if has_eq:
        w(f"bool operator==(const {name}& other) const;")


def special_member_defs(w: Writer, name: str, value: str, has_eq: bool) -> None:
    """The definitions of what `special_member_decls` declares."""
    q = f"{name}::{value}"
    w(f"{name}::{name}(const {name}&) = default;")
    w(f"{name}::{name}({name}&&) noexcept(std::is_nothrow_move_constructible_v<{q}>) = default;")
    w(f"{name}& {name}::operator=(const {name}&) = default;")
    w(f"{name}& {name}::operator=({name}&&) noexcept(std::is_nothrow_move_assignable_v<{q}>) = default;")
    w(f"{name}::~{name}() = default;")
    if has_eq:
        w(f"bool {name}::operator==(const {name}&) const = default;")


VARIANTS_NAMESPACE = "variants"


def _emit_data_enum(w: Writer, schema: Schema, e: Enum) -> None:
    """An enum with data: a struct holding a `std::variant` of one struct per variant.

    The variants' structs are defined ahead at namespace scope, in `variants::<Enum>`, and
    named inside the enum by aliases (`ActiveScreen::Project`): a struct nested in the enum
    would not count as default-constructible inside it, which `std::variant` needs.
    """
    has_eq = schema.has_eq(e.name)
    kind, value = enum_helper_names(e)
    ns = f"{VARIANTS_NAMESPACE}::{e.name}"
    own = [v for v in e.variants if not (v.shape == "newtype" and newtype_held_directly(e, v))]
    if own:
        w(f"namespace {ns} {{")
        w()
        for i, v in enumerate(own):
            if i:
                w()
            eq_line = f"bool operator==(const {v.name}&) const = default;" if has_eq else None
            if v.shape == "newtype":
                assert v.payload is not None
                doc_lines(w, v.doc)
                w(f"struct {v.name} {{")
                w.indent()
                w(f"{type_cpp(v.payload)} value{cpp.member_init_for_type(v.payload)};")
                if eq_line:
                    w()
                    w(eq_line)
                w.dedent()
                w("};")
            else:
                _emit_struct(w, v.name, v.fields, eq_line, doc=v.doc)
        w()
        w(f"}}  // namespace {ns}")
        w()
    doc_lines(w, e.doc)
    w(f"struct {e.name} {{")
    w.indent()
    if e.attrs.has("type_name"):
        w(f'static constexpr std::string_view kTypeName = "{e.name}";')
    for v in e.variants:
        if v in own:
            w(f"using {v.name} = {ns}::{v.name};")
        else:
            assert v.payload is not None and v.payload.decl is not None
            if v.payload.decl.name != v.name:
                w(f"using {v.name} = {qualified(v.payload.decl)};")
    if e.variants:
        w()
    _wrapped(w, f"enum class {kind} : {_underlying(len(e.variants))} {{", [v.name for v in e.variants], "};")
    _wrapped(w, f"using {value} = std::variant<", [alternative_name(e, v) for v in e.variants], ">;")
    w()
    w(f"{e.name}() = default;")
    if e.variants:
        # Defined in names.cpp: an inline body would instantiate the variant's constructor for
        # every alternative in every source that includes the header.
        w("// One value of each alternative (defined in names.cpp).")
    for v in e.variants:
        w(f"{e.name}({alternative_name(e, v)} v);")
    special_member_decls(w, e.name, value, has_eq)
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


def _emit_command_traits(w: Writer, cs: Enum) -> None:
    idt = f"{cs.name}Id"
    w("// Traits<P>: whether P is a command payload, its command and whether it has fields.")
    w("template <class P>")
    w("struct Traits {")
    w("  static constexpr bool is_payload = false;")
    w("};")
    w(f"template <{idt} Id, bool HasFields>")
    w("struct PayloadTraits {")
    w("  static constexpr bool is_payload = true;")
    w(f"  static constexpr {idt} id = Id;")
    w("  static constexpr bool has_fields = HasFields;")
    w("};")
    for v in cs.variants:
        flag = "true" if v.fields else "false"
        w(f"template <> struct Traits<{v.name}> : PayloadTraits<{idt}::{v.name}, {flag}> {{}};")


def _emit_command_class(w: Writer, schema: Schema, cs: Enum) -> None:
    has_eq = schema.has_eq(cs.name)
    ns = cpp.COMMAND_NAMESPACE
    idt = f"{cs.name}Id"
    first = cs.variants[0].name if cs.variants else None
    w(f"// One command with its payload. The payload lives in its own allocation (none for commands")
    w(f"// without fields), so moving a command is cheap; copy, destruction and equality are one")
    w(f"// `switch` over the id. A command whose payload was moved out is empty: `get_if` gives null")
    w(f"// until it is assigned again.")
    w(f"class {cs.name} {{")
    w(" public:")
    w.indent()
    if first:
        w(f"// The first command, \"{cs.variants[0].json_name}\", with a default payload.")
    w(f"{cs.name}();")
    w(f"template <class P, class D = std::remove_cvref_t<P>>")
    w(f"  requires {ns}::Traits<D>::is_payload")
    w(f"{cs.name}(P&& payload) : id_({ns}::Traits<D>::id) {{")
    w(f"  if constexpr ({ns}::Traits<D>::has_fields) payload_ = new D(std::forward<P>(payload));")
    w("}")
    w(f"{cs.name}(const {cs.name}& other);")
    w(f"{cs.name}({cs.name}&& other) noexcept")
    w("    : id_(other.id_), payload_(std::exchange(other.payload_, nullptr)) {}")
    w(f"{cs.name}& operator=(const {cs.name}& other);")
    w(f"{cs.name}& operator=({cs.name}&& other) noexcept;")
    w(f"~{cs.name}();")
    w()
    w(f"{idt} id() const noexcept {{ return id_; }}")
    w("template <class P>")
    w(f"bool is() const noexcept {{ return id_ == {ns}::Traits<P>::id; }}")
    w("template <class P>")
    w("const P* get_if() const noexcept {")
    w(f"  if (id_ != {ns}::Traits<P>::id) return nullptr;")
    w(f"  if constexpr ({ns}::Traits<P>::has_fields) {{")
    w("    return static_cast<const P*>(payload_);")
    w("  } else {")
    w("    static const P empty{};")
    w("    return &empty;")
    w("  }")
    w("}")
    w("template <class P>")
    w("P* get_if() noexcept {")
    w(f"  return const_cast<P*>(static_cast<const {cs.name}*>(this)->get_if<P>());")
    w("}")
    w("bool valueless_after_move() const noexcept;")
    if has_eq:
        w()
        w(f"bool operator==(const {cs.name}& other) const;")
    w.dedent()
    w()
    w(" private:")
    w(f"  {idt} id_;")
    w("  void* payload_ = nullptr;")
    w("};")


def file_stem(path: str) -> str:
    """The stem of a schema file, which names its generated headers."""
    base = os.path.basename(path)
    return base[:-len(".schema")] if base.endswith(".schema") else base


def stem_of(d: Decl) -> str:
    return file_stem(d.loc.file)


def type_header(stem: str) -> str:
    """The header of the types of one schema file."""
    return f"{PREFIX}{stem}.hpp"


COMMAND_KIND_HPP = PREFIX + "command_kind.hpp"


def _needed_decls(schema: Schema, refs: Iterable[TypeRef]) -> list[Decl]:
    """Declared types (own set, emitted here) that members of these types name, through any
    wrapper: a header includes the headers of all of them, so that every inline member
    (comparison, destruction of boxes and lists) sees complete types."""
    out: list[Decl] = []
    for r in refs:
        for t in r.walk():
            if t.kind == "named" and t.decl is not None and t.decl.schema_set == schema.own.name \
                    and cpp.emitted_decl(t.decl):
                out.append(t.decl)
    return out


def header_deps(schema: Schema, stem: str, decls: list[Decl], payloads: list[Variant]) -> list[str]:
    """The generated headers that the types of one file (and the command payloads declared
    there) need: the headers of the other files whose types they hold, and the command kind's
    for the types that hold a command (whose payloads it does not need)."""
    refs: list[TypeRef] = [r for d in decls if not (isinstance(d, Enum) and d.is_commands) for r in cpp.member_types(d)]
    refs += [f.type for v in payloads for f in v.fields]
    out: set[str] = set()
    for x in _needed_decls(schema, refs):
        if isinstance(x, Enum) and x.is_commands:
            out.add(COMMAND_KIND_HPP)
        elif _is_unit_enum(x):
            continue  # enums.hpp
        elif stem_of(x) != stem:
            out.add(type_header(stem_of(x)))
    return sorted(out)


def check_header_cycles(schema: Schema, per_file: dict[str, tuple[list[Decl], list[Variant]]]) -> None:
    """The headers of the schema files include each other along the types they hold; files
    whose types hold each other (through any wrapper) cannot be split so and are an error."""
    edges = {stem: [h[len(PREFIX):-len(".hpp")] for h in header_deps(schema, stem, *per_file[stem])
                    if h != COMMAND_KIND_HPP] for stem in per_file}
    state: dict[str, int] = {}

    def visit(stem: str, path: list[str]) -> None:
        state[stem] = 1
        for nxt in edges.get(stem, []):
            if state.get(nxt) == 1:
                cycle = path[path.index(nxt):] + [stem, nxt] if nxt in path else [stem, nxt]
                first = next((d for d in per_file[stem][0]), None)
                loc = first.loc if first is not None else per_file[stem][1][0].loc
                raise SchemaError.at(loc, "the types of schema files " + " -> ".join(f"`{c}`" for c in cycle) +
                                     " hold each other; their headers cannot include each other (move the types "
                                     "that close the cycle into one file)")
            if nxt not in state:
                visit(nxt, path + [stem])
        state[stem] = 2

    for stem in sorted(per_file):
        if stem not in state:
            visit(stem, [])


def files_and_decls(schema: Schema) -> dict[str, tuple[list[Decl], list[Variant]]]:
    """Per schema file stem: its types in the order of the headers, and its command payloads."""
    out: dict[str, tuple[list[Decl], list[Variant]]] = {file_stem(f): ([], []) for f in schema.files}
    for d in type_order(schema):
        if isinstance(d, Enum) and d.is_commands:
            continue
        out[stem_of(d)][0].append(d)
    for v in schema.commands:
        out[file_stem(v.loc.file)][1].append(v)
    return out


def data_enums(schema: Schema) -> list[Enum]:
    """The enums with data that the types headers write as a struct holding a variant (the ones
    `emit_file_types` hands to `_emit_data_enum`)."""
    return [d for decls, _ in files_and_decls(schema).values() for d in decls if isinstance(d, Enum) and not d.flat]


def _head(w: Writer, includes: set[str]) -> None:
    w("#pragma once")
    w(BANNER)
    include_block(w, includes)
    w()
    w(f"namespace {cpp.NAMESPACE} {{")
    w()


def emit_file_types(schema: Schema, stem: str, decls: list[Decl], payloads: list[Variant]) -> str:
    """The header of one schema file's types (and of its command payloads)."""
    w = Writer()
    includes = cpp.includes_for(schema, decls) | {"<string_view>"}
    if any(isinstance(d, Enum) for d in decls):
        includes |= {"<variant>", "<utility>", "<cstdint>", "<type_traits>"}
    payload_refs = [f.type for v in payloads for f in v.fields]
    includes |= cpp.includes_for_refs(payload_refs)
    own_refs = [r for d in decls for r in cpp.member_types(d)] + payload_refs
    imported = schema.imported_headers("types.hpp", [d for d in decls]) if decls else []
    _head(w, includes | {'"ostrel/store/gen/box.hpp"', '"ostrel/store/gen/enums.hpp"', '"ostrel/store/gen/names.hpp"',
                         *[f'"{h}"' for h in header_deps(schema, stem, decls, payloads)], *imported,
                         *_extern_includes(schema, own_refs)})
    reexported = _imported_names(schema, own_refs)
    if reexported:
        w("// The imported types this file holds, named here too (type names are unique over a set")
        w("// and the sets it imports).")
        for name in reexported:
            w(f"using {name};")
        w()
    if decls:
        w("// The types of this file, so that boxes and lists can name a type before it is complete.")
        for d in decls:
            w(f"struct {d.name};")
        w()
    for d in decls:
        if isinstance(d, Record):
            _emit_record(w, schema, d)
        elif isinstance(d, Newtype):
            _emit_newtype(w, schema, d)
        elif isinstance(d, Enum) and d.flat:
            _emit_flat_enum(w, schema, d)
        elif isinstance(d, Enum):
            _emit_data_enum(w, schema, d)
        w()
    cs = schema.command_enum
    if payloads and cs is not None:
        has_eq = schema.has_eq(cs.name)
        w(f"// Payloads of the commands of this file, one struct per command, named after its variant")
        w(f"// (empty for the commands without fields).")
        w(f"namespace {cpp.COMMAND_NAMESPACE} {{")
        w()
        for i, v in enumerate(payloads):
            if i:
                w()
            eq_line = f"bool operator==(const {v.name}&) const = default;" if has_eq else None
            doc = [f"\"{v.json_name}\""] + (["", *v.doc] if v.doc else [])
            _emit_struct(w, v.name, v.fields, eq_line, doc=doc)
        w()
        w(f"}}  // namespace {cpp.COMMAND_NAMESPACE}")
        w()
    return close_namespace(w)


def _imported_names(schema: Schema, refs: Iterable[TypeRef]) -> list[str]:
    """The qualified names of the imported schema types (not externs) that these members hold."""
    out: set[str] = set()
    for r in refs:
        for t in r.walk():
            if t.kind == "named" and t.decl is not None and t.decl.schema_set != schema.own.name \
                    and t.decl.schema_set in schema.imported_sets and not isinstance(t.decl, Extern):
                out.add(cpp.qualified(t.decl))
    return sorted(out)


def _extern_includes(schema: Schema, refs: Iterable[TypeRef]) -> set[str]:
    """The headers of the imported sets' schema files that declare the extern types these members
    hold (the other imported types come with `Schema.imported_headers`)."""
    out: set[str] = set()
    for r in refs:
        for t in r.walk():
            if t.kind == "named" and isinstance(t.decl, Extern) and t.decl.schema_set != schema.own.name \
                    and t.decl.schema_set in schema.imported_sets:
                out.add(f'"{schema.imported_sets[t.decl.schema_set].prefix}{stem_of(t.decl)}.hpp"')
    return out


def emit_command_kind_hpp(schema: Schema) -> str:
    """The command kind alone: its payloads declared, their traits and the class. A type that
    holds a command needs only this header; a file that reads a payload includes the header of
    the schema file that declares the command."""
    cs = schema.command_enum
    w = Writer()
    _head(w, {"<cstdint>", "<string_view>", "<type_traits>", "<utility>", '"ostrel/store/gen/enums.hpp"',
              '"ostrel/store/gen/names.hpp"'})
    if cs is None:
        return close_namespace(w)
    ns = cpp.COMMAND_NAMESPACE
    w(f"namespace {ns} {{")
    w()
    w("// The payload of each command, defined in the header of the schema file that declares the")
    w("// command.")
    for v in cs.variants:
        w(f"struct {v.name};")
    w()
    _emit_command_traits(w, cs)
    w()
    w(f"}}  // namespace {ns}")
    w()
    _emit_command_class(w, schema, cs)
    w()
    w(f"inline std::string_view command_kind_name(const {cs.name}& kind) noexcept {{")
    w("  return command_kind_name(kind.id());")
    w("}")
    w()
    return close_namespace(w)


def emit_types(schema: Schema) -> str:
    """Every type of the set: the headers of all schema files and the command kind."""
    w = Writer()
    w("#pragma once")
    w(BANNER)
    w("//")
    w("// All types of the schema set. A source that uses only some of them includes the headers of")
    w("// their schema files (`<file>.hpp`) or the command kind alone (command_kind.hpp).")
    heads = {'"ostrel/store/gen/box.hpp"', '"ostrel/store/gen/enums.hpp"', '"ostrel/store/gen/names.hpp"'}
    heads |= {f'"{type_header(file_stem(f))}"' for f in schema.files}
    if schema.command_enum is not None:
        heads.add(f'"{COMMAND_KIND_HPP}"')
    include_block(w, heads)
    return w.text()


# command_kind.cpp -------------------------------------------------------------------------


def emit_command_kind_cpp(schema: Schema) -> str:
    cs = schema.command_enum
    w = Writer()
    open_source(w, PREFIX + "types.hpp", ["<utility>"])
    w()
    if cs is None:
        return close_namespace(w)
    ns = cpp.COMMAND_NAMESPACE
    idt = f"{cs.name}Id"
    with_fields = [v for v in cs.variants if v.fields]
    without = [v for v in cs.variants if not v.fields]

    def unit_cases(result: str) -> None:
        for v in without:
            w(f"case {idt}::{v.name}:")
        w(f"  {result}")

    w("namespace {")
    w()
    w("// A new copy of a payload of the given command; null stays null.")
    w(f"void* copy_payload({idt} id, const void* payload) {{")
    w("  if (payload == nullptr) return nullptr;")
    w("  switch (id) {")
    w.indent().indent()
    for v in with_fields:
        w(f"case {idt}::{v.name}:")
        w(f"  return new {ns}::{v.name}(*static_cast<const {ns}::{v.name}*>(payload));")
    unit_cases("return nullptr;")
    w.dedent()
    w.dedent()
    w("  }")
    w("  return nullptr;")
    w("}")
    w()
    w(f"void delete_payload({idt} id, void* payload) noexcept {{")
    w("  switch (id) {")
    w.indent().indent()
    for v in with_fields:
        w(f"case {idt}::{v.name}:")
        w(f"  delete static_cast<{ns}::{v.name}*>(payload);")
        w("  return;")
    unit_cases("return;")
    w.dedent()
    w.dedent()
    w("  }")
    w("}")
    if schema.has_eq(cs.name):
        w()
        w("// Both payloads are of the given command and present.")
        w(f"bool equal_payloads({idt} id, const void* a, const void* b) {{")
        w("  switch (id) {")
        w.indent().indent()
        for v in with_fields:
            w(f"case {idt}::{v.name}:")
            w(f"  return *static_cast<const {ns}::{v.name}*>(a) == *static_cast<const {ns}::{v.name}*>(b);")
        unit_cases("return true;")
        w.dedent()
        w.dedent()
        w("  }")
        w("  return true;")
        w("}")
    w()
    w(f"bool has_fields({idt} id) noexcept {{")
    w("  switch (id) {")
    w.indent().indent()
    for v in with_fields:
        w(f"case {idt}::{v.name}:")
    w("  return true;")
    unit_cases("return false;")
    w.dedent()
    w.dedent()
    w("  }")
    w("  return false;")
    w("}")
    w()
    w("}  // namespace")
    w()
    first = cs.variants[0].name
    k = cs.name
    w(f"{k}::{k}() : {k}({ns}::{first}{{}}) {{}}")
    w()
    w(f"{k}::{k}(const {k}& other) : id_(other.id_), payload_(copy_payload(other.id_, other.payload_)) {{}}")
    w()
    w(f"{k}& {k}::operator=(const {k}& other) {{")
    w("  if (this != &other) {")
    w(f"    {k} copy(other);")
    w("    *this = std::move(copy);")
    w("  }")
    w("  return *this;")
    w("}")
    w()
    w(f"{k}& {k}::operator=({k}&& other) noexcept {{")
    w("  if (this != &other) {")
    w("    delete_payload(id_, payload_);")
    w("    id_ = other.id_;")
    w("    payload_ = std::exchange(other.payload_, nullptr);")
    w("  }")
    w("  return *this;")
    w("}")
    w()
    w(f"{k}::~{k}() {{ delete_payload(id_, payload_); }}")
    w()
    w(f"bool {k}::valueless_after_move() const noexcept {{ return payload_ == nullptr && has_fields(id_); }}")
    if schema.has_eq(cs.name):
        w()
        w(f"bool {k}::operator==(const {k}& other) const {{")
        w("  if (id_ != other.id_) return false;")
        w("  if (payload_ == nullptr || other.payload_ == nullptr) return payload_ == other.payload_;")
        w("  return equal_payloads(id_, payload_, other.payload_);")
        w("}")
    w()
    return close_namespace(w)


# names.hpp / names.cpp --------------------------------------------------------------------

REQUIREMENTS = {
    None: "None",
    "project_id": "ProjectId",
    "scene_id": "SceneId",
    "project_scope": "ProjectScope",
    "project_source_scope": "ProjectSourceScope",
    "source_window": "SourceWindow",
}


def emit_names_hpp(schema: Schema) -> str:
    w = Writer()
    w("#pragma once")
    w(_banner(schema))
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("#include <optional>")
    w("#include <string_view>")
    w()
    w('#include "ostrel/store/gen/enums.hpp"')
    w()
    w("namespace ostrel::store {")
    w()
    cs = schema.command_enum
    if cs is not None:
        idt = f"{cs.name}Id"
        w(f"inline constexpr std::size_t command_kind_count = {len(cs.variants)};")
        w()
        w("// The dotted name of a command (\"request.undo\"): its JSON tag and its name in log lines.")
        w(f"std::string_view command_kind_name({idt} id) noexcept;")
        w("// The variant name of a command (\"RequestUndo\"), as reader errors name it.")
        w(f"std::string_view command_kind_variant_name({idt} id) noexcept;")
        w("// The command whose dotted name is exactly `name`: bytes compared as they are, no case")
        w("// folding, no trimming.")
        w(f"std::optional<{idt}> parse_command_kind_name(std::string_view name) noexcept;")
        w()
        w("// What a request needs from its command before it is served: a scope that carries a")
        w("// project id, one that also carries a scene id, exactly a project scope, exactly a project")
        w("// source scope, or the window that sent it.")
        w("enum class CommandRequirement : std::uint8_t {")
        w("  " + ", ".join(REQUIREMENTS.values()))
        w("};")
        w(f"CommandRequirement command_kind_requirement({idt} id) noexcept;")
        w()
    w("// The declared name of each variant of the enums without data (\"Faster\").")
    for e in schema.enums:
        if e.unit_only:
            w(f"std::string_view variant_name({e.name} value) noexcept;")
    w()
    return close_namespace(w)


def _string_literal(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def emit_names_cpp(schema: Schema) -> str:
    w = Writer()
    open_source(w, PREFIX + "names.hpp", ["<array>", "<cstdint>", "<string_view>", "<utility>"], ['"ostrel/store/gen/types.hpp"'])
    w()
    w("using namespace std::string_view_literals;")
    w()
    cs = schema.command_enum
    if cs is not None:
        idt = f"{cs.name}Id"
        n = len(cs.variants)
        for table, attr in (("dotted", "json_name"), ("variant", "name")):
            names = [getattr(v, attr) for v in cs.variants]
            offsets, pos = [], 0
            for s in names:
                offsets.append(pos)
                pos += len(s)
            w("namespace {")
            w()
            w(f"// The {table} names of all commands, end to end, in declared order.")
            w(f"constexpr char k_{table}_names[] =")
            for s in names:
                w(f"    {_string_literal(s)}")
            w(f"    ;")
            w(f"constexpr std::array<std::uint16_t, {n}> k_{table}_offsets = {{")
            for i in range(0, n, 16):
                w("    " + ", ".join(str(o) for o in offsets[i:i + 16]) + ",")
            w("};")
            w(f"constexpr std::array<std::uint8_t, {n}> k_{table}_lengths = {{")
            for i in range(0, n, 16):
                w("    " + ", ".join(str(len(s)) for s in names[i:i + 16]) + ",")
            w("};")
            w()
            w("}  // namespace")
            w()
            fn = "command_kind_name" if table == "dotted" else "command_kind_variant_name"
            w(f"std::string_view {fn}({idt} id) noexcept {{")
            w("  const auto i = static_cast<std::size_t>(id);")
            w(f"  if (i >= {n}) return {{}};")
            w(f"  return std::string_view(k_{table}_names + k_{table}_offsets[i], k_{table}_lengths[i]);")
            w("}")
            w()
        # Recognition: branch on the length, then compare with the names of that length.
        by_len: dict[int, list[Variant]] = {}
        for v in cs.variants:
            by_len.setdefault(len(v.json_name), []).append(v)
        w(f"std::optional<{idt}> parse_command_kind_name(std::string_view name) noexcept {{")
        w("  switch (name.size()) {")
        w.indent().indent()
        for length in sorted(by_len):
            w(f"case {length}:")
            for v in by_len[length]:
                w(f"  if (name == {_string_literal(v.json_name)}sv) return {idt}::{v.name};")
            w("  return std::nullopt;")
        w("default:")
        w("  return std::nullopt;")
        w.dedent()
        w.dedent()
        w("  }")
        w("}")
        w()
        w(f"CommandRequirement command_kind_requirement({idt} id) noexcept {{")
        w("  switch (id) {")
        w.indent().indent()
        reqs: dict[Optional[str], list[Variant]] = {}
        for v in cs.variants:
            reqs.setdefault(v.attrs.get("requires"), []).append(v)
        for key in [k for k in REQUIREMENTS if k in reqs and k is not None] + ([None] if None in reqs else []):
            for v in reqs[key]:
                w(f"case {idt}::{v.name}:")
            w(f"  return CommandRequirement::{REQUIREMENTS[key]};")
        w.dedent()
        w.dedent()
        w("  }")
        w("  return CommandRequirement::None;")
        w("}")
        w()
    for d in data_enums(schema):
        for v in d.variants:
            alt = alternative_name(d, v)
            w(f"{d.name}::{d.name}({alt} v) : value(std::in_place_type<{alt}>, std::move(v)) {{}}")
        special_member_defs(w, d.name, enum_helper_names(d)[1], schema.has_eq(d.name))
        w()
    memo: dict[str, bool] = {}
    for e in schema.enums:
        if cpp.holds_patch(schema, e, memo):
            continue
        if e.unit_only:
            w(f"std::string_view variant_name({e.name} value) noexcept {{")
            arg, prefix = "value", e.name
        elif e.flat and len(e.variants) == 1:
            continue
        elif e.flat:
            kind = "Kind"
            w(f"std::string_view variant_name({e.name}::{kind} value) noexcept {{")
            arg, prefix = "value", f"{e.name}::{kind}"
        else:
            kind, _ = enum_helper_names(e)
            w(f"std::string_view variant_name({e.name}::{kind} value) noexcept {{")
            arg, prefix = "value", f"{e.name}::{kind}"
        if e.variants:
            w(f"  switch ({arg}) {{")
            for v in e.variants:
                w(f"    case {prefix}::{v.name}:")
                w(f"      return {_string_literal(v.name)}sv;")
            w("  }")
        else:
            w("  (void)value;")
        w("  return {};")
        w("}")
        w()
    return close_namespace(w)


def emit(schema: Schema) -> dict[str, str]:
    """All output files, by path under the output directory."""
    per_file = files_and_decls(schema)
    check_header_cycles(schema, per_file)
    out = {type_header(stem): emit_file_types(schema, stem, *per_file[stem]) for stem in per_file}
    return out | {
        PREFIX + "box.hpp": BOX_HPP.format(banner=_banner(schema)),
        PREFIX + "enums.hpp": emit_enums(schema),
        PREFIX + "types.hpp": emit_types(schema),
        COMMAND_KIND_HPP: emit_command_kind_hpp(schema),
        PREFIX + "command_kind.cpp": emit_command_kind_cpp(schema),
        PREFIX + "names.hpp": emit_names_hpp(schema),
        PREFIX + "names.cpp": emit_names_cpp(schema),
    }
