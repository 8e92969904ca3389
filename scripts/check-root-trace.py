#!/usr/bin/env python3
"""Reads system-call traces (strace -f -y) of root's programs and fails on any
call that names a path while its thread works as file-system user 0, when the
kernel walks that name through a directory the machine user may write or
replace, or follows its last component there.

Each thread's file-system user is followed through the trace: setfsuid,
setuid, setreuid and setresuid change it, a clone hands the creating thread's
users to the new one, and an execve resets it to the effective user. A call
through a descriptor it holds (a dirfd that is not the working directory) with
a name of one component walks nothing and passes, unless it follows a link
the machine user may have put at that name. A socket's name counts for bind,
connect and sendto; linkat follows its first name with AT_SYMLINK_FOLLOW.
Paths through /proc other than a descriptor's (cwd, root) are not followed.

Whether the machine user may write a directory is read from snapshots of the
trees the run used (one JSON object a line: path, type, uid, gid, mode), then
from the directories the trace shows being made, then from the file system as
it is now. Known exceptions, each with its reason, live in
scripts/root-trace.allow.

    check-root-trace.py --uid N --gid N [--snapshot FILE]... [--place NAME=PATH]...
                        [--allow FILE] TRACE...
"""

import argparse
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_ALLOW = os.path.join(ROOT, "scripts", "root-trace.allow")

# Flags as strace names them.
O_NOFOLLOW, O_CREAT_EXCL = "O_NOFOLLOW", ("O_CREAT", "O_EXCL")
NOFOLLOW = "AT_SYMLINK_NOFOLLOW"

# name: [(dirfd index or None, path index), ...], how the last component is
# taken: "follow", "nofollow", or a function of the arguments.
def _open_follows(flags):
    return O_NOFOLLOW not in flags and not all(f in flags for f in O_CREAT_EXCL)


def _at_follows(index):
    return lambda args: len(args) <= index or NOFOLLOW not in args[index]


CALLS = {
    "open": ([(None, 0)], lambda a: _open_follows(a[1] if len(a) > 1 else "")),
    "creat": ([(None, 0)], "follow"),
    "openat": ([(0, 1)], lambda a: _open_follows(a[2] if len(a) > 2 else "")),
    "openat2": ([(0, 1)], lambda a: _open_follows(a[2] if len(a) > 2 else "") and "RESOLVE_NO_SYMLINKS" not in a[2]),
    "stat": ([(None, 0)], "follow"),
    "lstat": ([(None, 0)], "nofollow"),
    "newfstatat": ([(0, 1)], _at_follows(3)),
    "fstatat64": ([(0, 1)], _at_follows(3)),
    "statx": ([(0, 1)], _at_follows(2)),
    "statfs": ([(None, 0)], "follow"),
    "access": ([(None, 0)], "follow"),
    "faccessat": ([(0, 1)], "follow"),
    "faccessat2": ([(0, 1)], _at_follows(3)),
    "chdir": ([(None, 0)], "follow"),
    "chroot": ([(None, 0)], "follow"),
    "chmod": ([(None, 0)], "follow"),
    "fchmodat": ([(0, 1)], _at_follows(3)),
    "fchmodat2": ([(0, 1)], _at_follows(3)),
    "chown": ([(None, 0)], "follow"),
    "lchown": ([(None, 0)], "nofollow"),
    "fchownat": ([(0, 1)], _at_follows(4)),
    "truncate": ([(None, 0)], "follow"),
    "utime": ([(None, 0)], "follow"),
    "utimes": ([(None, 0)], "follow"),
    "utimensat": ([(0, 1)], _at_follows(3)),
    "futimesat": ([(0, 1)], "follow"),
    "readlink": ([(None, 0)], "nofollow"),
    "readlinkat": ([(0, 1)], "nofollow"),
    "mkdir": ([(None, 0)], "nofollow"),
    "mkdirat": ([(0, 1)], "nofollow"),
    "mknod": ([(None, 0)], "nofollow"),
    "mknodat": ([(0, 1)], "nofollow"),
    "unlink": ([(None, 0)], "nofollow"),
    "unlinkat": ([(0, 1)], "nofollow"),
    "rmdir": ([(None, 0)], "nofollow"),
    "rename": ([(None, 0), (None, 1)], "nofollow"),
    "renameat": ([(0, 1), (2, 3)], "nofollow"),
    "renameat2": ([(0, 1), (2, 3)], "nofollow"),
    "link": ([(None, 0), (None, 1)], "nofollow"),
    # Follows its first name with AT_SYMLINK_FOLLOW.
    "linkat": ([(0, 1), (2, 3)], lambda a: len(a) > 4 and "AT_SYMLINK_FOLLOW" in a[4]),
    "symlink": ([(None, 1)], "nofollow"),
    "symlinkat": ([(1, 2)], "nofollow"),
    "execve": ([(None, 0)], "follow"),
    "execveat": ([(0, 1)], _at_follows(4)),
    "getxattr": ([(None, 0)], "follow"),
    "setxattr": ([(None, 0)], "follow"),
    "listxattr": ([(None, 0)], "follow"),
    "removexattr": ([(None, 0)], "follow"),
    "lgetxattr": ([(None, 0)], "nofollow"),
    "lsetxattr": ([(None, 0)], "nofollow"),
    "llistxattr": ([(None, 0)], "nofollow"),
    "lremovexattr": ([(None, 0)], "nofollow"),
    "inotify_add_watch": ([(None, 1)], lambda a: "IN_DONT_FOLLOW" not in (a[2] if len(a) > 2 else "")),
    "name_to_handle_at": ([(0, 1)], lambda a: "AT_SYMLINK_FOLLOW" in (a[4] if len(a) > 4 else "")),
    # A Unix socket's name: bind makes it, connect follows it.
    "bind": ([("sun", 1)], "nofollow"),
    "connect": ([("sun", 1)], "follow"),
    "sendto": ([("sun", 4)], "follow"),
}
CLONES = {"clone", "clone3", "fork", "vfork"}

