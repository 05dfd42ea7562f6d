"""The C++ emitter and the command line: what is written, that it is the same every time, and
that a broken schema writes nothing."""

from __future__ import annotations

import contextlib
import io
import os
import tempfile
import unittest

from tests.helpers import STORE_SCHEMA_DIR, load_store_schema, store_cli_args, store_schema_files
from typegen import cli, emit_types
from typegen.validate import load_schema, load_schema_texts

FIXTURE = {
    "f.schema": """\
# A record with a keyword as a field name and defaults of several kinds.
record Target {
  template: string?
  width: i32 = 1920
  scale: f64 = 1.5
  mode: Mode = Fast
  name: string = "a \\"b\\""
  tag: json = "Target"
}
enum Mode { Slow; Fast }
enum Shape {
  Point
  Circle { r: f64 }
  Named(Target)
  Raw(string)
}
# Folders list their files, and each file names its folder: the list breaks the cycle.
record Folder { files: [File]; shape: Shape }
record File { folder: Folder }
commands Cmds
command 1 DoIt "do.it" { target: Target }
command 0 Exit "exit"
""",
}


def run_cli(*args: str) -> tuple[int, str]:
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        rc = cli.main(list(args))
    return rc, err.getvalue()


class EmitTests(unittest.TestCase):
    def test_fixture_types(self):
        out = emit_types.emit(load_schema_texts(FIXTURE))
        # The umbrella header includes the header of each schema file, which holds its types.
        self.assertIn('#include "ostrel/store/gen/f.hpp"', out["ostrel/store/gen/types.hpp"])
        types = out["ostrel/store/gen/f.hpp"]
        enums = out["ostrel/store/gen/enums.hpp"]
        # Keywords get a trailing underscore; defaults become member initializers.
        self.assertIn("std::optional<std::string> template_;", types)
        self.assertIn("std::int32_t width = 1920;", types)
        self.assertIn("double scale = 1.5;", types)
        self.assertIn("::ostrel::store::Mode mode = ::ostrel::store::Mode::Fast;", types)
        self.assertIn('std::string name = "a \\"b\\"";', types)
        self.assertIn('::ostrel::json::Value tag = ::ostrel::json::Value(std::string("Target"));', types)
        # Unit-only enums are enum classes; commands are numbered by their order.
        self.assertIn("enum class Mode : std::uint8_t {\n  Slow,\n  Fast,\n};", enums)
        self.assertIn("Exit = 0,\n  DoIt = 1,", enums)
        # A record payload is held directly, a string payload in a wrapper with one member.
        self.assertIn("using Named = ::ostrel::store::Target;", types)
        self.assertIn("struct Raw {\n  std::string value;", types)
        self.assertIn("using Value = std::variant<Point, Circle, Named, Raw>;", types)
        # A type that needs another only through a list may come before it.
        self.assertLess(types.index("struct Shape {"), types.index("struct Folder {"))
        self.assertLess(types.index("struct Folder {"), types.index("struct File {"))
        self.assertIn("std::vector<::ostrel::store::File> files;", types)

    def test_output_does_not_depend_on_file_order_or_run(self):
        files = store_schema_files()
        a = emit_types.emit(load_store_schema(files))
        b = emit_types.emit(load_store_schema(list(reversed(files))))
        self.assertEqual(a, b)
        stems = [os.path.basename(f)[:-len(".schema")] for f in files]
        self.assertEqual(sorted(a), sorted(emit_types.OUTPUT_FILES + emit_types.file_outputs(stems)))

    def test_command_table_of_the_store(self):
        out = emit_types.emit(load_store_schema())
        names = out["ostrel/store/gen/names.cpp"]
        self.assertTrue('"app.active_screen.update"' in names)
        self.assertTrue('case 4:\n      if (name == "exit"sv) return CommandKindId::Exit;' in names)
        command_kind = out["ostrel/store/gen/command_kind.cpp"]
        # One switch per operation, over all commands: no generic visitation.
        self.assertFalse("std::visit" in command_kind + out["ostrel/store/gen/command_kind.hpp"])
        self.assertEqual(command_kind.count("case CommandKindId::RequestUndo:"), 4)


class CommandLineTests(unittest.TestCase):
    def test_writes_every_output_and_rewrites_nothing_unchanged(self):
        with tempfile.TemporaryDirectory() as tmp:
            rc, err = run_cli("cpp", "--out", tmp, *store_cli_args(tmp), STORE_SCHEMA_DIR)
            self.assertEqual((rc, err), (0, ""))
            paths = [os.path.join(tmp, n) for n in emit_types.OUTPUT_FILES]
            self.assertTrue(all(os.path.isfile(p) for p in paths))
            for p in paths:
                os.utime(p, (1, 1))
            self.assertEqual(run_cli("cpp", "--out", tmp, *store_cli_args(tmp), STORE_SCHEMA_DIR)[0], 0)
            self.assertEqual([os.stat(p).st_mtime for p in paths], [1.0] * len(paths))

    def test_schema_error_writes_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.schema")
            with open(bad, "w", encoding="utf-8") as fh:
                fh.write("record A {\n  x: Missing\n}\n")
            out = os.path.join(tmp, "out")
            rc, err = run_cli("cpp", "--out", out, bad)
            self.assertEqual(rc, 1)
            self.assertEqual(err, f"{bad}:2: unknown type `Missing`\n")
            self.assertFalse(os.path.exists(out))
            self.assertEqual(run_cli("check", bad)[0], 1)

    def test_unreadable_input(self):
        rc, err = run_cli("check", "/nonexistent/x.schema")
        self.assertEqual(rc, 1)
        self.assertIn("/nonexistent/x.schema:1: cannot read schema file", err)

    def test_check_accepts_the_store_schema(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.assertEqual(run_cli("check", *store_cli_args(tmp), STORE_SCHEMA_DIR), (0, ""))


if __name__ == "__main__":
    unittest.main()
