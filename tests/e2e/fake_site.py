#!/usr/bin/env python3
"""A loopback stand-in for the maker's site: logs every request as one JSON
line and answers registrations and pings. With UPDATE_DIR it also offers the
release described by UPDATE_DIR/manifest.json ("{BASE}" in it becomes this
server's address) and serves the files of that folder under /files/.
Recording uploads are logged with their headers and the SHA-256 of the body
(the body itself is kept in BODY_DIR when that is set); each is answered with
the next id of RECORDING_IDS (comma-separated, 1 when used up).
Prints its port on the first line.

    fake_site.py LOG_FILE [UPDATE_DIR]
"""
import hashlib
import itertools
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log = open(sys.argv[1], "a", buffering=1)
update_dir = sys.argv[2] if len(sys.argv) > 2 else None
body_dir = os.environ.get("BODY_DIR")
recording_ids = itertools.chain((int(x) for x in os.environ.get("RECORDING_IDS", "").split(",") if x), itertools.repeat(1))
uploads = itertools.count(1)


class Handler(BaseHTTPRequestHandler):
    def _answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n)
        if self.path.startswith("/api/v1/recordings"):
            entry = {"t": time.time(), "method": "POST", "path": self.path, "size": len(raw),
                     "sha256": hashlib.sha256(raw).hexdigest(), "content_type": self.headers.get("Content-Type", ""),
                     "authorization": self.headers.get("Authorization", ""),
                     "meta": self.headers.get("x-kestrelon-meta", "")}
            if body_dir:
                entry["file"] = os.path.join(body_dir, "upload-%d" % next(uploads))
                with open(entry["file"], "wb") as f:
                    f.write(raw)
            log.write(json.dumps(entry) + "\n")
            if self.path == "/api/v1/recordings":
                rid = next(recording_ids)
                return self._answer({"id": rid, "url": "https://site.example/r/%d" % rid})
            return self._answer({})
        body = raw.decode("utf-8", "replace")
        log.write(json.dumps({"t": time.time(), "method": "POST", "path": self.path, "body": body}) + "\n")
        if self.path.startswith("/api/v1/app/register"):
            return self._answer({"token": "e2e-token", "swl_id": ""})
        return self._answer({})

    def do_GET(self):
        log.write(json.dumps({"t": time.time(), "method": "GET", "path": self.path, "body": ""}) + "\n")
        manifest = os.path.join(update_dir, "manifest.json") if update_dir else None
        if self.path.startswith("/api/v1/app/update/"):
            if not manifest or not os.path.exists(manifest):
                self.send_response(204)
                self.end_headers()
                return
            base = "http://127.0.0.1:%d" % self.server.server_address[1]
            return self._answer(json.loads(open(manifest).read().replace("{BASE}", base)))
        if update_dir and self.path.startswith("/files/"):
            name = os.path.basename(self.path)
            data = open(os.path.join(update_dir, name), "rb").read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self._answer({})

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
