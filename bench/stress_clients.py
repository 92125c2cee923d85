#!/usr/bin/env python3
"""Hostile clients for bench/stress.sh, one command per case; each prints its
figures.

  stress_clients.py stall PORT PID CONNS BYTES SHAPE WAVES
      CONNS connections each send BYTES of a header block that never ends
      (SHAPE "fields": field lines of 2000 bytes; "line": one long field line),
      then wait, and close; WAVES times. Prints the server's resident memory
      at the start, while they wait and 1 s and 5 s after they have closed.
  stress_clients.py chunked PORT ROUNDS
      ROUNDS times POST /admin/reset with an unread chunked body of 300000
      bytes (30 chunks of 10000), sent in one piece and chunk by chunk. Prints
      how many replies said "Connection: close" and how many connections the
      server ended.
  stress_clients.py listing PORT PATH LISTINGS
      LISTINGS clients fetch the listing at PATH at once (curl, read whole)
      while four other connections send health checks one after another.
      Prints the longest a health check waited and the longest a listing took.
  stress_clients.py noread PORT PID PATH CLIENTS
      CLIENTS connections ask for the listing at PATH and never read. Prints
      the server's resident memory before, while they wait, and 2 s after
      they have closed.
  stress_clients.py large PORT PID CONNS BYTES SHAPE WAVES
      CONNS connections each send a complete GET of /app/big.bin with about
      BYTES of request (SHAPE "target": in the query; "fields": in field lines
      of 2000 bytes) and never read the reply; then close; WAVES times.
      Prints the bytes held per connection against the bytes sent, and the
      server's resident memory at the start, while they wait and 1 s and 5 s
      after they have closed.
  stress_clients.py readers PORT PID PATH CLIENTS SECONDS
      CLIENTS connections ask for the listing at PATH and read it slowly (a
      little of each at a time) for SECONDS, then close. Prints the server's
      resident memory at the start, while they read and 1 s and 5 s after
      they have closed.
  stress_clients.py backlog PORT PID FIFO CLIENTS BYTES
      The server's standard error is the FIFO, whose reader has stopped
      reading. CLIENTS connections each send a logged request (GET
      /api/healthz) with a query of BYTES, whose lines wait in the log's
      backlog; then this reads the FIFO dry, the clients read their replies
      and close. Prints the server's resident memory at the start, while the
      lines wait, and 1 s and 5 s after the drain and the close.
  stress_clients.py accept PORT HOLD
      HOLD connections are opened and held (until accepting fails), then
      closed; prints how long a new connection's GET /nowhere then waits for
      its answer (10 s at most).  stress_clients.py pipeline_flood PORT PATH PER_WRITE SECONDS
      One connection pipelines GET PATH flat out, PER_WRITE requests to each
      write, its replies read by another process, for SECONDS; meanwhile a
      connection made before it sends probes one after another (a logged
      health check and an unlogged 404 in turn). Prints how many probes were
      answered and the longest each kind waited, and the flood's rate.
  stress_clients.py framing_flood PORT SECONDS
      POST /admin/reset with a chunked body of chunks "1;<4088 bytes of
      extension>" CRLF "x" CRLF sent flat out (by another process) until the
      reply comes, at most SECONDS, while a connection made before it sends
      probes. Prints the bytes sent before the reply came (an upper bound on
      what the server read to drop the body), the reply's Connection field,
      and the probes' longest wait.
  stress_clients.py malformed_chunked PORT ROUNDS
      ROUNDS times each of three malformed chunked bodies (a size "zz", a size
      of 17 digits, an extension line of 5000 bytes) on POST /admin/reset,
      with 400 KB more behind it. Prints how many replies were read whole and
      how the connections ended: a clean close or a reset."""
import mmap
import os
import select
import subprocess
import threading
import socket
import sys
import time

MIB = 1024 * 1024


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS for %d" % pid)


def unfinished_block(size, shape):
    head = b"GET /app/ HTTP/1.1\r\nHost: x\r\n"
    if shape == "line":
        return head + b"X-Long: " + b"v" * (size - len(head) - 8)
    lines = [head]
    total = len(head)
    i = 0
    while total + 2000 + 100 < size:
        name = b"X-Pad-%d: " % i
        line = name + bytes([97 + i % 26]) * (2000 - len(name) - 2) + b"\r\n"
        lines.append(line)
        total += len(line)
        i += 1
    last = b"X-Last: "
    lines.append(last + b"z" * (size - total - len(last)))
    return b"".join(lines)


