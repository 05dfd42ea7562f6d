"""Runs the generator: `python3 tools/typegen <command> ...` (see typegen/cli.py)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from typegen.cli import main  # noqa: E402

sys.exit(main())
