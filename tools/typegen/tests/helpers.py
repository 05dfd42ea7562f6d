"""Shared helpers of the generator's tests."""

from __future__ import annotations

import json
import os

from typegen.errors import SchemaError
from typegen.model import SchemaSet
from typegen.validate import load_schema, load_schema_texts

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
STORE_SCHEMA_DIR = os.path.join(REPO, "desktop", "store", "schema")
# The schema set that the store's schema imports (the capture side's source types).
CAPTURE_SUPPORT_SCHEMA_DIR = os.path.join(REPO, "desktop", "foundation", "ostrel-capture-support", "schema")


def _schema_files(folder: str) -> list[str]:
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".schema"))


def store_schema_files() -> list[str]:
    return _schema_files(STORE_SCHEMA_DIR)


def capture_support_set() -> SchemaSet:
    return SchemaSet("capture_support", "ostrel::capture_support", _schema_files(CAPTURE_SUPPORT_SCHEMA_DIR), [])


def load_store_schema(files=None):
    """The store's schema set (its files in the given order), with the set it imports."""
    files = store_schema_files() if files is None else files
    return load_schema(files, SchemaSet("store", "ostrel::store", files, ["capture_support"]), [capture_support_set()])


def store_cli_args(folder: str) -> list[str]:
    """The command-line arguments that name the store's set and the sets it imports, as the
    build passes them; the description of the other sets is written into `folder`."""
    cs = capture_support_set()
    path = os.path.join(folder, "schema-sets.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({cs.name: {"namespace": cs.namespace, "files": cs.files, "depends": cs.depends}}, f)
    return ["--set", "store", "--namespace", "ostrel::store", "--depends", "capture_support", "--sets", path]


def schema_errors(texts: dict[str, str]) -> list[str]:
    """The `file:line: message` lines of a schema that must fail; [] when it loads."""
    try:
        load_schema_texts(texts)
    except SchemaError as e:
        return e.lines()
    return []
