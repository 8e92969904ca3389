"""An independent gRPC peer for the dispatch tests: generic calls by method
path with raw request bytes, and a stand-in runner serving RunVZService.

  rpc_peer.py call SOCKET PLAN.json   run the plan's calls, print one JSON result
  rpc_peer.py runner SOCKET           serve RunVZService until stdin closes
"""

import json
import sys
import threading
from concurrent import futures

import grpc


def call_result(code, details, responses, trailers):
    return {
        "code": code.name,
        "codeValue": code.value[0],
        "details": details or "",
        "responses": [r.hex() for r in responses],
        "trailers": [[k, v if isinstance(v, str) else v.hex()] for k, v in (trailers or [])],
    }


class Caller:
    def __init__(self, channel):
        self.channel = channel
        self.results = {}
        self.first = {}
        self.threads = []

    def run(self, step):
        path = step["path"]
        request = bytes.fromhex(step.get("request", ""))
        metadata = [tuple(kv) for kv in step.get("metadata", [])]
        first = self.first.setdefault(step["id"], threading.Event())
        if step.get("kind", "unary") == "unary":
            method = self.channel.unary_unary(path)
            try:
                response, call = method.with_call(request, metadata=metadata, timeout=30)
                return call_result(call.code(), call.details(), [response], call.trailing_metadata())
            except grpc.RpcError as e:
                return call_result(e.code(), e.details(), [], e.trailing_metadata())
        method = self.channel.unary_stream(path)
        call = method(request, metadata=metadata, timeout=30)
        responses = []
        cancel_after = step.get("cancel_after")
        try:
            for response in call:
                responses.append(response)
                first.set()
                if cancel_after is not None and len(responses) >= cancel_after:
                    call.cancel()
                    break
        except grpc.RpcError:
            pass
        first.set()
        return call_result(call.code(), call.details(), responses, call.trailing_metadata())

    def step(self, step):
        if "wait_first" in step:
            if not self.first.setdefault(step["wait_first"], threading.Event()).wait(30):
                raise SystemExit("no first response from " + step["wait_first"])
            return
        if step.get("background"):
            def work():
                self.results[step["id"]] = self.run(step)
            thread = threading.Thread(target=work)
            thread.start()
            self.threads.append(thread)
            return
        self.results[step["id"]] = self.run(step)

    def join(self):
        for thread in self.threads:
            thread.join()


def call(socket, plan_path):
    with open(plan_path) as f:
        plan = json.load(f)
    with grpc.insecure_channel("unix:" + socket) as channel:
        caller = Caller(channel)
        for step in plan:
            caller.step(step)
        caller.join()
    print(json.dumps(caller.results, sort_keys=True))


def string_field(number, text):
    data = text.encode()
    return bytes([number << 3 | 2, len(data)]) + data


class Runner(grpc.GenericRpcHandler):
    """Answers like a runner with a machine at 192.168.64.5 and no window."""

    def service(self, details):
        method = details.method
        if not method.startswith("/RunVZService/"):
            return None
        name = method[len("/RunVZService/"):]
        if name not in ("Stop", "Console", "Info", "Restart", "Repartition"):
            return None

        def handle(request, context):
            print("CALL " + method + " " + request.hex(), flush=True)
            if name == "Console":
                context.abort(grpc.StatusCode.FAILED_PRECONDITION, "graphical console is disabled")
            if name == "Info":
                return string_field(1, "192.168.64.5")
            return b""

        return grpc.unary_unary_rpc_method_handler(handle)


def runner(socket):
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((Runner(),))
    server.add_insecure_port("unix:" + socket)
    server.start()
    print("READY", flush=True)
    sys.stdin.read()
    server.stop(0).wait()


if __name__ == "__main__":
    if sys.argv[1] == "call":
        call(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "runner":
        runner(sys.argv[2])
    else:
        raise SystemExit("unknown mode " + sys.argv[1])
