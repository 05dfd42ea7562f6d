"""Command line of the generator.

    python3 tools/typegen check SCHEMA...            check the schema, write nothing
    python3 tools/typegen cpp --out DIR SCHEMA...    write the C++ types into DIR
    python3 tools/typegen outputs                    print the names of the files `cpp` writes

A SCHEMA argument is a schema file or a directory whose *.schema files are all taken.
Problems are printed as `file:line: message`, one per line, and the exit status is 1;
nothing is written then.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Optional

from .errors import SchemaError
from .validate import load_schema


def schema_files(args: list[str]) -> list[str]:
    files: list[str] = []
    for a in args:
        if os.path.isdir(a):
            files += [os.path.join(a, n) for n in sorted(os.listdir(a)) if n.endswith(".schema")]
        else:
            files.append(a)
    return files


def write_outputs(out_dir: str, outputs: dict[str, str]) -> None:
    """Write every file, replacing only those whose content changed, each atomically."""
    os.makedirs(out_dir, exist_ok=True)
    for name in sorted(outputs):
        path = os.path.join(out_dir, name)
        data = outputs[name]
        try:
            with open(path, encoding="utf-8", newline="") as fh:
                if fh.read() == data:
                    continue
        except OSError:
            pass
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8", newline="") as fh:
            fh.write(data)
        os.replace(tmp, path)


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="typegen", description="Schema checker and C++ generator of the store types.")
    sub = ap.add_subparsers(dest="command", required=True)
    p_check = sub.add_parser("check", help="check the schema")
    p_check.add_argument("schema", nargs="+")
    p_cpp = sub.add_parser("cpp", help="write the C++ types")
    p_cpp.add_argument("--out", required=True, help="output directory")
    p_cpp.add_argument("schema", nargs="+")
    sub.add_parser("outputs", help="print the names of the files that `cpp` writes")
    args = ap.parse_args(argv)

    from . import emit_debug, emit_dispatch, emit_json, emit_lookup, emit_patches, emit_types

    if args.command == "outputs":
        for name in (emit_types.OUTPUT_FILES + emit_json.OUTPUT_FILES + emit_debug.OUTPUT_FILES + emit_lookup.OUTPUT_FILES
                     + emit_patches.OUTPUT_FILES + emit_dispatch.OUTPUT_FILES):
            print(name)
        return 0

    files = schema_files(args.schema)
    if not files:
        print("typegen: no schema files given", file=sys.stderr)
        return 1
    try:
        schema = load_schema(files)
    except SchemaError as e:
        for line in e.lines():
            print(line, file=sys.stderr)
        return 1
    if args.command == "check":
        return 0
    try:
        outputs = emit_types.emit(schema)
        outputs.update(emit_json.emit(schema))
        outputs.update(emit_debug.emit(schema))
        outputs.update(emit_lookup.emit(schema))
        outputs.update(emit_patches.emit(schema))
        outputs.update(emit_dispatch.emit(schema))
    except SchemaError as e:
        for line in e.lines():
            print(line, file=sys.stderr)
        return 1
    write_outputs(args.out, outputs)
    return 0
