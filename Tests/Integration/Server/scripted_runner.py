#!/usr/bin/python3
"""A scripted stand-in for the runner, put at the runner path of a copied bundle.

Its behaviour per machine name comes from $XDG_DATA_HOME/scripted-runner.json:
{"machines": {NAME: {...}}, "default": {...}} with
  "mode": "output" (write "output", flood "stderr_bytes", exit "status"),
          "grandchild" (a grandchild keeps the pipe open "hold" seconds; exit 1 after "boom"),
          "hang" (never registers), "run" (a machine: locks, runner socket, Register, serves
          RunVZService until Stop),
  "lock_delay": seconds before the locks are taken (a runner slow to start),
  "aux_delay": seconds between the lock on config.json and the one on
  disk-aux.img (a runner still starting its machine),
  "register_delay": [min, max] seconds, "token": a token to send instead of the real one,
  "ignore_stop": true, "hang_calls": true, "console_status": [code name, text], "ip": text.
Every start appends one JSON line (pid, argv, env, fds, session, signals) to
$XDG_DATA_HOME/scripted-runner.log, and each runner call one line to
$XDG_DATA_HOME/scripted-runner-calls.log; a runner that holds config.json's lock
makes $XDG_DATA_HOME/scripted-runner-NAME.locked.
"""
import fcntl
import hashlib
import json
import os
import random
import signal
import sys
import threading
import time

record = {
    "pid": os.getpid(),
    "argv": sys.argv[1:],
    "env": dict(os.environ),
    "fds": sorted(int(f) for f in os.listdir("/proc/self/fd")),
    "sid": os.getsid(0),
}
with open("/proc/self/status") as f:
    for line in f:
        key, _, value = line.partition(":")
        if key in ("SigBlk", "SigIgn"):
            record[key] = value.strip()

data = os.environ.get("XDG_DATA_HOME", "")
name = sys.argv[1] if len(sys.argv) > 1 else ""


def append(path, obj):
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(json.dumps(obj, sort_keys=True) + "\n")


append(os.path.join(data, "scripted-runner.log"), record)
try:
    with open(os.path.join(data, "scripted-runner.json")) as f:
        conf = json.load(f)
except OSError:
    conf = {}
behaviour = conf.get("machines", {}).get(name, conf.get("default", {"mode": "run"}))
mode = behaviour.get("mode", "run")

if mode == "output":
    if behaviour.get("output"):
        sys.stdout.write(behaviour["output"])
        sys.stdout.flush()
    left = behaviour.get("stderr_bytes", 0)
    chunk = b"x" * 65536
    while left > 0:
        n = min(left, len(chunk))
        os.write(2, chunk[:n])
        left -= n
    if behaviour.get("tail"):
        os.write(2, behaviour["tail"].encode())
    sys.exit(behaviour.get("status", 1))

if mode == "grandchild":
    if os.fork() == 0:
        time.sleep(behaviour.get("hold", 30))
        os._exit(0)
    print("boom", flush=True)
    sys.exit(1)

if mode == "hang":
    while True:
        time.sleep(3600)

# mode "run": a machine that holds its bundle's locks while it runs.
import grpc  # noqa: E402
from concurrent import futures  # noqa: E402

bundle = os.path.join(data, "tesk", "data", name)
try:
    config = os.open(os.path.join(bundle, "config.json"), os.O_RDWR)
    aux = os.open(os.path.join(bundle, "disk-aux.img"), os.O_RDWR)
except OSError as e:
    print("cannot open the machine " + name + ": " + str(e), flush=True)
    sys.exit(1)
time.sleep(behaviour.get("lock_delay", 0))
fcntl.lockf(config, fcntl.LOCK_EX | fcntl.LOCK_NB)
# Tests that must act while the machine is locked wait for this.
open(os.path.join(data, "scripted-runner-" + name + ".locked"), "w").close()
time.sleep(behaviour.get("aux_delay", 0))
fcntl.flock(aux, fcntl.LOCK_EX | fcntl.LOCK_NB)

socket_path = os.path.join(data, "tesk", "run",
                           hashlib.sha256(name.encode()).hexdigest()[:16] + ".sock")
stopped = threading.Event()
calls_log = os.path.join(data, "scripted-runner-calls.log")


def string_field(number, text):
    raw = text.encode()
    return bytes([(number << 3) | 2, len(raw)]) + raw


class Runner(grpc.GenericRpcHandler):
    def service(self, details):
        method = details.method
        if not method.startswith("/RunVZService/"):
            return None

        def handle(request, context):
            append(calls_log, {"name": name, "method": method, "request": request.hex()})
            if behaviour.get("hang_calls"):
                time.sleep(3600)
            if method == "/RunVZService/Console" and behaviour.get("console_status"):
                code, text = behaviour["console_status"]
                context.abort(getattr(grpc.StatusCode, code), text)
            if method == "/RunVZService/Info":
                return string_field(1, behaviour.get("ip", "192.168.64.7"))
            if method == "/RunVZService/Stop" and not behaviour.get("ignore_stop"):
                threading.Timer(0.05, stopped.set).start()
            return b""

        return grpc.unary_unary_rpc_method_handler(handle)


server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((Runner(),))
# The real runner turns into the machine user before it makes its socket,
# and a root server accepts only a runner socket the kernel says that user
# serves: this one listens as that user too.
machine_user = os.environ.get("TESK_ENGINE_VIRTUAL_MACHINE_USER")
if os.geteuid() == 0 and machine_user:
    import pwd  # noqa: E402
    entry = pwd.getpwnam(machine_user)
    os.setegid(entry.pw_gid)
    os.seteuid(entry.pw_uid)
    try:
        server.add_insecure_port("unix:" + socket_path)
    finally:
        os.seteuid(0)
        os.setegid(0)
else:
    server.add_insecure_port("unix:" + socket_path)
server.start()

low, high = behaviour.get("register_delay", [0, 0])
time.sleep(random.uniform(low, high))
token = behaviour.get("token", os.environ.get("TESK_ENGINE_REGISTRATION_TOKEN", ""))
channel = grpc.insecure_channel("unix:" + os.environ["TESK_ENGINE_SOCK"])
try:
    channel.unary_unary("/VirtualMachineRegistrationService/Register")(
        string_field(1, name), metadata=[("tesk-registration-token", token)], timeout=30)
    print("registered", flush=True)
except grpc.RpcError as e:
    print("registration failed: " + e.code().name + " " + (e.details() or ""), flush=True)

signal.signal(signal.SIGTERM, lambda *_: stopped.set())
stopped.wait()
# The reply to Stop may still be on its way on a busy host: calls in flight
# get time to finish, except those a test keeps hanging on purpose.
server.stop(0 if behaviour.get("hang_calls") else 5).wait()
try:
    os.unlink(socket_path)
except OSError:
    pass
sys.exit(0)
