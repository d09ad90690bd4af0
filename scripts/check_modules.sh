#!/bin/sh
# Fails when a server module includes a header of a module that its
# velmora_module line in server/CMakeLists.txt does not declare: the build's
# module graph and the code's must be one. "velmora/..." headers belong to
# common (velmora_common); "<folder>/..." headers to that folder's module.
set -eu
cd "$(dirname "$0")/.."
python3 - <<'PY'
import pathlib, re, sys

modules = {}  # folder -> (name, declared module names)
for line in pathlib.Path("server/CMakeLists.txt").read_text().splitlines():
    m = re.match(r"\s*velmora_module\((\w+)\s+src/(\w+)\s*(.*)\)", line)
    if m:
        name, folder, deps = m.groups()
        modules[folder] = (name, {d[len("velmora_"):] for d in deps.split() if d.startswith("velmora_")})

include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)
faults = []
for folder, (name, declared) in sorted(modules.items()):
    for source in sorted(pathlib.Path("server/src", folder).glob("*.[ch]pp")):
        for used in sorted(set(include.findall(source.read_text()))):
            owner = "common" if used == "velmora" else modules.get(used, (None,))[0]
            if owner is None or owner == name or owner in declared:
                continue
            faults.append(f"{source}: includes {used}/ (velmora_{owner}), which velmora_{name} does not declare")
for fault in faults:
    print(fault, file=sys.stderr)
sys.exit(1 if faults else 0)
PY
