#!/usr/bin/env python3
"""Reads the #include lines of src/ and modules/ and fails when a file
includes a header from a higher floor than its own, when two modules of one
floor include each other in a circle (the base floor excepted), or when a
module is missing from the floor table or listed twice.

The includes that still run against the floors are listed, one per line, in
known_faults.txt beside the table ("a -> b" for an include of b by a,
"circle: a b c" for a circle). A fault that is not listed fails the check,
and so does a listed one that is gone: the list only ever shrinks.

Usage: check_includes.py SOURCE_DIR"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_DIRS = ("src", "modules/icap")


def read_floors(path):
    floors, seen, errors = [], {}, []
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, _, members = line.partition(":")
            floor = len(floors)
            floors.append(name.strip())
            for module in members.split():
                if module in seen:
                    errors.append(f"{path}:{number}: {module} is listed twice")
                seen[module] = floor
    return floors, seen, errors


def read_modules(source_dir):
    modules = {}
    for folder in SOURCE_DIRS:
        full = os.path.join(source_dir, folder)
        for name in sorted(os.listdir(full)):
            stem, dot, ext = name.rpartition(".")
            if dot and ext in ("h", "cpp"):
                modules.setdefault(stem, []).append(os.path.join(folder, name))
    return modules


def read_includes(source_dir, modules):
    """(file, line number, including module, included module) for every
    quoted include of another module."""
    found = []
    for module, files in modules.items():
        for rel in files:
            with open(os.path.join(source_dir, rel), encoding="utf-8", errors="replace") as src:
                for number, line in enumerate(src, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = os.path.basename(match.group(1)).rpartition(".")[0]
                    if target in modules and target != module:
                        found.append((rel, number, module, target))
    return found


def circles(edges, members):
    """The strongly connected components of more than one module among
    <members>, by Tarjan's algorithm (iterative)."""
    graph = {m: sorted({t for (f, t) in edges if f == m and t in members}) for m in members}
    index, low, stack, on_stack, result = {}, {}, [], set(), []
    counter = 0
    for root in sorted(members):
        if root in index:
            continue
        work = [(root, 0)]
        while work:
            node, child = work.pop()
            if child == 0:
                index[node] = low[node] = counter
                counter += 1
                stack.append(node)
                on_stack.add(node)
            if child < len(graph[node]):
                work.append((node, child + 1))
                nxt = graph[node][child]
                if nxt not in index:
                    work.append((nxt, 0))
                elif nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
                continue
            for nxt in graph[node]:
                if nxt in on_stack:
                    low[node] = min(low[node], low[nxt])
            if low[node] == index[node]:
                component = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    component.append(top)
                    if top == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return result


def read_known(path):
    known = set()
    if os.path.exists(path):
        with open(path, encoding="utf-8") as listing:
            for line in listing:
                line = line.split("#", 1)[0].strip()
                if line:
                    known.add(" ".join(line.split()))
    return known


def check(source_dir, table, known_path):
    known = read_known(known_path)
    seen_known = set()
    floors, floor_of, errors = read_floors(table)
    modules = read_modules(source_dir)
    for module in sorted(modules):
        if module not in floor_of:
            errors.append(f"{modules[module][0]}: module {module} has no floor in {table}")
    for module in sorted(floor_of):
        if module not in modules:
            errors.append(f"{table}: {module} names no file in src/ or modules/icap/")
    includes = read_includes(source_dir, modules)
    edges = set()
    for rel, number, module, target in includes:
        if module not in floor_of or target not in floor_of:
            continue
        edges.add((module, target))
        if floor_of[target] > floor_of[module]:
            if f"{module} -> {target}" in known:
                seen_known.add(f"{module} -> {target}")
                continue
            errors.append(f"{rel}:{number}: {module} ({floors[floor_of[module]]}) includes "
                          f"{target} ({floors[floor_of[target]]}), a higher floor")
    for floor, name in enumerate(floors):
        if floor == 0:
            continue
        members = {m for m, f in floor_of.items() if f == floor}
        for component in circles(edges, members):
            if "circle: " + " ".join(component) in known:
                seen_known.add("circle: " + " ".join(component))
                continue
            errors.append(f"floor {name}: these include each other in a circle: "
                          + " ".join(component))
    for gone in sorted(known - seen_known):
        errors.append(f"{known_path}: '{gone}' no longer happens: take it off the list")
    return errors


def main(argv):
    source_dir = argv[1] if len(argv) > 1 else "."
    table = os.path.join(source_dir, "tests", "layering", "floors.txt")
    known = os.path.join(source_dir, "tests", "layering", "known_faults.txt")
    errors = check(source_dir, table, known)
    for error in errors:
        print(error)
    print(f"{len(errors)} layering fault{'s' if len(errors) != 1 else ''}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
