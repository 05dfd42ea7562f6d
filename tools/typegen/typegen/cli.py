"""Command line of the generator.

    python3 tools/typegen check [SET OPTIONS] SCHEMA...            check the schema, write nothing
    python3 tools/typegen cpp --out DIR [SET OPTIONS] SCHEMA...    write the C++ types into DIR
    python3 tools/typegen outputs [--namespace NS]                 print the names of the files `cpp` writes

A SCHEMA argument is a schema file or a directory whose *.schema files are all taken; together
they are one schema set. SET OPTIONS: `--set NAME` (default "store"), `--namespace NS` (the C++
namespace, default "ostrel::store"; the headers go under NS with `::` as `/`, then `gen/`),
`--depends NAME...` (the sets this one may import) and `--sets FILE`, a JSON file describing the
other schema sets of the build: {"NAME": {"namespace": NS, "files": [...], "depends": [...]}}.
Problems are printed as `file:line: message`, one per line, and the exit status is 1;
nothing is written then.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from typing import Optional

from .errors import SchemaError
from .model import DEFAULT_NAMESPACE, DEFAULT_SET, IMPORTED_DEFAULT_NAMESPACE, SchemaSet, output_prefix
from .naming import CPP_KEYWORDS
from .validate import load_schema

_NAMESPACE_PART = re.compile(r"[a-z_][a-z0-9_]*")


def namespace_problem(namespace: str) -> Optional[str]:
    """Why a namespace cannot be a schema set's, or None."""
    parts = namespace.split("::")
    for p in parts:
        if not _NAMESPACE_PART.fullmatch(p) or p in CPP_KEYWORDS:
            return f"namespace `{namespace}`: `{p}` is not a lower-case C++ name"
    if len(parts) < 2 or parts[0] != "ostrel":
        return f"namespace `{namespace}` must lie inside `ostrel` (`ostrel::<component>`)"
    return None


def relocate(outputs: dict[str, str], namespace: str) -> dict[str, str]:
    """The emitters write a set's files in the layout of the default set (`ostrel/store/gen/`,
    namespace `ostrel::store`); this moves them to the set's own folder and namespace."""
    if namespace == DEFAULT_NAMESPACE:
        return outputs
    old_prefix, new_prefix = output_prefix(DEFAULT_NAMESPACE), output_prefix(namespace)
    macro = namespace.replace("::", "_").upper()
    out: dict[str, str] = {}
    for name, text in outputs.items():
        text = text.replace(old_prefix, new_prefix)
        text = re.sub(r"\bnamespace ostrel::store\b(?!_)", f"namespace {namespace}", text)
        text = text.replace("::ostrel::store::", f"::{namespace}::")
        text = re.sub(r"(?<![\w:])(?:ostrel::)?store::", f"::{namespace}::", text)
        text = text.replace("OSTREL_STORE_SAMPLES_IMPLEMENTATION", f"{macro}_SAMPLES_IMPLEMENTATION")
        # The types imported from the default set keep its namespace and headers.
        text = text.replace(IMPORTED_DEFAULT_NAMESPACE, DEFAULT_NAMESPACE)
        text = text.replace(output_prefix(IMPORTED_DEFAULT_NAMESPACE), old_prefix)
        out[name.replace(old_prefix, new_prefix)] = text
    return out


def read_sets(path: Optional[str]) -> list[SchemaSet]:
    if not path:
        return []
    with open(path, encoding="utf-8") as fh:
        data = json.load(fh)
    return [SchemaSet(name, spec["namespace"], schema_files(spec.get("files", [])), list(spec.get("depends", [])))
            for name, spec in sorted(data.items())]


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
    p_cpp = sub.add_parser("cpp", help="write the C++ types")
    p_cpp.add_argument("--out", required=True, help="output directory")
    for p in (p_check, p_cpp):
        p.add_argument("--set", default=DEFAULT_SET, help="name of the schema set")
        p.add_argument("--namespace", default=DEFAULT_NAMESPACE, help="C++ namespace of the set")
        p.add_argument("--depends", nargs="*", default=[], help="schema sets this one may import")
        p.add_argument("--sets", help="JSON file describing the other schema sets")
        p.add_argument("schema", nargs="+")
    p_out = sub.add_parser("outputs", help="print the names of the files that `cpp` writes")
    p_out.add_argument("--namespace", default=DEFAULT_NAMESPACE)
    p_out.add_argument("schema", nargs="*", help="the set's schema files (their names name some outputs)")
    args = ap.parse_args(argv)
    problem = namespace_problem(args.namespace)
    if problem:
        print(f"typegen: {problem}", file=sys.stderr)
        return 1

    from . import emit_debug, emit_dispatch, emit_json, emit_lookup, emit_patches, emit_types

    if args.command == "outputs":
        stems = sorted({emit_types.file_stem(f) for f in schema_files(args.schema)})
        names = (emit_types.OUTPUT_FILES + emit_types.file_outputs(stems) + emit_json.OUTPUT_FILES
                 + emit_json.file_outputs(stems) + emit_debug.OUTPUT_FILES + emit_lookup.OUTPUT_FILES
                 + emit_patches.OUTPUT_FILES + emit_dispatch.OUTPUT_FILES)
        for name in relocate({n: "" for n in names}, args.namespace):
            print(name)
        return 0

    files = schema_files(args.schema)
    if not files:
        print("typegen: no schema files given", file=sys.stderr)
        return 1
    try:
        own = SchemaSet(args.set, args.namespace, files, list(args.depends))
        schema = load_schema(files, own, read_sets(args.sets))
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
    write_outputs(args.out, relocate(outputs, args.namespace))
    return 0
