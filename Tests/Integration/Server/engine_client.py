#!/usr/bin/python3
"""An independent client of the engine API: generic gRPC calls by method path.

Usage: engine_client.py PLAN.json
PLAN: {"socket": path, "descriptor": FileDescriptorSet path, "parallel": bool,
       "calls": [{"method": "/ImageService/Pull", "request_type": ..., "response_type": ...,
                  "stream": bool, "request": {...JSON form...}, "cancel_after": n,
                  "timeout": seconds, "repeat": n, "metadata": [[key, value]], "delay": seconds,
                  "after_file": path (sent only once it exists, and after "delay")}]}
Prints one JSON object per line as events happen: {"call": i, "event": "message", "message": {...}}
and {"call": i, "event": "status", "code": "OK", "details": "...", "trailers": {...}}.
"""
import json
import os
import sys
import threading
import time

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

lock = threading.Lock()


def emit(obj):
    with lock:
        sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
        sys.stdout.flush()


def load_classes(path):
    fds = descriptor_pb2.FileDescriptorSet()
    with open(path, "rb") as f:
        fds.ParseFromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for fdp in fds.file:
        pool.Add(fdp)
    factory = message_factory.MessageFactory(pool)

    def cls(name):
        return factory.GetPrototype(pool.FindMessageTypeByName(name))

    return cls


def run_call(channel, cls, index, call):
    req_cls = cls(call.get("request_type", "google.protobuf.Empty"))
    resp_cls = cls(call.get("response_type", "google.protobuf.Empty"))
    request = json_format.ParseDict(call.get("request") or {}, req_cls())
    timeout = call.get("timeout", 120)
    method = call["method"]
    metadata = [tuple(kv) for kv in call.get("metadata", [])]
    if call.get("delay"):
        time.sleep(call["delay"])
    if call.get("after_file"):
        give_up = time.monotonic() + 60
        while not os.path.exists(call["after_file"]) and time.monotonic() < give_up:
            time.sleep(0.02)
    started = time.monotonic()
    try:
        if call.get("stream"):
            rpc = channel.unary_stream(method, request_serializer=req_cls.SerializeToString,
                                       response_deserializer=resp_cls.FromString)
            it = rpc(request, timeout=timeout, metadata=metadata)
            if call.get("cancel_after_seconds") is not None:
                def cancel_later():
                    it.cancel()
                    emit({"call": index, "event": "cancelled"})
                timer = threading.Timer(call["cancel_after_seconds"], cancel_later)
                timer.start()
            count = 0
            cancel_after = call.get("cancel_after")
            try:
                for msg in it:
                    count += 1
                    emit({"call": index, "event": "message",
                          "message": json_format.MessageToDict(msg, including_default_value_fields=True)})
                    if cancel_after is not None and count >= cancel_after:
                        it.cancel()
                        emit({"call": index, "event": "cancelled"})
                        return
            except grpc.RpcError:
                pass
            if it.code() == grpc.StatusCode.CANCELLED and call.get("cancel_after_seconds") is not None:
                return
            trailers = {k: v for k, v in (it.trailing_metadata() or ())}
            emit({"call": index, "event": "status", "code": it.code().name, "details": it.details() or "",
                  "trailers": trailers, "messages": count})
        else:
            rpc = channel.unary_unary(method, request_serializer=req_cls.SerializeToString,
                                      response_deserializer=resp_cls.FromString)
            try:
                resp, state = rpc.with_call(request, timeout=timeout, metadata=metadata)
                emit({"call": index, "event": "message",
                      "message": json_format.MessageToDict(resp, including_default_value_fields=True)})
                trailers = {k: v for k, v in (state.trailing_metadata() or ())}
                emit({"call": index, "event": "status", "code": "OK", "details": "", "trailers": trailers,
                      "seconds": time.monotonic() - started})
            except grpc.RpcError as e:
                trailers = {k: v for k, v in (e.trailing_metadata() or ())}
                emit({"call": index, "event": "status", "code": e.code().name, "details": e.details() or "",
                      "trailers": trailers, "seconds": time.monotonic() - started})
    except Exception as e:  # a fault of the client itself
        emit({"call": index, "event": "error", "error": repr(e)})


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    cls = load_classes(plan["descriptor"])
    channel = grpc.insecure_channel("unix:" + plan["socket"])
    calls = []
    for call in plan["calls"]:
        calls.extend([call] * call.get("repeat", 1))
    if plan.get("parallel"):
        threads = [threading.Thread(target=run_call, args=(channel, cls, i, c)) for i, c in enumerate(calls)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    else:
        for i, c in enumerate(calls):
            run_call(channel, cls, i, c)
    emit({"event": "done"})


if __name__ == "__main__":
    main()