LINE = re.compile(r"^(\d+)\s+(.*)$")
UNFINISHED = re.compile(r"^(\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(.*)$")
FD = re.compile(r"^(-?\d+|AT_FDCWD)(?:<(.*)>)?$")
SUN_PATH = re.compile(r'sun_path=("(?:[^"\\]|\\.)*")')


def split_args(text):
    """The top-level arguments of a call as written."""
    args, depth, cur, i, n = [], 0, [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            cur.append(text[i:j + 1])
            i = j + 1
            # A cut string ends in "...
            continue
        if c == "<" and cur and re.search(r"(\d|AT_FDCWD)$", "".join(cur)):
            # A descriptor's path: up to the '>' that ends the argument.
            j = i + 1
            while j < n and not (text[j] == ">" and (j + 1 == n or text[j + 1] in ",)]}")):
                j += 1
            cur.append(text[i:j + 1])
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            args.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    if cur or args:
        args.append("".join(cur).strip())
    return args


def unquote(text):
    """A quoted string of the trace, or None when it is not one (NULL, an address)."""
    if not text.startswith('"'):
        return None
    body = text[1:text.rfind('"')] if text.rfind('"') > 0 else text[1:]
    out, i = bytearray(), 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            e = body[i + 1]
            simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "\\": 92, '"': 34}
            if e in simple:
                out.append(simple[e])
                i += 2
            elif e == "x":
                out.append(int(body[i + 2:i + 4], 16))
                i += 4
            elif e.isdigit():
                j = i + 1
                while j < len(body) and j < i + 4 and body[j].isdigit():
                    j += 1
                out.append(int(body[i + 1:j], 8) & 0xFF)
                i = j
            else:
                out.append(ord(e))
                i += 2
        else:
            out += c.encode()
            i += 1
    return out.decode("utf-8", "surrogateescape")


