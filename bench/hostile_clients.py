#!/usr/bin/env python3
"""Opens connections to 127.0.0.1:PORT for SECONDS and misbehaves on each:
garbage, half a request, a header block that never ends, a request framed two
ways with another one smuggled behind it, a path that climbs out of the site,
hundreds of tiny ranges, pipelines of the same. Each connection then reads a
little or nothing and closes, half of them with a reset. Prints how many
connections it made."""
import random
import socket
import struct
import sys
import time


def requests():
    big_ranges = b",".join(b"%d-%d" % (i * 10, i * 10 + 5) for i in range(300))
    return [
        b"\x00\xff\x01garbage\r\n\r\n",
        b"GET /app/ HTTP/1.1\r\nHo",
        b"GET /app/ HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 200000,
        b"POST /app/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
        b"3\r\nabc\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /app/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /app/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=" + big_ranges + b"\r\n\r\n",
        b"GET /app/big.bin HTTP/1.1\r\nHost: x\r\n\r\n",
        b"POST /app/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + b"z" * 70000,
        b"GET /app/files/ HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: yesterday\r\n\r\n",
    ]


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    rng = random.Random(1)
    kinds = requests()
    end = time.time() + seconds
    made = 0
    while time.time() < end:
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(0.5)
        try:
            s.sendall(rng.choice(kinds) * rng.randint(1, 3))
            if rng.random() < 0.5:
                s.recv(rng.randint(1, 100000))
        except OSError:
            pass
        if rng.random() < 0.5:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        made += 1
    print(made)


if __name__ == "__main__":
    main()
