"""One unary call by method path on a Unix socket.

  runvz_call.py SOCKET PATH [REQUEST_HEX] [TIMEOUT_SECONDS]

Prints one JSON line {"code": int, "details": str, "response": hex}.
"""

import json
import sys

import grpc


def main():
    socket_path, method = sys.argv[1:3]
    request = bytes.fromhex(sys.argv[3]) if len(sys.argv) > 3 else b""
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 30.0
    with grpc.insecure_channel("unix:" + socket_path) as channel:
        call = channel.unary_unary(method)
        try:
            response = call(request, timeout=timeout)
            result = {"code": 0, "details": "", "response": response.hex()}
        except grpc.RpcError as error:
            result = {"code": error.code().value[0], "details": error.details() or "", "response": ""}
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
