#!/usr/bin/env python3
"""Holds the include rules of README.md ("What may include what") against
the sources: every include of a file under Sources/ must go from a part to
itself or to a part below it, the generated code is included only where the
table lets it in, and no two parts (nor two files, counting a header and its
source as one) include each other, directly or round a circle.

Prints one line per offending include or circle and exits 1; prints nothing
and exits 0 when the tree keeps the rules. Run from anywhere in the tree:

    python3 scripts/check-includes.py
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = os.path.join(ROOT, "Sources")
EXTENSIONS = (".hpp", ".cpp", ".h", ".c")
GENERATED = "generated code"

# The parts, by the path under Sources/ that starts them; a file belongs to
# the part with the longest matching start. Inside the core every folder is a
# part, and the image store (ImageStore.hpp/.cpp) is one of its own above the
# rest of Image/.
PARTS = [
    "Platform/",
    "TeskEngineCore/Foundation/",
    "TeskEngineCore/Sentry/",
    "TeskEngineCore/Helper/",
    "TeskEngineCore/Communicator/",
    "TeskEngineCore/Image/OCI/",
    "TeskEngineCore/VM/",
    "TeskEngineCore/Image/",
    "TeskEngineCore/Image/Archive/",
    "TeskEngineCore/Image/Registry/",
    "TeskEngineCore/Image/ImageStore",
    "TeskEngineCoreUI/",
    "TeskEngineAPI/",
    "TeskEngineServer/",
    "RunVZ/",
    "TeskEngine/",
]

CORE = [p for p in PARTS if p.startswith("TeskEngineCore/")]

# What each part builds on directly; it may include these and whatever they
# may include. The table of the README, word for word.
BELOW = {
    "Platform/": [],
    "TeskEngineCore/Foundation/": ["Platform/"],
    "TeskEngineCore/Sentry/": ["TeskEngineCore/Foundation/"],
    "TeskEngineCore/Communicator/": ["TeskEngineCore/Sentry/"],
    "TeskEngineCore/Image/OCI/": ["TeskEngineCore/Sentry/"],
    "TeskEngineCore/VM/": ["TeskEngineCore/Communicator/"],
    "TeskEngineCore/Helper/": ["TeskEngineCore/VM/"],
    "TeskEngineCore/Image/": ["TeskEngineCore/VM/", "TeskEngineCore/Image/OCI/"],
    "TeskEngineCore/Image/Archive/": ["TeskEngineCore/Image/"],
    "TeskEngineCore/Image/Registry/": ["TeskEngineCore/Image/Archive/"],
    "TeskEngineCore/Image/ImageStore": ["TeskEngineCore/Image/Registry/"],
    "TeskEngineCoreUI/": CORE,
    "TeskEngineAPI/": CORE + [GENERATED],
    "TeskEngineServer/": ["TeskEngineAPI/"],
    "RunVZ/": ["TeskEngineAPI/", "TeskEngineCoreUI/"],
    "TeskEngine/": ["TeskEngineAPI/", "TeskEngineCoreUI/"],
}

# Where a circle of files is looked for: everywhere but the platform's
# stand-ins, whose facilities mirror a platform that is one piece.
UNIT_CIRCLE_ROOTS = [p for p in PARTS if p != "Platform/"]

# The parts whose folders must not include each other round a circle: the
# programs and the libraries above the core (the core's folders are parts of
# their own, checked above). Files right in a part's own folder are left out
# of this: there the entry that includes everything sits beside the small
# shared pieces (logger, exit codes) that everything includes; the circle of
# files holds them.
FOLDER_CIRCLE_ROOTS = ["TeskEngineCoreUI/", "TeskEngineAPI/", "TeskEngineServer/", "RunVZ/", "TeskEngine/"]

# Circles of files known and still to untie, each as the set of its files
# (header and source as one). Any other circle fails, and so does one of
# these once it has changed, so that the list only ever shrinks.
KNOWN_CIRCLES = []

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def part_of(path):
    best = None
    for part in PARTS:
        if path.startswith(part) and (best is None or len(part) > len(best)):
            best = part
    return best


def allowed_from(part):
    seen = set()
    stack = list(BELOW[part])
    while stack:
        p = stack.pop()
        if p in seen:
            continue
        seen.add(p)
        stack.extend(BELOW.get(p, []))
    return seen


def sources():
    for directory, _, files in os.walk(SOURCES):
        for name in sorted(files):
            if name.endswith(EXTENSIONS):
                full = os.path.join(directory, name)
                yield os.path.relpath(full, SOURCES).replace(os.sep, "/"), full


def includes(full):
    with open(full, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def circles(graph):
    """The strongly connected sets of more than one node (Tarjan, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len(members) > 1:
                    found.append(sorted(members))
    return found


def main():
    problems = []
    part_edges = {}
    unit_edges = {}
    folder_edges = {}
    for path, full in sources():
        source_part = part_of(path)
        if source_part is None:
            problems.append(f"{path}: lies in no part of the include table")
            continue
        allowed = allowed_from(source_part)
        for number, target in includes(full):
            if target.endswith(".pb.h"):
                if GENERATED not in allowed:
                    problems.append(f"{path}:{number}: includes the generated \"{target}\", "
                                    f"which {source_part} may not include")
                continue
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), target)).replace(os.sep, "/")
            if not os.path.isfile(os.path.join(SOURCES, resolved)):
                resolved = target
            if not os.path.isfile(os.path.join(SOURCES, resolved)):
                continue  # a system or library header
            if resolved != target:
                problems.append(f"{path}:{number}: includes \"{target}\" by a relative path; "
                                f"write \"{resolved}\"")
            target_part = part_of(resolved)
            if target_part != source_part:
                part_edges.setdefault(source_part, set()).add(target_part)
                if target_part not in allowed:
                    problems.append(f"{path}:{number}: includes \"{resolved}\": {source_part} may not "
                                    f"include {target_part}")
            if target_part == source_part and source_part in FOLDER_CIRCLE_ROOTS:
                source_folder, target_folder = os.path.dirname(path), os.path.dirname(resolved)
                top = source_part.rstrip("/")
                if source_folder != target_folder and top not in (source_folder, target_folder):
                    folder_edges.setdefault(source_folder, set()).add(target_folder)
            source_unit, target_unit = os.path.splitext(path)[0], os.path.splitext(resolved)[0]
            if source_unit != target_unit and any(path.startswith(r) for r in UNIT_CIRCLE_ROOTS):
                unit_edges.setdefault(source_unit, set()).add(target_unit)

    core_edges = {a: {b for b in bs if b in CORE} for a, bs in part_edges.items() if a in CORE}
    for members in circles(core_edges):
        problems.append("circle between the core's parts: " + " <-> ".join(members))
    for members in circles(folder_edges):
        problems.append("circle between the folders of a program: " + " <-> ".join(members))
    found = circles(unit_edges)
    for members in found:
        if set(members) in KNOWN_CIRCLES:
            continue
        problems.append("circle of includes between files: " + " <-> ".join(members))
    for known in KNOWN_CIRCLES:
        if known not in [set(m) for m in found]:
            problems.append("the known circle " + " <-> ".join(sorted(known)) +
                            " is gone: strike it off KNOWN_CIRCLES")

    for line in problems:
        print("include rule: " + line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
