"""Parser of schema files (grammar in tools/typegen/README.md).

The parser builds the declarations of one file; it checks syntax only. Names, types and
every rule that spans declarations are checked by `validate`.
"""

from __future__ import annotations

from dataclasses import dataclass, field as dc_field
from typing import Optional

from . import lexer
from .errors import Loc, SchemaError
from .lexer import EOF, FLOAT, IDENT, INT, NL, PUNCT, STRING, Token
from .model import (PRIMITIVES, Attr, Attrs, Decl, Enum, Extern, Field, Literal, Newtype, Record,
                    TypeRef, Variant)

KEYWORDS = ("record", "node", "enum", "newtype", "extern", "commands", "command", "import")
TYPE_CONSTRUCTORS = ("box", "shared")


@dataclass
class CommandDecl:
    """A `command` line; the validator gathers them into the command set."""

    variant: Variant
    loc: Loc


@dataclass
class ImportDecl:
    """An `import <set>` line: the file uses types of that schema set."""

    name: str
    loc: Loc


@dataclass
class ParsedFile:
    path: str
    decls: list[Decl] = dc_field(default_factory=list)
    commands: list[CommandDecl] = dc_field(default_factory=list)
    imports: list[ImportDecl] = dc_field(default_factory=list)


class Parser:
    def __init__(self, tokens: list[Token], comments: dict[int, str] | None = None):
        self.toks = tokens
        self.pos = 0
        self.comments = comments or {}

    def doc_before(self, line: int) -> list[str]:
        """The comment lines directly above `line` (no blank line between)."""
        out: list[str] = []
        i = line - 1
        while i in self.comments:
            out.append(self.comments[i])
            i -= 1
        out.reverse()
        return out

    # Token helpers --------------------------------------------------------------------

    @property
    def tok(self) -> Token:
        return self.toks[self.pos]

    def advance(self) -> Token:
        t = self.toks[self.pos]
        if t.kind != EOF:
            self.pos += 1
        return t

    def is_punct(self, c: str) -> bool:
        return self.tok.kind == PUNCT and self.tok.text == c

    def is_word(self, w: str) -> bool:
        return self.tok.kind == IDENT and self.tok.text == w

    def fail(self, message: str, tok: Optional[Token] = None) -> SchemaError:
        t = tok or self.tok
        return SchemaError.at(t.loc, message)

    def expect_punct(self, c: str, what: str = "") -> Token:
        if not self.is_punct(c):
            context = f" {what}" if what else ""
            raise self.fail(f"expected `{c}`{context}, found {self.tok.describe()}")
        return self.advance()

    def expect_ident(self, what: str) -> Token:
        if self.tok.kind != IDENT:
            raise self.fail(f"expected {what}, found {self.tok.describe()}")
        return self.advance()

    def skip_nl(self) -> None:
        while self.tok.kind == NL:
            self.advance()

    def end_of_item(self) -> None:
        """After a declaration: the line must end (or the file)."""
        if self.tok.kind not in (NL, EOF):
            raise self.fail(f"expected end of line, found {self.tok.describe()}")

    # Declarations ---------------------------------------------------------------------

    def parse_file(self, path: str) -> ParsedFile:
        out = ParsedFile(path)
        while True:
            self.skip_nl()
            if self.tok.kind == EOF:
                return out
            t = self.tok
            if t.kind != IDENT or t.text not in KEYWORDS:
                raise self.fail(f"expected a declaration ({', '.join(KEYWORDS)}), found {t.describe()}")
            word = self.advance().text
            n_decls, n_commands = len(out.decls), len(out.commands)
            self.parse_declaration(word, t, out)
            doc = self.doc_before(t.loc.line)
            if len(out.decls) > n_decls:
                out.decls[-1].doc = doc
            if len(out.commands) > n_commands:
                out.commands[-1].variant.doc = doc
            self.end_of_item()

    def parse_declaration(self, word: str, t: Token, out: ParsedFile) -> None:
        if word == "record":
            out.decls.append(self.parse_record(t, is_node=False))
        elif word == "node":
            out.decls.append(self.parse_record(t, is_node=True))
        elif word == "enum":
            out.decls.append(self.parse_enum(t))
        elif word == "newtype":
            out.decls.append(self.parse_newtype(t))
        elif word == "extern":
            name = self.type_name()
            out.decls.append(Extern(name.text, name.loc, self.parse_attrs()))
        elif word == "import":
            name = self.expect_ident("the name of a schema set")
            out.imports.append(ImportDecl(name.text, name.loc))
        elif word == "commands":
            name = self.type_name()
            out.decls.append(Enum(name.text, name.loc, self.parse_attrs(), is_commands=True))
        else:
            out.commands.append(self.parse_command(t))

    def type_name(self) -> Token:
        t = self.expect_ident("a type name")
        if t.text in KEYWORDS or t.text in PRIMITIVES or t.text in TYPE_CONSTRUCTORS:
            raise self.fail(f"`{t.text}` is reserved and cannot name a type", t)
        return t

    def parse_record(self, start: Token, is_node: bool) -> Record:
        name = self.type_name()
        parent = None
        if is_node and self.is_word("in"):
            self.advance()
            ptype = self.expect_ident("the parent node's name after `in`")
            self.expect_punct(".", "between the parent node and its field")
            pfield = self.expect_ident("the parent's field that holds the node")
            parent = (ptype.text, pfield.text, ptype.loc)
        attrs = self.parse_attrs()
        fields = self.parse_fields(f"fields of {name.text}")
        return Record(name.text, name.loc, attrs, fields=fields, is_node=is_node, parent=parent)

    def parse_newtype(self, start: Token) -> Newtype:
        name = self.type_name()
        self.expect_punct("(", "after the newtype's name")
        inner = self.parse_type()
        self.expect_punct(")", "after the newtype's inner type")
        attrs = self.parse_attrs()
        return Newtype(name.text, name.loc, attrs, inner=inner)

    def parse_enum(self, start: Token) -> Enum:
        name = self.type_name()
        attrs = self.parse_attrs()
        self.skip_nl()
        open_line = self.tok.loc.line
        self.expect_punct("{", f"to open the variants of {name.text}")
        variants: list[Variant] = []
        while True:
            self.skip_separators()
            if self.is_punct("}"):
                self.advance()
                break
            start = self.tok.loc.line
            variants.append(self.parse_variant())
            # A variant on the line of the opening brace has no comment of its own: the lines
            # above belong to the declaration.
            variants[-1].doc = self.doc_before(start) if start != open_line else []
            self.expect_separator("}", "variant")
        return Enum(name.text, name.loc, attrs, variants=variants)

    def parse_variant(self) -> Variant:
        name = self.expect_ident("a variant name")
        if self.is_punct("{"):
            fields = self.parse_fields(f"fields of variant {name.text}")
            return Variant(name.text, name.loc, "struct", fields=fields, attrs=self.parse_attrs())
        if self.is_punct("("):
            self.advance()
            payload = self.parse_type()
            tuple_ = False
            if self.is_punct(","):
                # `V(A, B)`: a variant of two unnamed values, held as the pair (A, B).
                self.advance()
                second = self.parse_type()
                payload = TypeRef("pair", payload.loc, args=(payload, second))
                tuple_ = True
            self.expect_punct(")", f"after the payload of variant {name.text}")
            return Variant(name.text, name.loc, "newtype", payload=payload, attrs=self.parse_attrs(), tuple=tuple_)
        return Variant(name.text, name.loc, "unit", attrs=self.parse_attrs())

    def parse_command(self, start: Token) -> CommandDecl:
        if self.tok.kind != INT:
            raise self.fail(f"expected the command's order (an integer), found {self.tok.describe()}")
        order = self.advance().value
        name = self.expect_ident("the command's variant name")
        if self.tok.kind != STRING:
            raise self.fail(f"expected the command's dotted name (a string), found {self.tok.describe()}")
        dotted = self.advance().value
        attrs = self.parse_attrs()
        if self.is_punct("{"):
            fields = self.parse_fields(f"fields of command {name.text}")
            v = Variant(name.text, name.loc, "struct", fields=fields, attrs=attrs)
        else:
            v = Variant(name.text, name.loc, "unit", attrs=attrs)
        v.order = int(order)  # type: ignore[arg-type]
        v.dotted = str(dotted)
        return CommandDecl(v, start.loc)

    # Fields ---------------------------------------------------------------------------

    def skip_separators(self) -> None:
        while self.tok.kind == NL or self.is_punct(";") or self.is_punct(","):
            self.advance()

    def expect_separator(self, closer: str, what: str) -> None:
        if self.tok.kind == NL or self.is_punct(";") or self.is_punct(","):
            return
        if self.is_punct(closer):
            return
        raise self.fail(f"expected `;`, `,`, a line end or `{closer}` after a {what}, found {self.tok.describe()}")

    def parse_fields(self, what: str) -> list[Field]:
        open_line = self.tok.loc.line
        self.expect_punct("{", f"to open the {what}")
        fields: list[Field] = []
        while True:
            self.skip_separators()
            if self.is_punct("}"):
                self.advance()
                return fields
            start = self.tok.loc.line
            fields.append(self.parse_field())
            fields[-1].doc = self.doc_before(start) if start != open_line else []
            self.expect_separator("}", "field")

    def parse_field(self) -> Field:
        name = self.expect_ident("a field name")
        self.expect_punct(":", f"after field name `{name.text}`")
        ftype = self.parse_type()
        default = None
        if self.is_punct("="):
            self.advance()
            default = self.parse_literal("a default value")
        attrs = self.parse_attrs()
        return Field(name.text, ftype, name.loc, default=default, attrs=attrs)

    # Types ----------------------------------------------------------------------------

    def parse_type(self) -> TypeRef:
        t = self.parse_primary_type()
        while self.is_punct("?"):
            q = self.advance()
            t = TypeRef("optional", q.loc, args=(t,))
        return t

    def parse_primary_type(self) -> TypeRef:
        t = self.tok
        if self.is_punct("["):
            self.advance()
            inner = self.parse_type()
            self.expect_punct("]", "to close the list type")
            return TypeRef("list", t.loc, args=(inner,))
        if self.is_punct("{"):
            self.advance()
            inner = self.parse_type()
            self.expect_punct("}", "to close the map type")
            return TypeRef("map", t.loc, args=(inner,))
        if self.is_punct("("):
            self.advance()
            first = self.parse_type()
            self.expect_punct(",", "between the two types of a pair")
            second = self.parse_type()
            self.expect_punct(")", "to close the pair type")
            return TypeRef("pair", t.loc, args=(first, second))
        if t.kind == IDENT:
            self.advance()
            if t.text in TYPE_CONSTRUCTORS:
                self.expect_punct("<", f"after `{t.text}`")
                inner = self.parse_type()
                self.expect_punct(">", f"to close `{t.text}<...>`")
                return TypeRef(t.text, t.loc, args=(inner,))
            if t.text in PRIMITIVES:
                return TypeRef("prim", t.loc, name=t.text)
            return TypeRef("named", t.loc, name=t.text)
        raise self.fail(f"expected a type, found {t.describe()}")

    # Attributes and literals ----------------------------------------------------------

    def parse_attrs(self) -> Attrs:
        items: list[Attr] = []
        while self.is_punct("@"):
            at = self.advance()
            name = self.expect_ident("an attribute name after `@`")
            value = None
            if self.is_punct("("):
                self.advance()
                value = self.parse_literal(f"the value of attribute `{name.text}`")
                self.expect_punct(")", f"to close attribute `{name.text}`")
            items.append(Attr(name.text, value, at.loc))
        return Attrs(items)

    def parse_literal(self, what: str) -> Literal:
        t = self.tok
        if t.kind == INT:
            self.advance()
            return Literal("int", t.value, t.loc)  # type: ignore[arg-type]
        if t.kind == FLOAT:
            self.advance()
            return Literal("float", t.value, t.loc)  # type: ignore[arg-type]
        if t.kind == STRING:
            self.advance()
            return Literal("string", t.value, t.loc)  # type: ignore[arg-type]
        if t.kind == IDENT:
            self.advance()
            if t.text in ("true", "false"):
                return Literal("bool", t.text == "true", t.loc)
            return Literal("ident", t.text, t.loc)
        raise self.fail(f"expected {what}, found {t.describe()}")


def parse_text(text: str, path: str) -> ParsedFile:
    comments: dict[int, str] = {}
    tokens = lexer.tokenize(text, path, comments)
    return Parser(tokens, comments).parse_file(path)


def parse_file(path: str) -> ParsedFile:
    try:
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
    except UnicodeDecodeError:
        raise SchemaError.at(Loc(path, 1), "schema file is not valid UTF-8") from None
    except OSError as e:
        raise SchemaError.at(Loc(path, 1), f"cannot read schema file: {e.strerror}") from None
    return parse_text(text, path)
