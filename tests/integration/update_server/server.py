#!/usr/bin/env python3
"""A local stand-in for the publisher's update server, for tests and benchmarks.

Python 3 standard library only. It listens on 127.0.0.1 over plain HTTP and, when given a TLS
folder, over HTTPS with a throwaway CA made at start with the `openssl` tool (its certificate is
the file to hand to the client, e.g. `orvalis-harness --ca-file CA`).

Requests
    Any path; the endpoint is taken from the query `module=controllerUpdateServer/{endpoint}`
    (`check`, `schema`, `migration`, `download`, `confirm`, or any other name the config scripts).
    Each request is authenticated when the config says so:
      - `X-Token` must equal `token` (when `token` is not null);
      - `X-Timestamp` must be decimal digits within `max_skew` seconds of now (when not null);
      - `X-Signature` must be the lower-case hex HMAC-SHA256, keyed with `key`, of
        `X-Code-App` followed by `X-Timestamp` (when `key` is not null).
    A failed check answers `auth_failure` (default 401 {"message": "Signature invalide"}, the
    message naming what failed) and the request is recorded with its `auth` reason.
    A module the config does not script answers 404 {"message": "Module inconnu"}.

Records
    Every request (control requests excepted) is recorded as
      {"method", "path", "query", "target", "endpoint", "headers": [[name, value], ...] (in order),
       "body" (text, or Base64 in "body_base64" when not UTF-8), "auth": "ok" or the reason,
       "scheme": "http" or "https", "time": seconds since 1970 (float)}.

Config (a JSON object; every member optional)
    token, key: strings or null (null: not checked). code_app: expected X-Code-App or null.
    max_skew: seconds (default 300) or null.
    auth_failure: an answer (below) used when the authentication fails.
    endpoints: {name: answer, or a list of answers used one per request, the last one repeated}.
    An answer is an object:
      status (default 200), headers ([[name, value], ...] or {name: value}),
      body: a string (sent as UTF-8) or any other JSON value (sent as JSON), or
      body_base64: bytes, or body_file: a file path streamed from disk, or
      body_repeat with body_size: a string repeated to that many bytes, made as it is sent (so a
        body of any size costs the server no memory); body_repeat_hex: the same with bytes given
        in hexadecimal (any bytes, UTF-8 or not),
      content_type (default "application/json" for a JSON body, else
        "application/octet-stream" for files and "text/plain; charset=utf-8" for strings),
      chunk_size: bytes per write when streaming (default 65536),
      chunked: true to send "Transfer-Encoding: chunked" instead of Content-Length,
      transfer_encoding: a Transfer-Encoding value to send instead (as a hostile server would),
        or a list of values, each sent as a header of its own: the body goes through each coding
        they name, in order (gzip and deflate compressed as it is sent, any other name but
        chunked left as it is), chunk-framed when they name chunked, otherwise ended by the
        connection's close; no Content-Length,
      content_encoding: "gzip" or "deflate": the body is compressed as it is sent and sent with
        that Content-Encoding and without a Content-Length (ended by the close, or chunked),
      content_length: an integer to announce instead of the real length (the connection closes
        after the body),
      delay: seconds to wait before the head, chunk_delay: seconds to wait before each chunk,
      redirect: an address; the answer is then `status` (default 302) with that Location.
    Without a scripted answer `check` answers a valid record (no update available), `confirm`
    200 {"ok": true} and the others 404.

Control (JSON, on the same ports, never recorded)
    GET  /_control/requests        the records, oldest first
    POST /_control/reset           clears the records
    GET  /_control/config          the config
    POST /_control/config          merges the given members into the config (`endpoints` merges
                                   by endpoint name; a null endpoint removes it); answers it

Command line (for Node and by hand)
    python3 server.py [--config FILE.json] [--http-port N] [--https-port N] [--tls-dir DIR]
                      [--ready-file FILE] [--verbose]
    Ports default to 0 (any free port). With --tls-dir the CA and the server certificate are made
    there (ca.pem, server.pem, server.key). When ready, one JSON line is printed on standard
    output (and written to --ready-file):
      {"http": "http://127.0.0.1:P", "https": "https://127.0.0.1:Q" or null, "ca_file": PATH or
       null, "pid": PID}
    It runs until SIGTERM or SIGINT.

From Python: `UpdateServer(config, tls_dir=None).start()` gives the same addresses as attributes
(`http_url`, `https_url`, `ca_file`), `requests()`, `reset()`, `configure(**members)`, `stop()`.
"""
import argparse
import base64
import copy
import hashlib
import hmac
import http.server
import json
import os
import signal
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

