#!/usr/bin/env python3
"""Loopback stand-ins of the public receiver lists and of the receivers in them.

One HTTP server answers the public KiwiSDR list ("/kiwisdr_com.js") and the
public OpenWebRX map ("/map"); each listed receiver is a server of its own on
127.0.0.1: KiwiSDR receivers speak the stream protocol on /kiwi/<ts>/SND and
/kiwi/<ts>/W/F and answer /status, the OpenWebRX receiver answers
/status.json and its WebSocket on /ws/.

A KiwiSDR receiver behaves by its kind: "good" sends sound and waterfall
lines once logged in; "close-reason" and "close-bare" accept the directory's
probe like any receiver and close a listening session at its login, with the
reason "going away now" (code 1000) or with a close frame that carries
nothing.

    receivers_fake.py PORTS_FILE

writes {"lists": port, "kiwi": {name: port}, "owrx": port} to PORTS_FILE
once everything listens, and serves until it is killed.
"""
import base64
import hashlib
import json
import math
import socket
import socketserver
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CLOSE_REASON = "going away now"


def ws_frame(opcode, payload=b""):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


class Ws:
    """One accepted WebSocket: frames out, text frames in."""

    def __init__(self, sock, rest=b""):
        self.sock = sock
        self.buf = rest
        self.lock = threading.Lock()
        self.open = True

    def _need(self, n):
        while len(self.buf) < n:
            got = self.sock.recv(65536)
            if not got:
                raise EOFError
            self.buf += got
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        """The next text or binary payload; None once the peer closed."""
        while True:
            b0, b1 = self._need(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._need(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._need(8))[0]
            mask = self._need(4) if b1 & 0x80 else b"\0\0\0\0"
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(self._need(n)))
            op = b0 & 0x0F
            if op == 8:
                return None
            if op in (1, 2):
                return data

    def send(self, opcode, payload):
        with self.lock:
            if self.open:
                self.sock.sendall(ws_frame(opcode, payload))

    def close(self, payload=b""):
        with self.lock:
            if self.open:
                self.open = False
                self.sock.sendall(ws_frame(8, payload))


def read_request(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(4096)
        if not got:
            return None, {}, b""
        data += got
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    target = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "/"
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return target, headers, rest


def http_answer(sock, body, ctype="text/plain"):
    raw = body.encode()
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: " + ctype.encode() + b"\r\nContent-Length: "
                 + str(len(raw)).encode() + b"\r\nConnection: close\r\n\r\n" + raw)


class Receiver(socketserver.BaseRequestHandler):
    """A receiver's port: a plain request gets `page()`, an upgrade goes to `stream`."""

    def handle(self):
        target, headers, rest = read_request(self.request)
        if target is None:
            return
        if headers.get("upgrade", "").lower() != "websocket":
            http_answer(self.request, *self.page())
            return
        try:
            self.stream(target, accept_ws(self.request, headers, rest))
        except (EOFError, OSError):
            pass


def accept_ws(sock, headers, rest):
    key = headers.get("sec-websocket-key", "").encode()
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return Ws(sock, rest)


def msg(ws, text):
    ws.send(2, b"MSG " + text.encode())


def snd_frames(ws):
    seq = 0
    phase = 0.0
    while ws.open:
        samples = []
        for _ in range(512):
            phase += 2 * math.pi * 1000 / 12000
            samples.append(int(6000 * math.sin(phase)))
        frame = b"SND\0" + struct.pack("<I", seq) + struct.pack(">H", 1000) + struct.pack(">512h", *samples)
        try:
            ws.send(2, frame)
        except OSError:
            return
        seq += 1
        time.sleep(512 / 12000)


def wf_lines(ws):
    while ws.open:
        bins = bytearray(150 for _ in range(1024))
        for i in range(500, 520):
            bins[i] = 215
        try:
            ws.send(2, b"W/F" + bytes(12) + bytes(bins))
        except OSError:
            return
        time.sleep(0.25)


