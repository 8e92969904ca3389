"""A fault-injecting HTTP proxy for a loopback registry.

Forwards every request to the upstream registry, unless a rule matches.
Rules live in a JSON file that is re-read whenever it changes (counters
start over then). Each rule: {"method": "GET", "path": regex, "times": n
(default unlimited), "action": ...}, actions:
  {"status": 500, "headers": {}} answer with that status (and headers, an
                                object or a list of [name, value] pairs),
                                nothing forwarded
                                With "body" (text) that is the body instead
                                With "endless": true the body is endless
                                bytes instead, with "content_length" (text)
                                as its stated length, else none
  {"drop_after": n}             forward, close the connection after n body bytes
                                (of the request when it has a body, else of
                                the answer)
  {"stall_after": n, "stall": s} forward n body bytes, then go silent s seconds
  {"corrupt": true}             forward, with the first body byte flipped
  {"substitute": path}          forward as a request for that path instead
                                (another blob's bytes for this one, say)
  {"delay": s}                  wait s seconds, then forward
  {"hold_until": path}          wait until a file exists at path (at most
                                two minutes), then forward
  {"rewrite_location": true}    point the answer's Location at the second
                                listener (another loopback port, same upstream)
  {"relative_location": true}   make the answer's Location a reference relative
                                to the request's path, without a leading slash
Every request is logged as one JSON line: listener port, method, path,
query, lowercased headers, action taken. With --tls-cert and --tls-key both
listeners speak https with a self-signed certificate for 127.0.0.1 that the
proxy makes there (the upstream stays plain http).
"""

import argparse
import datetime
import ipaddress
import json
import os
import re
import socket
import ssl
import threading
import time
import http.client
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

CHUNK = 64 * 1024