def settled(pid, seconds=1.0, limit=60.0):
    """Waits until the server's memory stops growing (it has read what the
    clients sent); returns it."""
    end = time.time() + limit
    last = rss(pid)
    still = time.time()
    while time.time() < end:
        time.sleep(0.1)
        now = rss(pid)
        if now > last + MIB // 4:
            last, still = now, time.time()
        elif time.time() - still >= seconds:
            return now
    return rss(pid)


def stall(port, pid, conns, size, shape, waves):
    block = unfinished_block(size, shape)
    held = conns * len(block)
    start = rss(pid)
    print("  %-18s RSS %8.1f MiB" % ("start", start / MIB))
    # Later waves come after the allocator has seen the first one's large
    # frees, which is when memory that is not given back shows.
    for wave in range(1, waves + 1):
        before = rss(pid)
        socks = []
        for _ in range(conns):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(block)
            socks.append(s)
        stalled = settled(pid)
        grown = stalled - before
        print("  wave %d, %-10s RSS %8.1f MiB: +%.1f MiB, %.2f MiB per connection, %.2f x the bytes held"
              % (wave, "stalled", stalled / MIB, grown / MIB, grown / conns / MIB, grown / held))
        closed_at = time.time()
        for s in socks:
            s.close()
        for mark in [1, 5]:
            time.sleep(max(0.0, closed_at + mark - time.time()))
            now = rss(pid)
            print("  wave %d, %-10s RSS %8.1f MiB: %+.1f MiB against the start"
                  % (wave, "closed %gs" % mark, now / MIB, (now - start) / MIB))


def chunked_request():
    head = b"POST /admin/reset HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    pieces = [head]
    offset = 0
    for _ in range(30):
        data = bytes((offset + j) % 251 for j in range(10000))
        offset += 10000
        pieces.append(b"2710\r\n" + data + b"\r\n")
    pieces.append(b"0\r\n\r\n")
    return pieces


def one_round(port, pieces, in_pieces):
    """Returns (reply says close, server ended the connection)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(2)
    try:
        if in_pieces:
            for p in pieces:
                s.sendall(p)
                time.sleep(0.0005)
        else:
            s.sendall(b"".join(pieces))
    except OSError:
        pass
    reply = b""
    try:
        while b"\r\n\r\n" not in reply:
            got = s.recv(65536)
            if not got:
                break
            reply += got
        head = reply.split(b"\r\n\r\n", 1)[0].lower()
        says_close = b"\r\nconnection: close" in head
        if not says_close:
            return False, False
        ended = False
        while True:
            got = s.recv(65536)
            if not got:
                ended = True
                break
    except OSError:
        ended = False
    finally:
        s.close()
    return says_close, ended


def chunked(port, rounds):
    pieces = chunked_request()
    for name, in_pieces in (("in one piece", False), ("chunk by chunk", True)):
        close = ended = 0
        for _ in range(rounds):
            c, e = one_round(port, pieces, in_pieces)
            close += c
            ended += e
        print("  %-15s %d/%d replies with Connection: close, %d/%d connections ended by the server"
              % (name, close, rounds, ended, rounds))


def listing(port, path, listings):
    probes = []
    for _ in range(4):
        p = socket.create_connection(("127.0.0.1", port))
        p.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        probes.append(p)
    stop = threading.Event()
    worst = [0.0]

    def probe(s):
        while not stop.is_set():
            t = time.time()
            s.sendall(b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while not got.endswith(b"OK"):
                got += s.recv(4096)
            worst[0] = max(worst[0], time.time() - t)
            time.sleep(0.001)

    threads = [threading.Thread(target=probe, args=(p,)) for p in probes]
    for t in threads:
        t.start()
    time.sleep(0.3)
    worst[0] = 0.0
    # The listings are read by processes of their own, so that the probes'
    # timing is not this interpreter's.
    curls = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}\n",
                               "http://127.0.0.1:%d%s" % (port, path)], stdout=subprocess.PIPE, text=True)
             for _ in range(listings)]
    results = [c.communicate()[0].split() for c in curls]
    time.sleep(0.2)
    stop.set()
    for t in threads:
        t.join()
    size = int(results[0][0])
    slowest = max(float(r[1]) for r in results)
    print("  %2d at once: %d bytes each, slowest listing %.0f ms; longest health-check wait %.1f ms"
          % (listings, size, slowest * 1000, worst[0] * 1000))


def noread(port, pid, path, clients):
    start = rss(pid)
    socks = []
    for _ in range(clients):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
        socks.append(s)
    waiting = settled(pid)
    print("  %d clients that never read: RSS %.1f -> %.1f MiB, %.2f MiB each"
          % (clients, start / MIB, waiting / MIB, (waiting - start) / clients / MIB))
    for s in socks:
        s.close()
    time.sleep(2)
    print("  2 s after they closed: RSS %.1f MiB" % (rss(pid) / MIB))


def after_close(pid, start, closed_at, label):
    """Prints the server's memory 1 s and 5 s after `closed_at`."""
    for mark in [1, 5]:
        time.sleep(max(0.0, closed_at + mark - time.time()))
        now = rss(pid)
        print("  %-20s RSS %8.1f MiB: %+.1f MiB against the start"
              % ("%s, closed %gs" % (label, mark), now / MIB, (now - start) / MIB))