class Kiwi(Receiver):
    kind = "good"
    info = {}

    def page(self):
        i = self.info
        return (f"name={i['name']}\nloc={i['loc']}\ngps=({i['lat']}, {i['lon']})\n",)

    def stream(self, target, ws):
        stream = "W/F" if target.endswith("/W/F") else "SND"
        try:
            while True:
                text = ws.recv()
                if text is None:
                    ws.close()
                    return
                text = text.decode("utf-8", "replace")
                if text.startswith("SET auth "):
                    msg(ws, "rx_chans=4 chan_no_pwd=4 bandwidth=30000000 badp=0")
                elif text.startswith("SET ident_user="):
                    if stream == "SND" and self.kind == "close-reason":
                        ws.close(struct.pack(">H", 1000) + CLOSE_REASON.encode())
                        time.sleep(0.2)
                        return
                    if stream == "SND" and self.kind == "close-bare":
                        ws.close()
                        time.sleep(0.2)
                        return
                    if stream == "SND":
                        msg(ws, "audio_rate=12000 sample_rate=12000.000")
                        threading.Thread(target=snd_frames, args=(ws,), daemon=True).start()
                    else:
                        threading.Thread(target=wf_lines, args=(ws,), daemon=True).start()
        finally:
            ws.open = False


OWRX_STATUS = {"sdrs": [{"profiles": [
    {"name": "40m", "center_freq": 7100000, "sample_rate": 400000},
    {"name": "20m", "center_freq": 14175000, "sample_rate": 400000},
    {"name": "2m", "center_freq": 145000000, "sample_rate": 2400000},
    {"name": "70cm", "center_freq": 435000000, "sample_rate": 10000000},
]}]}


class Owrx(Receiver):
    def page(self):
        return (json.dumps(OWRX_STATUS), "application/json")

    def stream(self, target, ws):
        texts = [
            {"type": "config", "value": {"center_freq": 145000000, "samp_rate": 2400000, "sdr_id": "s",
                                         "profile_id": "2m", "max_clients": 10}},
            {"type": "profiles", "value": [{"id": "s|" + p["name"], "name": p["name"]}
                                           for p in OWRX_STATUS["sdrs"][0]["profiles"]]},
            {"type": "receiver_details", "value": {"receiver_name": "OpenWebRX Hill", "locator": "JO40"}},
            {"type": "clients", "value": 1},
        ]
        for t in texts:
            ws.send(1, json.dumps(t).encode())
        while ws.recv() is not None:
            pass
        ws.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(handler):
    srv = Server(("127.0.0.1", 0), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


# name, kind, snr, bands, gps, sdr_hw
KIWIS = [
    ("Kiwi Near", "good", "30,28", "0-30000000", (50.6, 9.1), ""),
    ("Kiwi Second", "good", "20,18", "0-30000000", (48.1, 11.6), ""),
    ("Kiwi Closer", "close-reason", "10", "0-30000000", (52.5, 13.4), ""),
    ("Kiwi Bare", "close-bare", "8", "0-30000000", (53.5, 10.0), ""),
    ("Kiwi QO-100", "good", "20", "10489500000-10490000000", (51.0, 7.0), "\u23f3"),
]


def main():
    kiwi_ports = {}
    entries = []
    for name, kind, snr, bands, (lat, lon), hw in KIWIS:
        handler = type("Kiwi_" + kind.replace("-", "_") + str(len(kiwi_ports)), (Kiwi,),
                       {"kind": kind, "info": {"name": name, "loc": name + " town", "lat": lat, "lon": lon}})
        port = serve(handler)
        kiwi_ports[name] = port
        entries.append({"offline": "no", "status": "active", "ext_api": "2", "url": f"http://127.0.0.1:{port}",
                        "name": name, "loc": name + " town", "users": "0", "users_max": "4", "snr": snr,
                        "bands": bands, "gps": f"({lat}, {lon})", "sdr_hw": hw})
    owrx_port = serve(Owrx)
    kiwi_js = "var kiwisdr_com = " + json.dumps(entries, ensure_ascii=False) + ";\n"
    owrx_map = ("<html><script>var receivers = " + json.dumps([{
        "label": "Hill site", "url": f"http://127.0.0.1:{owrx_port}/",
        "location": {"coordinates": [9.0, 50.4]},
        "receivers": [{"type": "OpenWebRX", "url": f"http://127.0.0.1:{owrx_port}/", "label": "OpenWebRX Hill"}],
    }]) + ";</script></html>")

    class Lists(socketserver.BaseRequestHandler):
        def handle(self):
            target, _, _ = read_request(self.request)
            if target is None:
                return
            if target.startswith("/kiwisdr_com.js"):
                http_answer(self.request, kiwi_js, "application/javascript")
            elif target.startswith("/map"):
                http_answer(self.request, owrx_map, "text/html")
            else:
                http_answer(self.request, "not here")

    lists_port = serve(Lists)
    with open(sys.argv[1] + ".tmp", "w") as f:
        json.dump({"lists": lists_port, "kiwi": kiwi_ports, "owrx": owrx_port}, f)
    import os
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
