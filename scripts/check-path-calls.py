#!/usr/bin/env python3
"""Fails on any file-system call by path in the store's code and the providers
that is not in the allowlist beside this script.

A root server's machine user can write in the image, temporary and data
directories and swap anything there for a link between two steps, so the code
that works there reaches files from checked descriptors. A call that names a
path (std::filesystem calls that open or change, under any alias a file gives
it, file streams, open without a directory descriptor, rename, remove, the
temporary-file makers, setxattr, freopen, ...) is a place where that can fail; each
one that stays must say why it is safe. The allowlist keys an entry by file and
the call's line as written, one entry an occurrence, so moved lines keep their
entry and a new call (a copy of a listed line among them) needs one of its own.

    scripts/check-path-calls.py            check (exit 1 on an unlisted call)
    scripts/check-path-calls.py --list     print every call found, as entries
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALLOWLIST = os.path.join(ROOT, "scripts", "path-calls.allow")

# Every folder of the sources: root reaches the store, the socket and the
# logs from the foundation, the server's core and the runner as well.
SCANNED = ["Sources"]

FS_CALLS = (
    "create_directory|create_directories|create_symlink|create_directory_symlink|create_hard_link|"
    "copy|copy_file|copy_symlink|remove|remove_all|rename|resize_file|permissions|last_write_time|"
    "directory_iterator|recursive_directory_iterator"
)
POSIX_CALLS = (
    "open|open64|creat|fopen|opendir|rename|remove|unlink|mkdir|rmdir|chown|lchown|chmod|"
    "truncate|symlink|link|mkfifo|mknod|utimes|utime|statfs|statvfs|"
    "mkstemp|mkstemps|mkostemp|mkostemps|mkdtemp|setxattr|lsetxattr|freopen"
)

# std::filesystem's names that nothing else in this tree uses, also matched
# unqualified (after a using-declaration or a using-directive).
FS_ONLY = (
    "create_directory|create_directories|create_symlink|create_directory_symlink|create_hard_link|"
    "copy_file|copy_symlink|remove_all|resize_file|permissions|last_write_time|"
    "directory_iterator|recursive_directory_iterator"
)

# (kind, pattern, whether a match may be a declaration of the same name, or
# "unqualified": that, or a call of a member or lambda the file itself defines)
PATTERNS = [
    ("std::filesystem", re.compile(r"\b(?:std::filesystem|fs)::(" + FS_CALLS + r")\b"), False),
    # Unqualified, a call or an iterator (a parameter named permissions is neither).
    ("std::filesystem", re.compile(r"(?<![\w.>:])(?:(" + FS_ONLY + r")\s*\(|(?:recursive_)?directory_iterator\b)"),
     False),
    ("file stream", re.compile(r"(?<![\w.>])(?:std::)?(?:i|o)?fstream\b"), False),
    ("by path from the working directory", re.compile(r"\bAT_FDCWD\b"), False),
    # The C library's calls, qualified or not; a member's call (a.open(),
    # p->open()) is not one of them.
    ("POSIX by path", re.compile(r"(?<![\w.>:])(?:::|std::)(" + POSIX_CALLS + r")\s*\("), False),
    ("POSIX by path", re.compile(r"(?<![\w.>:])(" + POSIX_CALLS + r")\s*\("), "unqualified"),
    ("whole file by path", re.compile(r"(?<![\w.>:])(?:tesk::)?readWholeFile\s*\("), False),
]


INCLUDE = re.compile(r"^\s*#\s*include\b")
NAMESPACE_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?std::filesystem\s*;")
# A member the file defines (void Class::remove(...)) or a lambda it names
# (auto open = [...]): an unqualified call of that name calls it, not the C library.
OWN_NAME = re.compile(r"^[\w:<>,*& ]*\b\w+::(\w+)\s*\(|\bauto\s+(\w+)\s*=\s*\[", re.M)
USING_DECLARATION = re.compile(r"\busing\s+(?:::)?std::filesystem::(\w+)\s*;")


def file_patterns(code):
    """The patterns a file's own names for std::filesystem add: an alias of the
    namespace (namespace f = std::filesystem) and the calls it imports one by
    one (using std::filesystem::copy)."""
    added = []
    aliases = sorted(set(NAMESPACE_ALIAS.findall(code)) - {"fs"})
    if aliases:
        added.append(("std::filesystem", re.compile(r"\b(?:" + "|".join(aliases) + r")::(" + FS_CALLS + r")\b"), False))
    imported = sorted(set(USING_DECLARATION.findall(code)) & set(FS_CALLS.split("|")))
    if imported:
        added.append(("std::filesystem", re.compile(r"(?<![\w.>:])(" + "|".join(imported) + r")\s*\("), False))
    return added
# Words that may stand before a call; any other word before an unqualified
# name makes it a declaration (a type, then the name: `void remove(`,
# `FileDescriptor link(`), which calls nothing.
BEFORE_A_CALL = {"return", "throw", "else", "case", "do", "co_return", "co_await", "not", "and", "or"}


def declares(line, match):
    """True when an unqualified name is declared here, not called."""
    before = re.search(r"([\w>&*]+)\s+$", line[:match.start()])
    if not before:
        return False
    word = before.group(1)
    return word not in BEFORE_A_CALL


def strip_comments(text):
    """Blanks comments and string literals, keeping the lines where they are."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def calls():
    """(file, line as written, kind) for every path-based call found."""
    found = []
    for top in SCANNED:
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, ROOT)
                with open(path, encoding="utf-8") as f:
                    raw = f.read()
                code = strip_comments(raw).split("\n")
                aliased = file_patterns("\n".join(code))
                own = {a or b for a, b in OWN_NAME.findall("\n".join(code))}
                lines = raw.split("\n")
                for number, line in enumerate(code):
                    if INCLUDE.match(line):
                        continue
                    for kind, pattern, declarable in PATTERNS + aliased:
                        if any(not (declarable and (declares(line, m) or
                                                    (declarable == "unqualified" and m.group(1) in own)))
                               for m in pattern.finditer(line)):
                            found.append((rel, lines[number].strip(), kind, number + 1))
                            break
    return found


