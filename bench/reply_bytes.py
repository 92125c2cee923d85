#!/usr/bin/env python3
"""Raw replies and log lines of a Tovrin binary for a fixed set of requests,
printed in a form that two builds can be compared by (bench/compare_replies.sh):
the only bytes rewritten are those that differ from run to run by nature (the
"Date" value, the log lines' time stamps, the peer's port, a multipart
boundary).

    reply_bytes.py BINARY   (run inside a network namespace of its own: it
                             serves on port 8080)
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

MTIME = 784887151  # a fixed modification time keeps Last-Modified the same


def make_tree(root):
    web = os.path.join(root, "web")
    os.makedirs(os.path.join(web, "css"))
    os.makedirs(os.path.join(web, "list"))
    os.makedirs(os.path.join(web, "noindex"))
    os.makedirs(os.path.join(web, "sub dir"))
    files = {
        "index.html": b"<!doctype html>\n<title>Bench</title>\n<p>" + b"x" * 900 + b"</p>\n",
        "style.css": b"".join(b".c%03d { margin: %dpx; }\n" % (i, i) for i in range(1, 200))[:4096],
        "css/site.css": b"body { font-family: sans-serif; }\n",
        "notes.txt": b"plain notes\n",
        "data.json": b'{"a": 1}\n',
        "logo.svg": b'<svg xmlns="http://www.w3.org/2000/svg"></svg>\n',
        "page.htm": b"<html><body>hi</body></html>\n",
        "noext": b"<html><body>sniffed</body></html>\n",
        "binary": bytes(range(256)) * 4,
        "empty": b"",
        "UPPER.CSS": b"a{}\n",
        "archive.tar.gz": b"\x1f\x8b\x08\x00" + b"\x00" * 60,
        "sub dir/a b.txt": b"spaces\n",
        "noindex/one.txt": b"1\n",
        "noindex/two&<>.txt": b"2\n",
    }
    for i in range(1, 41):
        files["list/file-%03d.txt" % i] = b"entry %d\n" % i
    for name, data in files.items():
        with open(os.path.join(web, name), "wb") as f:
            f.write(data)
    for dirpath, dirnames, filenames in os.walk(web):
        for n in dirnames + filenames:
            os.utime(os.path.join(dirpath, n), (MTIME, MTIME))
    os.utime(web, (MTIME, MTIME))


def req(line, *fields, body=b""):
    head = line + "\r\n" + "".join(f + "\r\n" for f in fields) + "\r\n"
    return head.encode("latin-1") + body


H = "Host: 127.0.0.1:8080"
IMS = "If-Modified-Since: Tue, 15 Nov 1994 08:12:31 GMT"
OLD = "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"
CASES = []
for path in ["/app/", "/app/index.html", "/app/style.css", "/app/css/site.css", "/app/notes.txt",
             "/app/data.json", "/app/logo.svg", "/app/page.htm", "/app/noext", "/app/binary", "/app/empty",
             "/app/UPPER.CSS", "/app/archive.tar.gz", "/app/sub%20dir/a%20b.txt", "/app/noindex/",
             "/app/noindex", "/app/list/", "/app/missing", "/app/css", "/app/style.css/", "/app/css/../style.css",
             "/app/./style.css", "/app//style.css", "/app/%2e%2e/x", "/app/style.css?x=1&y=2", "/app/css?q=1",
             "/app/a%2fb", "/app/%7euser", "/app", "/app/sub%20dir/", "/api/healthz", "/admin/metrics",
             "/api/healthz?x", "/nothing", "/", "/APP/", "/app/style%2Ecss"]:
    CASES.append(req("GET %s HTTP/1.1" % path, H))
CASES += [
    req("HEAD /app/style.css HTTP/1.1", H),
    req("HEAD /app/ HTTP/1.1", H),
    req("HEAD /api/healthz HTTP/1.1", H),
    req("GET /app/style.css HTTP/1.0"),
    req("GET /app/style.css HTTP/1.0", "Connection: keep-alive"),
    req("GET /app/style.css HTTP/1.1", H, "Connection: close"),
    req("GET /app/style.css HTTP/1.1", H, IMS),
    req("GET /app/style.css HTTP/1.1", H, OLD),
    req("GET /app/style.css HTTP/1.1", H, "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"),
    req("GET /app/style.css HTTP/1.1", H, "If-None-Match: *"),
    req("GET /app/style.css HTTP/1.1", H, "Range: bytes=0-99"),
    req("GET /app/style.css HTTP/1.1", H, "Range: bytes=-10"),
    req("GET /app/style.css HTTP/1.1", H, "Range: bytes=5000-"),
    req("GET /app/style.css HTTP/1.1", H, "Range: bytes=0-1,10-20"),
    req("GET /app/style.css HTTP/1.1", H, "Range: chars=0-1"),
    req("GET /app/style.css HTTP/1.1", H, "Range: bytes=0-1", "If-Range: Tue, 15 Nov 1994 08:12:31 GMT"),
    req("GET /app/noext HTTP/1.1", H, "Range: bytes=0-3"),
    req("GET /app/list/ HTTP/1.1", H, IMS),
    req("GET /app/ HTTP/1.1", H, IMS),
    req("GET /app/style.css HTTP/1.1", H, "Accept-Encoding: gzip", "User-Agent: x", "Accept: */*",
        "Cookie: a=b", "X-Forwarded-For: 192.0.2.1"),
    req("POST /admin/reset HTTP/1.1", H, "Content-Length: 0"),
    req("GET /admin/metrics HTTP/1.1", H),
    req("POST /admin/reset HTTP/1.1", H, "Content-Length: 5", body=b"hello"),
    req("POST /app/style.css HTTP/1.1", H, "Content-Length: 3", body=b"abc"),
    req("DELETE /api/healthz HTTP/1.1", H),
    req("PUT /admin/metrics HTTP/1.1", H, "Content-Length: 0"),
    req("OPTIONS * HTTP/1.1", H),
    req("OPTIONS /app/ HTTP/1.1", H),
    req("GET http://127.0.0.1:8080/app/style.css HTTP/1.1", H),
    req("GET /app/style.css HTTP/1.1"),
    req("GET /app/style.css HTTP/1.1", H, H),
    req("GET /app/style.css HTTP/1.1", H, "Expect: 100-continue"),
    req("POST /admin/reset HTTP/1.1", H, "Expect: 100-continue", "Content-Length: 2", body=b"ab"),
    req("POST /admin/reset HTTP/1.1", H, "Expect: something"),
    req("POST /admin/reset HTTP/1.1", H, "Transfer-Encoding: chunked", body=b"3\r\nabc\r\n0\r\n\r\n"),
    req("GET /app/style.css HTTP/1.1", H, "Transfer-Encoding: gzip"),
    req("GET /app/style.css HTTP/2.0", H),
    req("GET /app/style.css HTTP/1.7", H),
    req("get /app/style.css HTTP/1.1", H),
    req("GET /app/style.css", H),
    req("GET  /app/style.css HTTP/1.1", H),
    req("GET /app/style.css HTTP/1.1", "Bad Field: x", H),
    req("GET /app/style.css HTTP/1.1", H, "Content-Length: x"),
    req("GET /app/\x01 HTTP/1.1", H),
    req("GET /app/caf\xe9 HTTP/1.1", H),
    b"GET /app/style.css HTTP/1.1\nHost: x\n\n",
    req("GET /app/style.css HTTP/1.1", H) + req("GET /api/healthz HTTP/1.1", H) + req("GET /app/ HTTP/1.1", H),
    req("GET /app/style.css HTTP/1.1", H, "Connection: Upgrade, close"),
    req("GET /app/style.css HTTP/1.1", H, "content-type: text/x"),
]


def read_all(sock):
    out = bytearray()
    while True:
        try:
            b = sock.recv(65536)
        except socket.timeout:
            out += b"[timeout]"
            break
        except ConnectionResetError:
            out += b"[reset]"
            break
        if not b:
            break
        out += b
    return bytes(out)


def normalize(data):
    data = re.sub(rb"\r\nDate: [^\r]*", b"\r\nDate: D", data)
    for b in set(re.findall(rb"boundary=([0-9a-f]+)", data)):
        data = data.replace(b, b"B")
    return data


def main():
    binary = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp()
    try:
        make_tree(root)
        log = open(os.path.join(root, "log"), "wb")
        proc = subprocess.Popen([binary], cwd=root, stderr=log)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", 8080)).close()
                break
            except OSError:
                time.sleep(0.05)
        sentinel = req("GET /api/healthz HTTP/1.1", H, "Connection: close")
        for i, data in enumerate(CASES):
            s = socket.create_connection(("127.0.0.1", 8080))
            s.settimeout(2)
            s.sendall(data)
            time.sleep(0.02)
            try:
                s.sendall(sentinel)
            except OSError:
                pass
            reply = read_all(s)
            s.close()
            sys.stdout.buffer.write(b"=== case %d: %r\n" % (i, data[:200]))
            sys.stdout.buffer.write(normalize(reply) + b"\n")
        time.sleep(0.2)
        proc.kill()
        proc.wait()
        log.close()
        sys.stdout.buffer.write(b"=== log\n")
        with open(os.path.join(root, "log"), "rb") as f:
            for line in f:
                line = re.sub(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", b"T ", line)
                line = re.sub(rb"127\.0\.0\.1:\d+", b"127.0.0.1:P", line)
                sys.stdout.buffer.write(line)
    finally:
        shutil.rmtree(root)


main()
