"""An outside controller of `tesk-engine vm init`: drives the bundle's pipes.

  pipe_controller.py BUNDLE < STEPS.json

STEPS is a list of steps run in order; within a step: reopen, drop or open
the reader, write, read:
  {"write": [text, ...]}   each text in one write to pipe-in (kept open)
  {"write_hex": [hex, ...]} the same with bytes given in hexadecimal
  {"drained": true}        after writing, waits (up to 20 s) until the
                           program has read everything written
  {"reopen": true}         closes pipe-in and opens it again
  {"read": n}              waits (up to 20 s) for n results on pipe-out
  {"read_until": message}  waits for a new result with that message
  {"drop_reader": true}    closes pipe-out; {"open_reader": true} opens it
Prints one JSON object: {"results": [...], "cpu_ticks": [...]} where
cpu_ticks holds the program's user+system ticks after each step (its pid
is read from BUNDLE/../init.pid when present).
"""

import fcntl
import json
import os
import struct
import termios
import select
import sys
import time


def decode_all(text):
    decoder = json.JSONDecoder()
    out, i = [], 0
    while i < len(text):
        obj, end = decoder.raw_decode(text, i)
        out.append(obj)
        i = end
    return out


def main():
    bundle = sys.argv[1]
    pid = int(sys.argv[2]) if len(sys.argv) > 2 else None
    steps = json.load(sys.stdin)
    reader = os.open(os.path.join(bundle, "pipe-out"), os.O_RDONLY | os.O_NONBLOCK)
    writer = os.open(os.path.join(bundle, "pipe-in"), os.O_WRONLY)
    results, ticks, buffered = [], [], ""

    def cpu():
        if pid is None:
            return 0
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    for step in steps:
        if step.get("reopen"):
            os.close(writer)
            writer = os.open(os.path.join(bundle, "pipe-in"), os.O_WRONLY)
        if step.get("drop_reader"):
            os.close(reader)
            reader = None
        if step.get("open_reader"):
            reader = os.open(os.path.join(bundle, "pipe-out"), os.O_RDONLY | os.O_NONBLOCK)
        if "write" in step:
            for text in step["write"]:
                os.write(writer, text.encode())
        for data in step.get("write_hex", []):
            os.write(writer, bytes.fromhex(data))
        if step.get("drained"):
            end = time.monotonic() + 20
            while time.monotonic() < end:
                unread = fcntl.ioctl(writer, termios.FIONREAD, struct.pack("i", 0))
                if struct.unpack("i", unread)[0] == 0:
                    break
                time.sleep(0.01)
        if "read" in step or "read_until" in step:
            first = len(results)
            want = first + step.get("read", 1 << 30)
            until = step.get("read_until")
            end = time.monotonic() + 20
            while len(results) < want and time.monotonic() < end:
                if until and any(r.get("message") == until for r in results[first:]):
                    break
                ready, _, _ = select.select([reader], [], [], 0.1)
                if not ready:
                    continue
                try:
                    data = os.read(reader, 65536)
                except BlockingIOError:
                    continue
                buffered += data.decode()
                try:
                    objs = decode_all(buffered)
                except ValueError:
                    continue
                buffered = ""
                results.extend(objs)
        ticks.append(cpu())
    print(json.dumps({"results": results, "cpu_ticks": ticks}))


if __name__ == "__main__":
    main()
