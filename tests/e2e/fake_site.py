#!/usr/bin/env python3
"""A loopback stand-in for the maker's site: logs every request as one JSON
line and answers registrations and pings. Prints its port on the first line.

    fake_site.py LOG_FILE
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log = open(sys.argv[1], "a", buffering=1)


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
        body = self.rfile.read(n).decode("utf-8", "replace")
        log.write(json.dumps({"t": time.time(), "method": "POST", "path": self.path, "body": body}) + "\n")
        if self.path.startswith("/api/v1/app/register"):
            return self._answer({"token": "e2e-token", "swl_id": ""})
        return self._answer({})

    def do_GET(self):
        log.write(json.dumps({"t": time.time(), "method": "GET", "path": self.path, "body": ""}) + "\n")
        self._answer({})

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
