#!/usr/bin/env python3
"""Opens N keep-alive connections, sends one request on each, reads the answers and then
keeps them open (idle) until stdin closes."""
import socket
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
req = b"GET /api/v2/bench HTTP/1.1\r\nHost: x\r\n\r\n"
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    conns.append(s)
for s in conns:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection closed")
        data += chunk
print("ready", flush=True)
sys.stdin.read()
