"""Shared helpers of the generator's tests."""

from __future__ import annotations

import os

from typegen.errors import SchemaError
from typegen.validate import load_schema, load_schema_texts

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
STORE_SCHEMA_DIR = os.path.join(REPO, "desktop", "store", "schema")


def store_schema_files() -> list[str]:
    return sorted(os.path.join(STORE_SCHEMA_DIR, n) for n in os.listdir(STORE_SCHEMA_DIR) if n.endswith(".schema"))


def load_store_schema():
    return load_schema(store_schema_files())


def schema_errors(texts: dict[str, str]) -> list[str]:
    """The `file:line: message` lines of a schema that must fail; [] when it loads."""
    try:
        load_schema_texts(texts)
    except SchemaError as e:
        return e.lines()
    return []
