#!/usr/bin/env python3
"""Runs the interface's method-constant generator and checks that every
identifier it writes agrees with the shell's generated table.
Exit 77 (skipped) when the interface or node is not there."""
import os
import re
import shutil
import subprocess
import sys

root, tsv = sys.argv[1], sys.argv[2]
frontend = os.path.join(root, "frontend")
script = os.path.join(frontend, "scripts", "gen-methods.mjs")
if not os.path.isfile(script):
    print("skipped: no frontend/scripts/gen-methods.mjs yet")
    sys.exit(77)
node = shutil.which("node")
if not node:
    print("skipped: node is not installed")
    sys.exit(77)

if not os.path.isfile(tsv):
    print("skipped: the shell's method table was not generated in this build")
    sys.exit(77)
subprocess.run([node, script], cwd=frontend, check=True)
out = os.path.join(frontend, "src", "generated", "methods.ts")
text = open(out, encoding="utf-8").read()

ours = {}
for line in open(tsv, encoding="utf-8"):
    name, ident, args = line.rstrip("\n").split("\t")
    ours[name] = (int(ident), int(args))

# Entries read "  Name: { id: 123, args: 0 },".
theirs = {}
for name, ident, args in re.findall(r"\b([A-Z][A-Za-z0-9]*)\s*:\s*\{\s*id:\s*(\d+)\s*,\s*args:\s*(\d+)", text):
    theirs[name] = (int(ident), int(args))

missing = sorted(set(ours) - set(theirs))
extra = sorted(set(theirs) - set(ours))
wrong = sorted(n for n in set(ours) & set(theirs) if ours[n] != theirs[n])
for label, names in (("missing from the interface", missing), ("unknown to the shell", extra), ("different id or argument count", wrong)):
    if names:
        print(f"{label}: {', '.join(names)}")
if missing or extra or wrong:
    sys.exit(1)
print(f"{len(ours)} method ids agree")