def records(path):
    """(tid, call, args, result) in the order the calls began; a call cut by
    another thread's line is joined with its resumption."""
    done, pending = [], {}
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            tid, rest = int(m.group(1)), m.group(2)
            u = UNFINISHED.match(rest)
            if u:
                done.append(None)
                pending[tid] = (len(done) - 1, u.group(1), u.group(2))
                continue
            r = RESUMED.match(rest)
            if r and tid in pending:
                index, name, head = pending.pop(tid)
                rest = name + "(" + head + r.group(2)
                c = CALL.match(rest)
                done[index] = (tid, name, split_args(c.group(2)), c.group(3)) if c else (tid, name, [], "?")
                continue
            c = CALL.match(rest)
            if c:
                done.append((tid, c.group(1), split_args(c.group(2)), c.group(3)))
    # A call its process never returned from (killed in it) still walked its name.
    for tid, (index, name, head) in pending.items():
        done[index] = (tid, name, split_args(head), "?")
    return [r for r in done if r]


class Creds:
    def __init__(self, uid=0, gid=0):
        self.uid = [uid, uid, uid, uid]  # real, effective, saved, file system
        self.gid = [gid, gid, gid, gid]

    def copy(self):
        c = Creds()
        c.uid, c.gid = list(self.uid), list(self.gid)
        return c


def number(text):
    """A number as strace writes it: decimal, 0x hex or 0 octal (a mode)."""
    try:
        if re.fullmatch(r"0[0-7]+", text):
            return int(text, 8)
        return int(text, 0)
    except ValueError:
        return -1


def ok(result):
    return result.split(" ")[0] not in ("?",) and not result.startswith("-1")


def apply_creds(creds, name, args, result):
    """What a credentials call did to its thread."""
    kind = "uid" if name.endswith("uid") or name.endswith("uid32") else "gid"
    ids = creds.uid if kind == "uid" else creds.gid
    values = [number(a) for a in args]
    if name.startswith("setfs"):
        # setfsuid answers the previous value whether it changed or not;
        # -1 only asks.
        want = values[0]
        if want != -1 and (creds.uid[1] == 0 or want in ids):
            ids[3] = want
        return
    if not ok(result):
        return
    if name.startswith("setres"):
        for i, v in enumerate(values[:3]):
            if v != -1:
                ids[i] = v
    elif name.startswith("setre"):
        r, e = values[:2]
        if r != -1:
            ids[0] = r
        if e != -1:
            ids[1] = e
        if r != -1 or (e != -1 and e != ids[0]):
            ids[2] = ids[1]
    elif name.startswith("set"):
        if creds.uid[1] == 0:
            ids[0] = ids[1] = ids[2] = values[0]
        else:
            ids[1] = values[0]
    ids[3] = ids[1]


class Places:
    """Who owns a directory and whether the machine user may change its names."""

    def __init__(self, uid, gid, snapshots):
        self.uid, self.gid = uid, gid
        self.known = {}
        for path in snapshots:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    if line.strip():
                        e = json.loads(line)
                        self.known.setdefault(os.path.normpath(e["path"]), []).append(e)
        self.made = {}
        self.unknown = set()

    def note_made(self, path, creds, mode):
        """A directory the trace shows made: its maker's owner, the mode asked."""
        path = os.path.normpath(path)
        if path not in self.made:
            self.made[path] = [{"path": path, "type": "d", "uid": creds.uid[3], "gid": creds.gid[3], "mode": mode}]

    def entries(self, path):
        path = os.path.normpath(path)
        if path in self.known:
            return self.known[path]
        if path in self.made:
            return self.made[path]
        try:
            st = os.lstat(path)
        except OSError:
            return []
        kind = "l" if os.path.islink(path) else ("d" if os.path.isdir(path) else "f")
        return [{"path": path, "type": kind, "uid": st.st_uid, "gid": st.st_gid, "mode": st.st_mode & 0o7777}]

    def controls(self, directory, name):
        """Whether the machine user may put something else at name in directory."""
        if directory == "/proc" or directory.startswith("/proc/"):
            return False
        found = self.entries(directory)
        if not found:
            # Gone before anyone looked: as the nearest directory above that is known.
            self.unknown.add(directory)
            up = os.path.dirname(directory)
            while up != directory:
                above = self.entries(up)
                if above:
                    return any(e["uid"] == self.uid for e in above)
                directory, up = up, os.path.dirname(up)
            return False
        for e in found:
            if e["uid"] == self.uid:
                return True
            mode = e["mode"]
            writes = (e["gid"] == self.gid and mode & 0o030 == 0o030) or mode & 0o003 == 0o003
            if not writes:
                continue
            if not mode & 0o1000:
                return True
            # Sticky: only its own names, or a name nobody holds yet.
            child = self.entries(os.path.join(directory, name))
            if not child or any(c["uid"] == self.uid for c in child):
                return True
        return False

    def resolve(self, path):
        """The path with the links in it taken as the kernel takes them, as far as known."""
        for e in self.known.get(os.path.normpath(path), []):
            if e.get("type") == "l" and e.get("target"):
                return os.path.normpath(os.path.join(os.path.dirname(path), e["target"]))
        if not path.startswith("/proc/") and os.path.islink(path):
            return os.path.realpath(path)
        return path


