#!/usr/bin/env python3
"""Runs scripts/check-path-calls.py on temporary copies of the tree: the tree
as it is passes, and each planted fault fails with a line that names it.
Exits 1 on the first row that comes out otherwise.

    python3 scripts/check-path-calls-test.py
"""

import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = "check-path-calls.py"
ALLOWLIST = "path-calls.allow"


def copy_tree(into):
    shutil.copytree(os.path.join(ROOT, "Sources"), os.path.join(into, "Sources"),
                    ignore=shutil.ignore_patterns("*.o", "*.a"))
    os.makedirs(os.path.join(into, "scripts"))
    for name in (SCRIPT, ALLOWLIST):
        shutil.copy(os.path.join(ROOT, "scripts", name), os.path.join(into, "scripts", name))


def run(tree):
    done = subprocess.run([sys.executable, os.path.join(tree, "scripts", SCRIPT)],
                          capture_output=True, text=True, check=False)
    return done.returncode, done.stdout + done.stderr


def append(tree, relative, text):
    path = os.path.join(tree, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)


def first_listed_line(tree):
    """(file, line) of the allowlist's first entry."""
    with open(os.path.join(tree, "scripts", ALLOWLIST), encoding="utf-8") as f:
        for entry in f:
            if entry.strip() and not entry.startswith("#"):
                first, last = entry.find(" | "), entry.rfind(" | ")
                return entry[:first].strip(), entry[first + 3:last].strip()
    return None


def main():
    failures = []

    def check(what, planting, expected):
        with tempfile.TemporaryDirectory(prefix="tesk-path-calls-") as tree:
            copy_tree(tree)
            if planting and planting(tree) is False:
                failures.append(f"{what}: nothing to plant the fault into")
                return
            status, out = run(tree)
            if expected is None:
                if status != 0:
                    failures.append(f"{what}: expected a pass, got status {status}:\n{out}")
            elif status != 1 or expected not in out:
                failures.append(f"{what}: expected status 1 and a line with '{expected}', "
                                f"got status {status}:\n{out}")

    def repeated_listed_line(tree):
        # The same call written once more in its file rides on no entry.
        listed = first_listed_line(tree)
        if not listed:
            return False
        append(tree, listed[0], "\nvoid plantedTwin() {\n    " + listed[1] + "\n}\n")
        return True

    def planted(relative, code):
        return lambda tree: append(tree, relative, "\n" + code + "\n")

    def stale_entry(tree):
        append(tree, os.path.join("scripts", ALLOWLIST),
               "Sources/TeskEngineCore/VM/VMUtil.cpp | ::unlink(gone.c_str()); | a call that is no more\n")

    store = "Sources/TeskEngineCore/Image/ImageUtil.cpp"
    rows = [
        ("the tree as it is", None, None),
        ("a listed call written twice in its file", repeated_listed_line, "more often than the allowlist"),
        ("an unqualified open", planted(store, "int plantedOpen(const char* p) { return open(p, 0); }"),
         "not in the allowlist: int plantedOpen"),
        ("an unqualified rename after a return",
         planted(store, "int plantedRename(const char* a, const char* b) { return rename(a, b); }"),
         "(POSIX by path) not in the allowlist: int plantedRename"),
        ("an ifstream after a using-declaration",
         planted(store, "using std::ifstream;\nvoid plantedStream() { ifstream in(\"x\"); }"),
         "(file stream) not in the allowlist: void plantedStream"),
        ("create_directories after a using-directive",
         planted(store, "using namespace std::filesystem;\nvoid plantedMake() { create_directories(\"x\"); }"),
         "(std::filesystem) not in the allowlist: void plantedMake"),
        ("a path call in a command of the CLI",
         planted("Sources/TeskEngine/Command/VM/VM.cpp", "void plantedRemove() { std::filesystem::remove(\"x\"); }"),
         "Command/VM/VM.cpp:"),
        ("a path call in the runner's launch contract",
         planted("Sources/TeskEngineCore/Helper/RunVZHelper.cpp", "void plantedUnlink() { ::unlink(\"x\"); }"),
         "Helper/RunVZHelper.cpp:"),
        # Every folder is scanned: the server's core, the runner, the
        # foundation and the stand-ins too.
        *[("a path call in " + folder, planted(folder + "/Planted.cpp", "void plantedChmod() { ::chmod(\"x\", 0); }"),
           folder + "/Planted.cpp:")
          for folder in ("Sources/TeskEngineServer/Core", "Sources/RunVZ", "Sources/TeskEngineCore/Foundation",
                         "Sources/Platform/ServiceManagement")],
        ("an entry whose call is gone", stale_entry, "stale entry"),
        # A lambda or member the file names open calls no C library; the C
        # library's open beside it, qualified, still counts.
        ("a lambda named open", planted(store, "int plantedLambda() { auto open = [](int f) { return f; };\n"
                                               "    return open(1); }"), None),
        ("the C library's open beside a lambda of that name",
         planted(store, "int plantedBeside(const char* p) { auto open = [](int f) { return f; };\n"
                        "    return open(1) + ::open(p, 0); }"), "not in the allowlist: return open(1) + ::open(p, 0); }"),
        # Calls that make or change a file by its name, and std::filesystem
        # under a file's own name for it.
        ("a temporary file by its name", planted(store, "int plantedTemp(char* p) { return ::mkstemp(p); }"),
         "not in the allowlist: int plantedTemp"),
        ("a temporary directory by its name", planted(store, "char* plantedTempDir(char* p) { return mkdtemp(p); }"),
         "not in the allowlist: char* plantedTempDir"),
        ("an attribute set by its name",
         planted(store, "int plantedMark(const char* p) { return ::setxattr(p, \"user.x\", \"\", 0, 0); }"),
         "not in the allowlist: int plantedMark"),
        ("an attribute set on a link's name",
         planted(store, "int plantedLinkMark(const char* p) { return lsetxattr(p, \"user.x\", \"\", 0, 0); }"),
         "not in the allowlist: int plantedLinkMark"),
        ("a stream reopened by its name",
         planted(store, "void plantedReopen(const char* p) { std::freopen(p, \"w\", stdout); }"),
         "not in the allowlist: void plantedReopen"),
        ("a call through an alias of std::filesystem",
         planted(store, "namespace files = std::filesystem;\nvoid plantedAlias() { files::remove(\"x\"); }"),
         "(std::filesystem) not in the allowlist: void plantedAlias"),
        ("a call imported by a using-declaration",
         planted(store, "using std::filesystem::copy;\nvoid plantedCopy() { copy(\"x\", \"y\"); }"),
         "(std::filesystem) not in the allowlist: void plantedCopy"),
    ]
    for what, planting, expected in rows:
        check(what, planting, expected)
    for line in failures:
        print("check-path-calls test: " + line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