def large_request(size, shape):
    """A complete GET of /app/big.bin of about `size` bytes, most of them in
    its query or in its field lines."""
    head = b"GET /app/big.bin"
    tail = b" HTTP/1.1\r\nHost: x\r\n"
    if shape == "target":
        query = b"?q=" + b"v" * (size - len(head) - len(tail) - 5)
        return head + query + tail + b"\r\n"
    lines = [head + tail]
    total = len(lines[0])
    i = 0
    while total + 2000 + 2 <= size:
        name = b"X-Pad-%d: " % i
        line = name + bytes([97 + i % 26]) * (2000 - len(name) - 2) + b"\r\n"
        lines.append(line)
        total += len(line)
        i += 1
    return b"".join(lines) + b"\r\n"


def large(port, pid, conns, size, shape, waves):
    request = large_request(size, shape)
    sent = conns * len(request)
    start = rss(pid)
    print("  %-20s RSS %8.1f MiB" % ("start", start / MIB))
    for wave in range(1, waves + 1):
        before = rss(pid)
        socks = []
        for _ in range(conns):
            s = socket.socket()
            # The reply (a file far larger than the socket buffers) waits on
            # the server for as long as the connection stays.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            socks.append(s)
        held = settled(pid)
        grown = held - before
        print("  wave %d, %-12s RSS %8.1f MiB: +%.1f MiB, %.2f MiB per connection, %.2f x the %d bytes sent"
              % (wave, "held", held / MIB, grown / MIB, grown / conns / MIB, grown / sent, len(request)))
        closed_at = time.time()
        for s in socks:
            s.close()
        after_close(pid, start, closed_at, "wave %d" % wave)


def readers(port, pid, path, clients, seconds):
    start = rss(pid)
    print("  %-20s RSS %8.1f MiB" % ("start", start / MIB))
    socks = []
    for _ in range(clients):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
        s.setblocking(False)
        socks.append(s)
    # Each client takes a little of its listing now and then, so that every
    # listing is under way, none finished, while the memory is read: from
    # the moment all have had their first bytes, for `seconds`.
    got = [0] * clients
    most = 0
    began = time.time()
    end = None
    while end is None or time.time() < end:
        for i, s in enumerate(socks):
            try:
                got[i] += len(s.recv(512))
            except BlockingIOError:
                pass
        most = max(most, rss(pid))
        if end is None and (min(got) > 0 or time.time() > began + 120):
            end = time.time() + seconds
            started = time.time() - began
        time.sleep(0.05)
    print("  %-20s RSS %8.1f MiB: +%.1f MiB, %.2f MiB per client (%d of %d under way after %.1f s, %d bytes read)"
          % ("while reading", most / MIB, (most - start) / MIB, (most - start) / clients / MIB,
             sum(1 for g in got if g > 0), clients, started, sum(got)))
    closed_at = time.time()
    for s in socks:
        s.close()
    after_close(pid, start, closed_at, "readers")


