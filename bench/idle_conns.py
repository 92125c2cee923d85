#!/usr/bin/env python3
"""Opens N keep-alive connections, sends one request on each and reads its
reply, then holds them all idle and prints the growth of the resident memory
of the given processes (their VmRSS summed) in KiB: before, after, per connection."""
import selectors
import socket
import sys
import time


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def drain(sel, timeout, answered):
    """Reads what the ready sockets hold; a socket that got bytes is answered."""
    for key, _ in sel.select(timeout=timeout):
        try:
            if key.fileobj.recv(65536):
                answered.add(key.fileobj)
        except BlockingIOError:
            pass


def main():
    port, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    pids = [int(p) for p in sys.argv[4].split(",")]
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    before = rss_kib(pids)
    sel = selectors.DefaultSelector()
    conns = []
    answered = set()
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        conns.append(s)
        # Drain replies as we go so the backlog never fills.
        if i % 200 == 199:
            drain(sel, 0, answered)
    deadline = time.time() + 10
    while len(answered) < n and time.time() < deadline:
        drain(sel, 0.5, answered)
    pending = set(conns) - answered
    time.sleep(1.0)
    after = rss_kib(pids)
    print(f"{before} {after} {(after - before) / n:.3f} {len(pending)}")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
