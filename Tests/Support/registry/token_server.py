"""A small token server for a loopback registry configured with token auth.

Issues RS256 tokens signed with a self-made key whose certificate is the
registry's root certificate bundle; the certificate travels in the token's
x5c header. Credentials are checked against the ones given on the command
line; anonymous requests get a token only when allowed. Every request is
appended to a log file as one JSON line.
"""

import argparse
import base64
import datetime
import json
import os
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID


def make_key_and_cert(cert_path):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tesk test token issuer")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=False, encipher_only=False, decipher_only=False),
            critical=True)
        .sign(key, hashes.SHA256())
    )
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return key, cert


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True, help="where to write the root certificate")
    parser.add_argument("--log", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--issuer", required=True)
    parser.add_argument("--username", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--allow-anonymous", action="store_true")
    parser.add_argument("--lifetime", type=float, default=300)
    parser.add_argument("--expired-tokens", type=int, default=0,
                        help="how many of the first tokens are issued already expired")
    parser.add_argument("--omit-issued-at", action="store_true")
    args = parser.parse_args()

    key, cert = make_key_and_cert(args.cert)
    x5c = [base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode()]
    lock = threading.Lock()
    state = {"issued": 0}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, code, body, extra=None):
            data = json.dumps(body).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            parts = urlsplit(self.path)
            query = parse_qsl(parts.query, keep_blank_values=True)
            auth = self.headers.get("Authorization")
            user = None
            ok = False
            if auth and auth.startswith("Basic "):
                try:
                    u, _, p = base64.b64decode(auth[6:]).decode().partition(":")
                except Exception:
                    u, p = "", None
                user = u
                ok = bool(args.username) and u == args.username and p == args.password
            elif auth is None:
                ok = args.allow_anonymous
            entry = {"path": parts.path, "query": query, "authorization": auth is not None,
                     "user": user, "granted": ok}
            with lock:
                with open(args.log, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            if not ok:
                self.reply(401, {"errors": [{"code": "UNAUTHORIZED"}]},
                           {"WWW-Authenticate": 'Basic realm="tesk-token"'})
                return
            access = []
            for k, v in query:
                if k != "scope":
                    continue
                kind, _, rest = v.partition(":")
                name, _, actions = rest.rpartition(":")
                access.append({"type": kind, "name": name,
                               "actions": [a for a in actions.split(",") if a]})
            with lock:
                state["issued"] += 1
                expired = state["issued"] <= args.expired_tokens
            now = time.time()
            iat = now - 1000 if expired else now - 5
            exp = now - 500 if expired else now + max(args.lifetime, 1) + 60
            claims = {"iss": args.issuer, "sub": user or "", "aud": args.service,
                      "exp": int(exp), "nbf": int(iat), "iat": int(iat),
                      "jti": uuid.uuid4().hex, "access": access}
            token = jwt.encode(claims, key, algorithm="RS256", headers={"x5c": x5c})
            body = {"token": token, "access_token": token, "expires_in": args.lifetime}
            if not args.omit_issued_at:
                body["issued_at"] = datetime.datetime.now(datetime.timezone.utc).strftime(
                    "%Y-%m-%dT%H:%M:%S.%fZ")
            self.reply(200, body)

    # Port 0 takes a free port at the bind itself; the port is printed.
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("token server ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
