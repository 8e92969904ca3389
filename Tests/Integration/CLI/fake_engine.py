"""A scripted engine server on a Unix socket, for the command-line tests that
need exact server answers (progress sequences, status codes).

  fake_engine.py SOCKET PLAN.json LOG

PLAN maps a method path to {"responses": [hex, ...], "code": int,
"details": str, "stall": bool, "trailers": {key: value}}; a stalled stream
sends its responses, then waits until the client ends the call (a stalled
unary call just waits); with
"release": path it waits until that file exists, then finishes; paths not in the plan answer UNIMPLEMENTED, except
/SystemService/Ping, which answers an empty message unless planned. Every
call is appended to LOG as one JSON line {"path", "request": hex}. Prints
"ready" once it listens and runs until stdin closes.
"""

import json
import os
import sys
import time
import threading
from concurrent import futures

import grpc


def main():
    socket_path, plan_path, log_path = sys.argv[1:4]
    with open(plan_path) as f:
        plan = json.load(f)
    lock = threading.Lock()

    def record(path, request):
        with lock, open(log_path, "a") as log:
            log.write(json.dumps({"path": path, "request": request.hex()}) + "\n")

    def finish(context, step):
        trailers = step.get("trailers") or {}
        if trailers:
            context.set_trailing_metadata(tuple(trailers.items()))
        code = step.get("code", 0)
        if code:
            status = next(c for c in grpc.StatusCode if c.value[0] == code)
            context.abort(status, step.get("details", ""))

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            path = details.method
            step = plan.get(path)
            if step is None and path == "/SystemService/Ping":
                step = {"responses": [""]}
            if step is None:
                return None
            if step.get("stream"):
                def stream(request, context):
                    record(path, request)
                    for response in step.get("responses", []):
                        yield bytes.fromhex(response)
                    release = step.get("release")
                    while release and not os.path.exists(release) and context.is_active():
                        time.sleep(0.02)
                    if step.get("stall"):
                        ended = threading.Event()
                        context.add_callback(ended.set)
                        ended.wait()
                        return
                    finish(context, step)
                return grpc.unary_stream_rpc_method_handler(stream)

            def unary(request, context):
                record(path, request)
                if step.get("stall"):
                    ended = threading.Event()
                    context.add_callback(ended.set)
                    ended.wait()
                    return b""
                finish(context, step)
                responses = step.get("responses") or [""]
                return bytes.fromhex(responses[0])
            return grpc.unary_unary_rpc_method_handler(unary)

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), handlers=[Handler()])
    server.add_insecure_port("unix:" + socket_path)
    server.start()
    print("ready", flush=True)
    sys.stdin.read()
    server.stop(0)


if __name__ == "__main__":
    main()
