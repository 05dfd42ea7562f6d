"""Locations and errors of schema files."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True, order=True)
class Loc:
    """A place in a schema file: the path as it was given and a 1-based line."""

    file: str
    line: int

    def __str__(self) -> str:
        return f"{self.file}:{self.line}"


class SchemaError(Exception):
    """One or more problems in the schema; each is printed as `file:line: message`."""

    def __init__(self, problems: list[tuple[Loc, str]]):
        self.problems = sorted(problems, key=lambda p: (p[0].file, p[0].line, p[1]))
        super().__init__(self.text())

    @staticmethod
    def at(loc: Loc, message: str) -> "SchemaError":
        return SchemaError([(loc, message)])

    def lines(self) -> list[str]:
        return [f"{loc}: {message}" for loc, message in self.problems]

    def text(self) -> str:
        return "\n".join(self.lines())
