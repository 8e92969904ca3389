"""An engine server that only answers Register, on a Unix socket.

  registration_recorder.py SOCKET LOG [RUNNER_SOCKET]

Each Register call is appended to LOG as one JSON line {"request": hex,
"metadata": {key: value}} and answered with an empty message, and
"registered" is printed. With RUNNER_SOCKET the line also says whether
something listened there when the call came ("runnerListening"), and
"registered" is printed. Prints "ready" once it listens and runs until stdin
closes.
"""

import json
import socket
import sys
import threading
from concurrent import futures

import grpc


def main():
    socket_path, log_path = sys.argv[1:3]
    runner_socket = sys.argv[3] if len(sys.argv) > 3 else None
    lock = threading.Lock()

    def listening(path):
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(path)
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def register(request, context):
        metadata = {key: value for key, value in context.invocation_metadata()}
        call = {"request": request.hex(), "metadata": metadata}
        if runner_socket:
            call["runnerListening"] = listening(runner_socket)
        with lock, open(log_path, "a") as log:
            log.write(json.dumps(call) + "\n")
        print("registered", flush=True)
        return b""

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            if details.method == "/VirtualMachineRegistrationService/Register":
                return grpc.unary_unary_rpc_method_handler(register)
            return None

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), handlers=[Handler()])
    server.add_insecure_port("unix:" + socket_path)
    server.start()
    print("ready", flush=True)
    sys.stdin.read()
    server.stop(0)


if __name__ == "__main__":
    main()
