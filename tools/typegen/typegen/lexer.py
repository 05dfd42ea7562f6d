"""Tokens of the schema language.

Comments run from `#` to the end of the line. Line ends are tokens of their own because
they separate fields and variants (as `;` and `,` do).
"""

from __future__ import annotations

from dataclasses import dataclass

from .errors import Loc, SchemaError

# Kinds of token.
IDENT = "identifier"
INT = "integer"
FLOAT = "number"
STRING = "string"
NL = "end of line"
EOF = "end of file"
PUNCT = "punctuation"

PUNCTUATION = set("{}()[]<>:;,?=.@")


@dataclass(frozen=True)
class Token:
    kind: str
    text: str
    loc: Loc
    value: object = None  # int, float or str for literals

    def describe(self) -> str:
        if self.kind in (NL, EOF):
            return self.kind
        if self.kind == STRING:
            return f'string "{self.value}"'
        return f"`{self.text}`"


def _is_ident_start(c: str) -> bool:
    return c.isascii() and (c.isalpha() or c == "_")


def _is_ident_char(c: str) -> bool:
    return c.isascii() and (c.isalnum() or c == "_")


def tokenize(text: str, file: str, comments: dict[int, str] | None = None) -> list[Token]:
    """Tokens of one file. Comments that stand alone on their line go into `comments`
    (line -> text after `#`), from which the parser takes the documentation of the
    declaration, field or variant that follows them."""
    tokens: list[Token] = []
    i = 0
    line = 1
    n = len(text)
    while i < n:
        c = text[i]
        loc = Loc(file, line)
        if c == "\n":
            tokens.append(Token(NL, "\n", loc))
            line += 1
            i += 1
        elif c in " \t\r":
            i += 1
        elif c == "#":
            j = i
            while j < n and text[j] != "\n":
                j += 1
            alone = not tokens or tokens[-1].kind == NL or tokens[-1].loc.line != line
            if comments is not None and alone:
                body = text[i + 1:j]
                comments[line] = body[1:] if body.startswith(" ") else body
            i = j
        elif _is_ident_start(c):
            j = i + 1
            while j < n and _is_ident_char(text[j]):
                j += 1
            tokens.append(Token(IDENT, text[i:j], loc))
            i = j
        elif c.isdigit() or (c == "-" and i + 1 < n and text[i + 1].isdigit()):
            j = i + 1
            while j < n and text[j].isdigit():
                j += 1
            is_float = False
            if j + 1 < n and text[j] == "." and text[j + 1].isdigit():
                is_float = True
                j += 1
                while j < n and text[j].isdigit():
                    j += 1
            if j < n and text[j] in "eE":
                k = j + 1
                if k < n and text[k] in "+-":
                    k += 1
                if k < n and text[k].isdigit():
                    is_float = True
                    j = k
                    while j < n and text[j].isdigit():
                        j += 1
            if j < n and _is_ident_char(text[j]):
                raise SchemaError.at(loc, f"malformed number `{text[i:j + 1]}`")
            word = text[i:j]
            if is_float:
                tokens.append(Token(FLOAT, word, loc, float(word)))
            else:
                tokens.append(Token(INT, word, loc, int(word)))
            i = j
        elif c == '"':
            j = i + 1
            chars: list[str] = []
            while True:
                if j >= n or text[j] == "\n":
                    raise SchemaError.at(loc, "unterminated string")
                d = text[j]
                if d == '"':
                    j += 1
                    break
                if d == "\\":
                    if j + 1 >= n or text[j + 1] not in '"\\':
                        raise SchemaError.at(loc, 'unknown escape in string (only \\" and \\\\ are allowed)')
                    chars.append(text[j + 1])
                    j += 2
                    continue
                chars.append(d)
                j += 1
            tokens.append(Token(STRING, text[i:j], loc, "".join(chars)))
            i = j
        elif c in PUNCTUATION:
            tokens.append(Token(PUNCT, c, loc))
            i += 1
        else:
            raise SchemaError.at(loc, f"unexpected character {c!r}")
    tokens.append(Token(EOF, "", Loc(file, line)))
    return tokens
