#!/usr/bin/env python3
"""Records the AMF0 command payloads that a real RTMP client sends.

A throw-away server on 127.0.0.1: plain handshake (S1 of zeros, S2 = C1), then it reads
chunks, answers connect, createStream and publish/play with the least a client needs to
go on, and writes the payload of each command message of interest to
<out>/<prefix>_<command>.bin. Used once to make the fixtures beside it:

  record_commands.py 19350 . ffmpeg &
  ffmpeg -re -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v libx264 \
      -f flv rtmp://127.0.0.1:19350/live/abc
  record_commands.py 19351 . rtmpdump &
  rtmpdump -r rtmp://127.0.0.1:19351/live/abc -o /dev/null -B 1
"""
import os
import socket
import struct
import sys

WANTED = {"connect", "createStream", "publish", "play"}


def amf0(v):
    if v is None:
        return b"\x05"
    if isinstance(v, bool):
        return b"\x01" + (b"\x01" if v else b"\x00")
    if isinstance(v, (int, float)):
        return b"\x00" + struct.pack(">d", float(v))
    if isinstance(v, str):
        b = v.encode()
        return b"\x02" + struct.pack(">H", len(b)) + b
    if isinstance(v, dict):
        out = b"\x03"
        for k, x in v.items():
            kb = k.encode()
            out += struct.pack(">H", len(kb)) + kb + amf0(x)
        return out + b"\x00\x00\x09"
    raise TypeError(v)


def message(csid, type_id, stream_id, payload, chunk=128):
    out = bytes([csid]) + b"\0\0\0" + struct.pack(">I", len(payload))[1:] + bytes([type_id])
    out += struct.pack("<I", stream_id)
    for i in range(0, len(payload), chunk):
        if i:
            out += bytes([0xC0 | csid])
        out += payload[i:i + chunk]
    return out


def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        got = s.recv(n - len(buf))
        if not got:
            raise EOFError
        buf += got
    return buf


def command_name(payload):
    if len(payload) >= 3 and payload[0] == 2:
        n = struct.unpack(">H", payload[1:3])[0]
        return payload[3:3 + n].decode(errors="replace")
    return None


def serve(port, out_dir, prefix):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(1)
    ls.settimeout(30)
    s, _ = ls.accept()
    s.settimeout(10)
    c0c1 = read_exact(s, 1537)
    s.sendall(b"\x03" + b"\0" * 1536 + c0c1[1:])
    read_exact(s, 1536)
    chunk_in = 128
    streams = {}
    done = False
    while not done:
        b0 = read_exact(s, 1)[0]
        fmt, csid = b0 >> 6, b0 & 0x3F
        if csid == 0:
            csid = 64 + read_exact(s, 1)[0]
        elif csid == 1:
            csid = 64 + struct.unpack("<H", read_exact(s, 2))[0]
        st = streams.setdefault(csid, {"len": 0, "type": 0, "sid": 0, "data": b"", "ts": 0})
        if fmt <= 2:
            ts = int.from_bytes(read_exact(s, 3), "big")
            if fmt <= 1:
                st["len"] = int.from_bytes(read_exact(s, 3), "big")
                st["type"] = read_exact(s, 1)[0]
            if fmt == 0:
                st["sid"] = struct.unpack("<I", read_exact(s, 4))[0]
            if ts == 0xFFFFFF:
                read_exact(s, 4)
        want = min(chunk_in, st["len"] - len(st["data"]))
        st["data"] += read_exact(s, want)
        if len(st["data"]) < st["len"]:
            continue
        payload, st["data"] = st["data"], b""
        if st["type"] == 1:
            chunk_in = struct.unpack(">I", payload[:4])[0]
            continue
        if st["type"] != 20:
            continue
        name = command_name(payload)
        if name in WANTED:
            with open(os.path.join(out_dir, f"{prefix}_{name}.bin"), "wb") as f:
                f.write(payload)
        if name == "connect":
            reply = amf0("_result") + amf0(1) + amf0({"fmsVer": "FMS/3,0,1,123",
                                                      "capabilities": 31})
            reply += amf0({"level": "status", "code": "NetConnection.Connect.Success",
                           "description": "Connection succeeded.", "objectEncoding": 0})
            s.sendall(message(3, 20, 0, reply))
        elif name == "createStream":
            tid = struct.unpack(">d", payload[3 + 12 + 1:3 + 12 + 9])[0]
            s.sendall(message(3, 20, 0, amf0("_result") + amf0(tid) + amf0(None) + amf0(1)))
        elif name in ("publish", "play"):
            code = "NetStream.Publish.Start" if name == "publish" else "NetStream.Play.Start"
            s.sendall(message(5, 20, 1, amf0("onStatus") + amf0(0) + amf0(None) +
                              amf0({"level": "status", "code": code, "description": "x"})))
            done = True
    s.close()


if __name__ == "__main__":
    serve(int(sys.argv[1]), sys.argv[2], sys.argv[3])