MAGIC_FD = re.compile(r"^/proc/(?:self|thread-self|\d+)/fd/\d+$")


def walk_findings(places, start, name, held, follows, opened=None):
    """Why the walk of name from start is unsafe for root, or None. opened is
    where the call's new descriptor lies, when the trace names it."""
    parts = [p for p in name.split("/") if p]
    if held and len(parts) == 1:
        # One name from a held descriptor: safe unless a link planted at it
        # is followed.
        if follows and start and parts[0] not in (".", "..") and places.controls(start, parts[0]):
            return "follows its last component in " + start + ", which the machine user may change"
        return None
    cur = "/" if name.startswith("/") else start
    if cur is None:
        return "starts at a descriptor whose place the trace does not show"
    for i, part in enumerate(parts):
        last = i == len(parts) - 1
        if part == ".":
            continue
        if part == "..":
            cur = os.path.dirname(cur) or "/"
            continue
        if cur == "<held>":
            if last:
                return None
            # The descriptor's place, from where the call's own descriptor lies.
            rest = "/".join(parts[i:])
            if opened and opened.endswith("/" + rest):
                cur = opened[:-len(rest) - 1]
            else:
                return "walks further below a descriptor named through /proc"
        if places.controls(cur, part):
            if not last:
                return "walks through " + cur + ", which the machine user may change"
            if follows:
                return "follows its last component in " + cur + ", which the machine user may change"
            return None
        nxt = os.path.join(cur, part)
        cur = "<held>" if MAGIC_FD.match(nxt) else places.resolve(nxt)
    return None


def fd_place(arg):
    m = FD.match(arg)
    if not m:
        return None, False
    if m.group(1) == "AT_FDCWD":
        return m.group(2), False
    return m.group(2), True


def read_allow(path, places):
    """[(call, compiled pattern, reason, known)]: 'call | path pattern | reason', {name} for a
    place; 'known | call | path pattern | what mends it' for a finding whose fix is still to come."""
    allowed = []
    if not path or not os.path.exists(path):
        return allowed
    with open(path, encoding="utf-8") as f:
        for number_, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split(" | ")]
            known = parts[0] == "known"
            if known:
                parts = parts[1:]
            if len(parts) != 3 or not parts[2]:
                raise SystemExit(f"{path}:{number_}: an entry is '[known | ]call | path pattern | reason'")
            pattern = parts[1]
            for key, value in places.items():
                pattern = pattern.replace("{" + key + "}", re.escape(value))
            allowed.append((parts[0], re.compile(pattern + r"\Z"), parts[2], known))
    return allowed