def backlog(port, pid, fifo, clients, size):
    start = rss(pid)
    request = b"GET /api/healthz?" + b"q" * size + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(clients)]
    senders = [threading.Thread(target=s.sendall, args=(request,)) for s in socks]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    stalled = settled(pid)
    print("  %d logged requests of %d bytes behind a stalled standard error: RSS %.1f -> %.1f MiB"
          % (clients, len(request), start / MIB, stalled / MIB))
    # The reader comes back and reads all that the server writes.
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    drained = [0]
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    drained[0] += len(os.read(fd, MIB))
                except BlockingIOError:
                    pass

    reader = threading.Thread(target=drain)
    reader.start()
    answered = 0
    for s in socks:
        s.settimeout(60)
        got = b""
        try:
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                got += piece
        except OSError:
            pass
        answered += got.startswith(b"HTTP/1.1 200 OK")
        s.close()
    closed = time.time()
    time.sleep(1)
    one = rss(pid)
    time.sleep(max(0.0, closed + 5 - time.time()))
    five = rss(pid)
    stop.set()
    reader.join()
    os.close(fd)
    print("  drained (%.1f MiB of lines), %d of %d answered, clients closed: RSS %.1f MiB after 1 s, "
          "%.1f MiB after 5 s (%+.1f MiB from the start)"
          % (drained[0] / MIB, answered, clients, one / MIB, five / MIB, (five - start) / MIB))


def accept(port, hold):
    socks = []
    for _ in range(hold):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            break
    # The back-off reaches 1 s after 2.3 s of failures.
    time.sleep(4)
    for s in socks:
        s.close()
    began = time.time()
    reply = b""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.settimeout(max(0.1, 10 - (time.time() - began)))
        s.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = s.recv(64)
        s.close()
    except OSError:
        pass
    waited = time.time() - began
    if reply.startswith(b"HTTP/1.1 404"):
        print("  %d connections held, then closed: a new connection answered after %.1f ms"
              % (len(socks), waited * 1000))
    else:
        print("  %d connections held, then closed: a new connection had no answer within %.1f s"
              % (len(socks), waited))


# --- pipeline_flood, framing_flood, malformed_chunked ---

def client_cpus():
    """The clients keep off CPU 0, where stress.sh puts a server of one
    event loop."""
    cpus = os.sched_getaffinity(0) - {0}
    if cpus:
        os.sched_setaffinity(0, cpus)


