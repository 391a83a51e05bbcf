#!/usr/bin/env python3
"""Writes the MLS test-vector files the tests read into tests/vectors/mls, trimmed to one cipher suite.

    tools/trim_mls_vectors.py SOURCE_DIR [DEST_DIR] [--suite N]

SOURCE_DIR holds the published vector files (one JSON array per file). A file whose cases carry a
"cipher_suite" keeps only the cases of the suite (default 1, the only one the library implements)
and is written compactly; a file whose cases name no suite is copied byte for byte. Running it on
files that are already trimmed reproduces them exactly, so `git diff` shows what a new upstream
release changes. Standard library only.
"""

import argparse
import json
import pathlib
import shutil
import sys

# The files the test suites read; a file missing from SOURCE_DIR is an error.
FILES = [
    "crypto-basics.json",
    "deserialization.json",
    "key-schedule.json",
    "message-protection.json",
    "messages.json",
    "passive-client-handling-commit.json",
    "passive-client-welcome.json",
    "psk_secret.json",
    "secret-tree.json",
    "transcript-hashes.json",
    "tree-math.json",
    "tree-operations.json",
    "tree-validation.json",
    "treekem.json",
    "welcome.json",
]


def trim(source: pathlib.Path, dest: pathlib.Path, suite: int) -> str:
    raw = source.read_bytes()
    cases = json.loads(raw)
    if not isinstance(cases, list):
        raise ValueError(f"{source}: not a JSON array of cases")
    if not any(isinstance(c, dict) and "cipher_suite" in c for c in cases):
        shutil.copyfile(source, dest)
        return f"{len(cases)} cases, copied whole"
    kept = [c for c in cases if c.get("cipher_suite") == suite]
    if not kept:
        raise ValueError(f"{source}: no case of cipher suite {suite}")
    dest.write_text(json.dumps(kept, separators=(",", ":")))
    return f"{len(kept)} of {len(cases)} cases kept"


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", type=pathlib.Path)
    parser.add_argument("dest", type=pathlib.Path, nargs="?", default=here / "tests/vectors/mls")
    parser.add_argument("--suite", type=int, default=1)
    args = parser.parse_args()
    args.dest.mkdir(parents=True, exist_ok=True)
    for name in FILES:
        try:
            note = trim(args.source / name, args.dest / name, args.suite)
        except (OSError, ValueError) as e:
            print(f"trim_mls_vectors: {e}", file=sys.stderr)
            return 1
        print(f"{name}: {note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