DEFAULT_CHECK = {
    "status": "ok",
    "update_available": False,
    "current_version": "0.1.0",
    "latest_version": None,
    "description": None,
    "checksum_zip": None,
    "package_size_bytes": None,
    "has_migration": None,
}

MODULE_PREFIX = "controllerUpdateServer/"


def make_tls(folder):
    """A throwaway CA and a server certificate for 127.0.0.1 and localhost; answers the paths
    (ca.pem, server.pem, server.key). A folder that already holds them is reused."""
    os.makedirs(folder, exist_ok=True)
    ca_key = os.path.join(folder, "ca.key")
    ca = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    cert = os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")

    if all(os.path.exists(p) for p in (ca, cert, key)):
        return ca, cert, key

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=Orvalis Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


class Repeated:
    """A body of `size` bytes made of `unit` over and over, read like a file."""

    def __init__(self, unit, size):
        self.unit, self.size, self.sent = unit, size, 0
        self.block = unit * (65536 // len(unit) + 1)

    def read(self, n):
        n = min(n, self.size - self.sent)
        out = bytearray()
        while len(out) < n:
            at = (self.sent + len(out)) % len(self.unit)
            out += self.block[at:at + n - len(out)]
        self.sent += len(out)
        return bytes(out)

    def close(self):
        pass


def signature(key, code_app, timestamp):
    return hmac.new(key.encode(), (code_app + timestamp).encode(), hashlib.sha256).hexdigest()


class State:
    """Config and records shared by both listeners."""

    def __init__(self, config):
        self.lock = threading.Lock()
        self.config = {"token": None, "key": None, "code_app": None, "max_skew": 300,
                       "auth_failure": None, "endpoints": {}}
        self.records = []
        self.served = {}  # endpoint -> answers used so far (for lists)
        self.merge(config or {})

    def merge(self, members):
        with self.lock:
            for name, value in members.items():
                if name == "endpoints":
                    for ep, answer in (value or {}).items():
                        if answer is None:
                            self.config["endpoints"].pop(ep, None)
                        else:
                            self.config["endpoints"][ep] = answer
                        self.served.pop(ep, None)
                else:
                    self.config[name] = value
            return copy.deepcopy(self.config)

    def answer_for(self, endpoint):
        with self.lock:
            scripted = self.config["endpoints"].get(endpoint)
            if isinstance(scripted, list):
                n = self.served.get(endpoint, 0)
                self.served[endpoint] = n + 1
                return copy.deepcopy(scripted[min(n, len(scripted) - 1)]) if scripted else None
            return copy.deepcopy(scripted)

    def record(self, rec):
        with self.lock:
            self.records.append(rec)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OrvalisTestUpdateServer/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("update_server: " + (fmt % args) + "\n")

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    # --- plumbing

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def send_json(self, status, value):
        data = json.dumps(value, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        self.close_connection = True
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/_control/"):
            return self.control(url.path[len("/_control/"):], body)

        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        module = (query.get("module") or [""])[0]
        endpoint = module[len(MODULE_PREFIX):] if module.startswith(MODULE_PREFIX) else None
        rec = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "target": self.path,
            "endpoint": endpoint,
            "headers": [[k, v] for k, v in self.headers.items()],
            "scheme": self.server.scheme,
            "time": time.time(),
        }
        try:
            rec["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            rec["body"] = None
            rec["body_base64"] = base64.b64encode(body).decode()
        reason = self.authenticate(state)
        rec["auth"] = reason or "ok"
        state.record(rec)

        if reason:
            answer = state.config.get("auth_failure") or {"status": 401, "body": {"message": reason}}
            return self.answer(answer)
        if endpoint is None:
            return self.answer({"status": 404, "body": {"message": "Module inconnu"}})
        scripted = state.answer_for(endpoint)
        if scripted is None:
            if endpoint == "check":
                scripted = {"body": DEFAULT_CHECK}
            elif endpoint == "confirm":
                scripted = {"body": {"ok": True}}
            else:
                scripted = {"status": 404, "body": {"message": "Module inconnu"}}
        self.answer(scripted)

    def authenticate(self, state):
        cfg = state.config
        headers = self.headers
        if cfg.get("token") is not None and headers.get("X-Token") != cfg["token"]:
            return "Token invalide"
        if cfg.get("code_app") is not None and headers.get("X-Code-App") != cfg["code_app"]:
            return "Code cabinet inconnu"
        ts = headers.get("X-Timestamp", "")
        if cfg.get("max_skew") is not None:
            if not ts.isdigit() or abs(int(ts) - time.time()) > cfg["max_skew"]:
                return "Horodatage invalide"
        if cfg.get("key") is not None:
            expected = signature(cfg["key"], headers.get("X-Code-App", ""), ts)
            if not hmac.compare_digest(expected, headers.get("X-Signature", "")):
                return "Signature invalide"
        return None

    def answer(self, a):
        if a.get("delay"):
            time.sleep(a["delay"])
        status = a.get("status", 302 if "redirect" in a else 200)
        headers = a.get("headers") or []
        if isinstance(headers, dict):
            headers = list(headers.items())
        source = None  # an open file, or bytes
        content_type = a.get("content_type")
        if "redirect" in a:
            data = b""
            headers = [["Location", a["redirect"]], *headers]
        elif "body_file" in a:
            source = open(a["body_file"], "rb")
            data = None
            content_type = content_type or "application/octet-stream"
        elif "body_repeat" in a or "body_repeat_hex" in a:
            unit = bytes.fromhex(a["body_repeat_hex"]) if "body_repeat_hex" in a else a["body_repeat"].encode()
            source = Repeated(unit, int(a["body_size"]))
            data = None
            content_type = content_type or "text/plain; charset=utf-8"
        elif "body_base64" in a:
            data = base64.b64decode(a["body_base64"])
            content_type = content_type or "application/octet-stream"
        elif isinstance(a.get("body"), str):
            data = a["body"].encode()
            content_type = content_type or "text/plain; charset=utf-8"
        elif "body" in a:
            data = json.dumps(a["body"], ensure_ascii=False).encode()
            content_type = content_type or "application/json"
        else:
            data = b""
        try:
            if isinstance(source, Repeated):
                size = source.size
            else:
                size = os.fstat(source.fileno()).st_size if source else len(data)
            self.send_response(status)
            if content_type:
                self.send_header("Content-Type", content_type)
            for k, v in headers:
                self.send_header(k, v)
            chunked = bool(a.get("chunked"))
            codings = []
            if a.get("content_encoding"):
                self.send_header("Content-Encoding", a["content_encoding"])
                codings.append(a["content_encoding"])
            if "transfer_encoding" in a:
                values = a["transfer_encoding"]
                values = values if isinstance(values, list) else [values]
                for value in values:
                    self.send_header("Transfer-Encoding", value)
                names = [c.strip().lower() for v in values for c in v.split(",") if c.strip()]
                chunked = "chunked" in names
                codings += [c for c in names if c != "chunked"]
            elif chunked:
                self.send_header("Transfer-Encoding", "chunked")
            elif not codings:
                self.send_header("Content-Length", str(a.get("content_length", size)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command == "HEAD":
                return
            self.stream(source, data, int(a.get("chunk_size", 65536)), chunked,
                        float(a.get("chunk_delay", 0)), codings)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client went away
        finally:
            if source:
                source.close()

    def stream(self, source, data, chunk_size, chunked, chunk_delay, codings=()):
        # gzip and deflate compress as the body goes; other codings leave it as it is.
        coders = [zlib.compressobj(9, zlib.DEFLATED, 31 if c in ("gzip", "x-gzip") else 15)
                  for c in codings if c in ("gzip", "x-gzip", "deflate")]

        def send(piece):
            for coder in coders:
                piece = coder.compress(piece)
            if not piece:
                return
            if chunked:
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)

        offset = 0
        while True:
            if source:
                piece = source.read(chunk_size)
            else:
                piece = data[offset:offset + chunk_size]
                offset += len(piece)
            if not piece:
                break
            if chunk_delay:
                time.sleep(chunk_delay)
            send(piece)
        # What the compressors still hold, each flushed through the ones after it.
        for i, coder in enumerate(coders):
            rest = coder.flush()
            for later in coders[i + 1:]:
                rest = later.compress(rest)
            if rest:
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(rest) + rest + b"\r\n")
                else:
                    self.wfile.write(rest)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def control(self, what, body):
        state = self.server.state
        if what == "requests" and self.command == "GET":
            with state.lock:
                return self.send_json(200, list(state.records))
        if what == "reset" and self.command == "POST":
            with state.lock:
                state.records.clear()
                state.served.clear()
            return self.send_json(200, {"ok": True})
        if what == "config" and self.command == "GET":
            with state.lock:
                return self.send_json(200, state.config)
        if what == "config" and self.command == "POST":
            try:
                members = json.loads(body or b"{}")
            except ValueError as e:
                return self.send_json(400, {"message": str(e)})
            return self.send_json(200, state.merge(members))
        return self.send_json(404, {"message": "Contrôle inconnu"})


class Listener(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, state, scheme, tls_context=None, verbose=False):
        super().__init__(("127.0.0.1", port), Handler)
        self.state = state
        self.scheme = scheme
        self.tls_context = tls_context
        self.verbose = verbose

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context:
            # The handshake runs in the request's thread, so a silent client blocks nobody.
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


class UpdateServer:
    def __init__(self, config=None, tls_dir=None, http_port=0, https_port=0, verbose=False):
        self.state = State(config)
        self.tls_dir = tls_dir
        self.http_port = http_port
        self.https_port = https_port
        self.verbose = verbose
        self.listeners = []
        self.http_url = self.https_url = self.ca_file = None

    def start(self):
        plain = Listener(self.http_port, self.state, "http", verbose=self.verbose)
        self.listeners.append(plain)
        self.http_url = "http://127.0.0.1:%d" % plain.server_address[1]
        if self.tls_dir:
            ca, cert, key = make_tls(self.tls_dir)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            secure = Listener(self.https_port, self.state, "https", ctx, verbose=self.verbose)
            self.listeners.append(secure)
            self.https_url = "https://127.0.0.1:%d" % secure.server_address[1]
            self.ca_file = ca
        for listener in self.listeners:
            threading.Thread(target=listener.serve_forever, daemon=True).start()
        return self

    def stop(self):
        for listener in self.listeners:
            listener.shutdown()
            listener.server_close()
        self.listeners = []

    def ready_info(self):
        return {"http": self.http_url, "https": self.https_url, "ca_file": self.ca_file,
                "pid": os.getpid()}

    # --- the same as the control endpoints, in process

    def requests(self, endpoint=None):
        with self.state.lock:
            recs = list(self.state.records)
        return [r for r in recs if endpoint is None or r["endpoint"] == endpoint]

    def reset(self):
        with self.state.lock:
            self.state.records.clear()
            self.state.served.clear()

    def configure(self, **members):
        return self.state.merge(members)

    def script(self, endpoint, answer):
        """Scripts one endpoint's answer (or list of answers)."""
        return self.state.merge({"endpoints": {endpoint: answer}})


def main():
    ap = argparse.ArgumentParser(description="Local update server for tests")
    ap.add_argument("--config")
    ap.add_argument("--http-port", type=int, default=0)
    ap.add_argument("--https-port", type=int, default=0)
    ap.add_argument("--tls-dir")
    ap.add_argument("--ready-file")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    config = None
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
    server = UpdateServer(config, args.tls_dir, args.http_port, args.https_port, args.verbose).start()
    info = json.dumps(server.ready_info())
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(info + "\n")
        os.replace(tmp, args.ready_file)
    print(info, flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass
    server.stop()


if __name__ == "__main__":
    main()