def check(traces, uid, gid, snapshots, allow):
    places = Places(uid, gid, snapshots)
    findings, counts, excused = [], {"root": 0, "machine user": 0, "other": 0}, {}
    for trace in traces:
        recs = records(trace)
        # The records stand where their calls began, so a clone hands its
        # thread's users to the child before any line of the child's.
        creds = {}
        for tid, name, args, result in recs:
            if tid not in creds:
                creds[tid] = Creds()
            c = creds[tid]
            if name in CLONES:
                child = number(result.split(" ")[0])
                if child > 0:
                    creds[child] = c.copy()
                continue
            if name.startswith("set") and (name.endswith("uid") or name.endswith("gid")):
                apply_creds(c, name, args, result)
                continue
            if name in ("execve", "execveat") and result.startswith("0"):
                c.uid[3], c.gid[3] = c.uid[1], c.gid[1]
            if name not in CALLS:
                continue
            if name in ("mkdir", "mkdirat") and result.startswith("0"):
                dirfd, path = (None, args[0]) if name == "mkdir" else (args[0], args[1])
                p = unquote(path)
                base = fd_place(dirfd)[0] if dirfd else None
                if p is not None and (p.startswith("/") or base):
                    mode = number(args[-1]) if args else 0o777
                    places.note_made(os.path.join(base or "/", p), c, mode)
            places_args, follow = CALLS[name]
            follows = follow == "follow" if isinstance(follow, str) else follow(args)
            who = "root" if c.uid[3] == 0 else ("machine user" if c.uid[3] == uid else "other")
            for dirfd_index, path_index in places_args:
                if path_index >= len(args):
                    continue
                if dirfd_index == "sun":
                    m = SUN_PATH.search(args[path_index])
                    if not m:
                        continue
                    path, start, held = unquote(m.group(1)), None, False
                    if not path or path.startswith("@"):
                        continue
                else:
                    path = unquote(args[path_index])
                    if path is None:
                        continue
                    start, held = fd_place(args[dirfd_index]) if dirfd_index is not None else (None, False)
                    if path == "":
                        continue  # AT_EMPTY_PATH: the descriptor itself
                counts[who] += 1
                if who != "root":
                    continue
                # A call of two names follows neither, but linkat may follow
                # its first.
                opened = FD.match(result.split(" ")[0])
                follows_here = follows and (len(places_args) == 1 or (name == "linkat" and path_index == 1))
                why = walk_findings(places, start, path, held, follows_here,
                                    opened.group(2) if opened else None)
                if not why:
                    continue
                shown = path if path.startswith("/") or start is None else os.path.join(start, path)
                rule = next((a for a in allow if a[0] == name and a[1].match(os.path.normpath(shown))), None)
                if rule:
                    excused[rule] = excused.get(rule, 0) + 1
                    continue
                findings.append(f"{os.path.basename(trace)}: {tid} {name}({', '.join(args)}) = {result}: {why}")
    return findings, counts, excused, places.unknown


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uid", type=int, required=True, help="the machine user")
    parser.add_argument("--gid", type=int, required=True, help="the machine user's group")
    parser.add_argument("--snapshot", action="append", default=[])
    parser.add_argument("--place", action="append", default=[], help="NAME=PATH for the allowlist's {NAME}")
    parser.add_argument("--allow", default=DEFAULT_ALLOW)
    parser.add_argument("traces", nargs="+")
    options = parser.parse_args()
    named = dict(p.split("=", 1) for p in options.place)
    allow = read_allow(options.allow, named)
    findings, counts, excused, unknown = check(options.traces, options.uid, options.gid, options.snapshot, allow)
    notes = []
    for entry in allow:
        name, pattern, reason, known = entry
        n = excused.get(entry, 0)
        if known and n:
            notes.append(f"known, made {n}x: {name} {pattern.pattern[:-2]}: {reason}")
        elif known:
            # Its fix has landed: the entry goes, so the call cannot come back unseen.
            findings.append(f"known finding no longer made, remove its entry: {name} {pattern.pattern[:-2]}")
        else:
            notes.append(f"excused {n}x: {name} {pattern.pattern[:-2]}: {reason}")
    for f in findings:
        print(f)
    print(f"check-root-trace: path calls at file-system user 0: {counts['root']}, at the machine user's: "
          f"{counts['machine user']}, at another user's: {counts['other']}")
    for n in notes:
        print("check-root-trace: " + n)
    if unknown:
        print(f"check-root-trace: {len(unknown)} directories gone before a snapshot, judged by the one above: "
              + ", ".join(sorted(unknown)))
    if findings:
        print(f"check-root-trace: {len(findings)} finding(s): root's calls by a name the machine user may change")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