def make_loopback_certificate(cert_path, key_path):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                       critical=False)
        .sign(key, hashes.SHA256())
    )
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True, help="host:port of the registry")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--alt-port", type=int, required=True)
    parser.add_argument("--rules", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    scheme = "https" if args.tls_cert else "http"
    context = None
    if args.tls_cert:
        make_loopback_certificate(args.tls_cert, args.tls_key)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    up_host, up_port = args.upstream.rsplit(":", 1)
    up_port = int(up_port)
    lock = threading.Lock()
    state = {"text": None, "rules": [], "used": []}

    def current_rules():
        try:
            with open(args.rules) as f:
                text = f.read()
        except OSError:
            text = "[]"
        if text != state["text"]:
            state["text"] = text
            try:
                state["rules"] = json.loads(text or "[]")
            except ValueError:
                state["rules"] = []
            state["used"] = [0] * len(state["rules"])
        return state["rules"]

    def match(method, path):
        with lock:
            rules = current_rules()
            for i, rule in enumerate(rules):
                if rule.get("method") and rule["method"] != method:
                    continue
                if rule.get("path") and not re.search(rule["path"], path):
                    continue
                times = rule.get("times")
                if times is not None and state["used"][i] >= times:
                    continue
                state["used"][i] += 1
                return rule.get("action", {})
        return None

    def log(entry):
        with lock:
            with open(args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def forward_body(self, conn, count):
            """Sends up to count bytes of the request body upstream."""
            while count > 0:
                got = self.rfile.read(min(CHUNK, count))
                if not got:
                    break
                conn.send(got)
                count -= len(got)

        def handle_any(self):
            parts = urlsplit(self.path)
            action = match(self.command, parts.path) or {}
            log({"port": self.server.server_address[1], "method": self.command, "path": parts.path,
                 "query": parts.query, "headers": {k.lower(): v for k, v in self.headers.items()},
                 "action": action})
            length = int(self.headers.get("Content-Length") or 0)
            if "delay" in action:
                time.sleep(float(action["delay"]))
            if "hold_until" in action:
                deadline = time.monotonic() + 120
                while not os.path.exists(action["hold_until"]) and time.monotonic() < deadline:
                    time.sleep(0.02)

            if "status" in action:
                remaining = length
                while remaining > 0:
                    got = self.rfile.read(min(CHUNK, remaining))
                    if not got:
                        break
                    remaining -= len(got)
                body = json.dumps({"errors": [{"code": "INJECTED"}]}).encode()
                if "body" in action:
                    body = action["body"].encode()
                endless = action.get("endless", False)
                self.send_response(int(action["status"]))
                self.send_header("Content-Type", "application/json")
                if not endless:
                    self.send_header("Content-Length", str(len(body)))
                elif "content_length" in action:
                    self.send_header("Content-Length", action["content_length"])
                extra = action.get("headers", {})
                # A list of [name, value] pairs may repeat a name.
                for k, v in (extra.items() if isinstance(extra, dict) else extra):
                    self.send_header(k, v)
                self.send_header("Connection", "close")
                self.end_headers()
                if endless and self.command != "HEAD":
                    chunk = b"{" * CHUNK
                    try:
                        while True:
                            self.wfile.write(chunk)
                    except OSError:
                        pass
                elif self.command != "HEAD":
                    self.wfile.write(body)
                self.close_connection = True
                return

            conn = http.client.HTTPConnection(up_host, up_port, timeout=120)
            target = action.get("substitute", self.path)
            conn.putrequest(self.command, target, skip_host=True, skip_accept_encoding=True)
            for k, v in self.headers.items():
                if k.lower() in ("connection", "proxy-connection", "keep-alive"):
                    continue
                conn.putheader(k, v)
            conn.putheader("Connection", "close")
            conn.endheaders()
            if "drop_after" in action and length > 0:
                # An upload cut midway: part of the body reaches the
                # registry, then both connections close without an answer.
                self.forward_body(conn, min(length, int(action["drop_after"])))
                conn.close()
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.close_connection = True
                return
            self.forward_body(conn, length)
            resp = conn.getresponse()

            self.send_response(resp.status, resp.reason)
            for k, v in resp.getheaders():
                lk = k.lower()
                if lk in ("connection", "keep-alive", "transfer-encoding"):
                    continue
                if lk == "location" and action.get("rewrite_location"):
                    loc = urlsplit(v)
                    v = "%s://127.0.0.1:%d%s%s" % (scheme, args.alt_port, loc.path, "?" + loc.query if loc.query else "")
                if lk == "location" and action.get("relative_location"):
                    loc = urlsplit(v)
                    directory = parts.path[:parts.path.rfind("/") + 1]
                    if loc.path.startswith(directory):
                        v = loc.path[len(directory):] + ("?" + loc.query if loc.query else "")
                self.send_header(k, v)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            if self.command == "HEAD":
                conn.close()
                return

            limit = None
            stall = None
            if "drop_after" in action:
                limit = int(action["drop_after"])
            if "stall_after" in action:
                limit = int(action["stall_after"])
                stall = float(action.get("stall", 60))
            sent = 0
            while True:
                want = CHUNK if limit is None else min(CHUNK, limit - sent)
                if want <= 0:
                    break
                data = resp.read(want)
                if not data:
                    break
                if action.get("corrupt") and sent == 0:
                    data = bytes([data[0] ^ 0xFF]) + data[1:]
                self.wfile.write(data)
                sent += len(data)
            self.wfile.flush()
            if stall is not None:
                time.sleep(stall)
            if limit is not None:
                # Cut the connection mid-body.
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            conn.close()

        do_GET = do_HEAD = do_PUT = do_POST = do_PATCH = do_DELETE = handle_any

    # Port 0 takes a free port at the bind itself: one picked beforehand may
    # be taken by another test in between. The ports are printed.
    servers = []
    for port in (args.port, args.alt_port):
        s = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        s.daemon_threads = True
        if context:
            # The handshake runs on the request's own thread, not the accepting one.
            s.socket = context.wrap_socket(s.socket, server_side=True, do_handshake_on_connect=False)
        servers.append(s)
    args.port, args.alt_port = (s.server_address[1] for s in servers)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("fault proxy ready %d %d" % (args.port, args.alt_port), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