def read_allowlist():
    """{(file, line): [reason, ...]}, one reason an occurrence; an entry is
    'file | line | reason'."""
    allowed = {}
    problems = []
    if not os.path.exists(ALLOWLIST):
        return allowed, problems
    with open(ALLOWLIST, encoding="utf-8") as f:
        for number, entry in enumerate(f, 1):
            entry = entry.rstrip("\n")
            if not entry.strip() or entry.startswith("#"):
                continue
            # The line may hold " | " itself; a file name and a reason do not.
            first, last = entry.find(" | "), entry.rfind(" | ")
            if first < 0 or last == first or not entry[last + 3:].strip():
                problems.append(f"{ALLOWLIST}:{number}: an entry is 'file | line | reason'")
                continue
            key = (entry[:first].strip(), entry[first + 3:last].strip())
            allowed.setdefault(key, []).append(entry[last + 3:].strip())
    return allowed, problems


def main():
    found = calls()
    if "--list" in sys.argv[1:]:
        for rel, line, kind, _ in found:
            print(f"{rel} | {line} | ({kind})")
        return 0
    allowed, problems = read_allowlist()
    # Each entry stands for one occurrence: a line written twice in a file
    # needs two entries, so a copied call cannot ride on its twin's reason.
    left = {key: len(reasons) for key, reasons in allowed.items()}
    for rel, line, kind, number in found:
        key = (rel, line)
        if left.get(key, 0) > 0:
            left[key] -= 1
        elif key in allowed:
            problems.append(f"{rel}:{number}: path-based call ({kind}) written more often than the allowlist "
                            f"has entries for it ({len(allowed[key])}): {line}")
        else:
            problems.append(f"{rel}:{number}: path-based call ({kind}) not in the allowlist: {line}")
    for key, count in sorted(left.items()):
        if count:
            problems.append(f"{ALLOWLIST}: stale entry, {count} more than there are such calls: "
                            f"{key[0]} | {key[1]}")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-path-calls: {len(problems)} problem(s); give every call that stays a reason in "
              f"scripts/path-calls.allow, or reach the file from a checked descriptor", file=sys.stderr)
        return 1
    print(f"check-path-calls: {len(found)} path-based calls, each with its reason")
    return 0


if __name__ == "__main__":
    sys.exit(main())