class Prober:
    """A connection made before the flood, on the same event loop when the
    server has one; sends probes one after another while running, and keeps
    how long each kind waited."""
    PROBES = ((b"health", b"GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n", b"OK"),
              (b"404", b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", b"404 page not found\n"))

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.stop = threading.Event()
        self.waits = {name: [] for name, _, _ in self.PROBES}
        self.unanswered = None  # (kind, seconds waited so far) of a probe still waiting at the end
        self.thread = threading.Thread(target=self.run)

    def start(self):
        self.thread.start()

    def run(self):
        i = 0
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            name, request, end = self.PROBES[i % len(self.PROBES)]
            i += 1
            t = time.time()
            self.sock.sendall(request)
            got = b""
            while not got.endswith(end):
                try:
                    more = self.sock.recv(4096)
                except socket.timeout:
                    if self.stop.is_set():
                        self.unanswered = (name, time.time() - t)
                        return
                    continue
                if not more:
                    self.unanswered = (name, time.time() - t)
                    return
                got += more
            self.waits[name].append(time.time() - t)
            time.sleep(0.005)

    def finish(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()

    def report(self):
        parts = []
        for name, _, _ in self.PROBES:
            w = self.waits[name]
            if w:
                parts.append("%s: %d answered, longest wait %.1f ms" % (name.decode(), len(w), max(w) * 1000))
            else:
                parts.append("%s: none answered" % name.decode())
        if self.unanswered:
            parts.append("a %s probe unanswered after %.1f s" % (self.unanswered[0].decode(), self.unanswered[1]))
        return "; ".join(parts)


def reader_process(sock):
    """Forks a process that reads and drops what `sock` receives; returns its
    pid. The total is written to a pipe when the socket ends."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        total = 0
        try:
            while True:
                got = sock.recv(1 << 20)
                if not got:
                    break
                total += len(got)
        except OSError:
            pass
        os.write(w, b"%d" % total)
        os._exit(0)
    os.close(w)
    return pid, r


def pipeline_flood(port, path, per_write, seconds):
    client_cpus()
    prober = Prober(port)
    flood = socket.create_connection(("127.0.0.1", port))
    flood.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader, total_pipe = reader_process(flood)
    burst = (b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode()) * per_write
    writer = os.fork()
    if writer == 0:
        end = time.time() + seconds
        try:
            while time.time() < end:
                for _ in range(1000):
                    flood.sendall(burst)
        except OSError:
            pass
        os._exit(0)
    time.sleep(0.3)
    prober.start()
    os.waitpid(writer, 0)
    prober.finish()
    flood.shutdown(socket.SHUT_RDWR)
    flood.close()
    os.waitpid(reader, 0)
    replies = int(os.read(total_pipe, 64) or b"0")
    print("  %-12s %s; flood %.1f MB of replies in %.0f s" % (path, prober.report(), replies / 1e6, seconds))


def framing_flood(port, seconds):
    client_cpus()
    prober = Prober(port)
    prober.start()
    time.sleep(0.3)
    chunk = b"1;" + b"e" * 4088 + b"\r\nx\r\n"
    piece = chunk * 64
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 262144)
    # Before the fork: a timeout makes the descriptor, shared by both
    # processes, non-blocking.
    s.settimeout(seconds + 5)
    # The sender's count of bytes given to the kernel, shared with this process.
    shared = mmap.mmap(-1, 8)
    sender = os.fork()
    if sender == 0:
        sent = 0
        try:
            s.sendall(b"POST /admin/reset HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
            end = time.time() + seconds
            while time.time() < end:
                s.sendall(piece)
                sent += len(piece)
                shared[0:8] = sent.to_bytes(8, "little")
        except OSError:
            pass
        os._exit(0)
    start = time.time()
    reply = b""
    try:
        while b"\r\n\r\n" not in reply:
            got = s.recv(65536)
            if not got:
                break
            reply += got
    except OSError:
        pass
    took = time.time() - start
    sent = int.from_bytes(shared[0:8], "little")
    # The sender goes on through the server's lingering close (500 ms), and
    # the probes with it.
    time.sleep(0.7)
    prober.finish()
    os.kill(sender, 9)
    os.waitpid(sender, 0)
    s.close()
    head = reply.split(b"\r\n\r\n", 1)[0]
    close = b"\r\nConnection: close" in head
    status = head.split(b"\r\n", 1)[0].decode() if head else "no reply"
    print("  %s after %.2f s, %s; %.1f MB sent before it (bound on what was read); probes: %s"
          % (status, took, "Connection: close" if close else "no Connection: close", sent / 1e6, prober.report()))


def malformed_round(port, body):
    """Returns (reply read whole, how the connection ended)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(5)
    head = b"POST /admin/reset HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    data = head + body + b"q" * 400000

    def send():
        try:
            s.sendall(data)
        except OSError:
            pass

    t = threading.Thread(target=send)
    t.start()
    got = b""
    ended = "neither"
    try:
        while True:
            more = s.recv(65536)
            if not more:
                ended = "clean close"
                break
            got += more
    except ConnectionResetError:
        ended = "reset"
    except OSError:
        ended = "timeout"
    t.join()
    s.close()
    whole = got.startswith(b"HTTP/1.1 200 OK\r\n") and got.endswith(b"\r\n\r\n")
    return whole, ended


def malformed_chunked(port, rounds):
    forms = (("size zz", b"zz\r\n"),
             ("17-digit size", b"10000000000000000\r\n"),
             ("5000-byte extension", b"1;" + b"e" * 4998 + b"\r\nx\r\n0\r\n\r\n"))
    for name, body in forms:
        whole = 0
        ends = {}
        for _ in range(rounds):
            w, e = malformed_round(port, body)
            whole += w
            ends[e] = ends.get(e, 0) + 1
        print("  %-20s %d/%d replies read whole; %s" % (name + ":", whole, rounds,
              ", ".join("%d %s" % (n, e) for e, n in sorted(ends.items()))))


def main():
    cmd = sys.argv[1]
    if cmd == "stall":
        stall(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], int(sys.argv[7]))
    elif cmd == "chunked":
        chunked(int(sys.argv[2]), int(sys.argv[3]))
    elif cmd == "listing":
        listing(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif cmd == "noread":
        noread(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    elif cmd == "large":
        large(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], int(sys.argv[7]))
    elif cmd == "readers":
        readers(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), float(sys.argv[6]))
    elif cmd == "backlog":
        backlog(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
    elif cmd == "accept":
        accept(int(sys.argv[2]), int(sys.argv[3]))
    elif cmd == "pipeline_flood":
        pipeline_flood(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif cmd == "framing_flood":
        framing_flood(int(sys.argv[2]), float(sys.argv[3]))
    elif cmd == "malformed_chunked":
        malformed_chunked(int(sys.argv[2]), int(sys.argv[3]))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
