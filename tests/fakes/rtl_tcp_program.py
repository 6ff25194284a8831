#!/usr/bin/python3
"""A stand-in for the rtl_tcp program, for the local-server tests.

It takes rtl_tcp's options, reports on standard error as rtl_tcp does, then
serves the rtl_tcp protocol on -a/-p: the greeting (R820T), the commands
(appended to $FAKE_RTL_LOG when set) and a stream of quiet 8-bit I/Q at about
the real rate.
"""
import os, socket, struct, sys, threading, time

args = sys.argv[1:]
opt = {args[i]: args[i + 1] for i in range(0, len(args) - 1, 2)}
log_path = os.environ.get("FAKE_RTL_LOG")


def log(line):
    if log_path:
        with open(log_path, "a") as f:
            f.write(line + "\n")


if opt.get("-d") == "99":
    sys.stderr.write("Found 1 device(s):\n  0:  Fake, RTL2838UHIDIR, SN: 00000001\n\n")
    sys.exit(1)

srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
try:
    srv.bind((opt.get("-a", "127.0.0.1"), int(opt.get("-p", "1234"))))
except OSError:
    sys.stderr.write("rtl_tcp bind error: Address already in use\n")
    sys.exit(1)
srv.listen(1)
log("start %d %s" % (os.getpid(), opt.get("-p")))
sys.stderr.write("Found 1 device(s):\n  0:  Fake\n\nUsing device 0: Fake\nTuned to 100000000 Hz.\n")
sys.stderr.flush()
sys.stdout.write("listening...\n")
sys.stdout.flush()


def commands(conn):
    buf = b""
    while True:
        data = conn.recv(64)
        if not data:
            return
        buf += data
        while len(buf) >= 5:
            code, param = struct.unpack(">BI", buf[:5])
            buf = buf[5:]
            log("cmd %d %d" % (code, param))


while True:
    conn, _ = srv.accept()
    conn.sendall(b"RTL0" + struct.pack(">II", 5, 29))
    threading.Thread(target=commands, args=(conn,), daemon=True).start()
    piece = bytes([127, 128]) * 16384
    try:
        while True:
            conn.sendall(piece)
            time.sleep(0.017)
    except OSError:
        conn.close()
