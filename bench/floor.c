// The floor under the file path: a minimal responder that makes, per request,
// only the system calls Tovrin's file path cannot do without while a file is
// opened for each request and streamed from the kernel (recv, open, fstat,
// the header, sendfile, close), plus one log write per loop turn. It parses
// nothing and answers every read with the same file, so it shows what the
// rules cost in the kernel, apart from anything Tovrin does itself.
// MODE=copy instead reads the file with pread and sends header and body with
// one send: the road that reads a file into memory, for comparison only.
// Usage: floor PORT THREADS FILE [copy]
#define _GNU_SOURCE
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int port, copy;
static const char* file;

static void* loop(void* arg) {
  (void)arg;
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  if (bind(ls, (struct sockaddr*)&a, sizeof a) || listen(ls, 4096)) {
    perror("listen");
    exit(1);
  }
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  struct epoll_event evs[512];
  char buf[8192 + 16384], log[65536];
  for (;;) {
    int n = epoll_wait(ep, evs, 512, -1);
    size_t logged = 0;
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct epoll_event ce = {.events = EPOLLIN | EPOLLET, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      ssize_t got = recv(fd, buf, 8192, 0);
      if (got <= 0) {
        close(fd);
        continue;
      }
      int f = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      struct stat st;
      fstat(f, &st);
      int h = snprintf(buf, 8192,
                       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %lld\r\n"
                       "Content-Type: text/css; charset=utf-8\r\n"
                       "Last-Modified: Sat, 19 Dec 2026 08:00:00 GMT\r\nDate: Sat, 19 Dec 2026 08:00:00 GMT\r\n\r\n",
                       (long long)st.st_size);
      if (copy && st.st_size <= 16384) {
        ssize_t r = pread(f, buf + h, (size_t)st.st_size, 0);
        send(fd, buf, (size_t)h + (size_t)(r > 0 ? r : 0), MSG_NOSIGNAL);
      } else {
        send(fd, buf, (size_t)h, MSG_NOSIGNAL | MSG_MORE);
        off_t off = 0;
        sendfile(fd, f, &off, (size_t)st.st_size);
      }
      close(f);
      if (logged + 100 < sizeof log)
        logged += (size_t)snprintf(log + logged, sizeof log - logged, "2026/12/19 08:00:00 GET /app/style.css\n");
    }
    if (logged) write(2, log, logged);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  port = atoi(argv[1]);
  file = argv[3];
  copy = argc > 4 && strcmp(argv[4], "copy") == 0;
  int threads = atoi(argv[2]);
  pthread_t t[64];
  for (int i = 0; i < threads && i < 64; ++i) pthread_create(&t[i], NULL, loop, NULL);
  for (int i = 0; i < threads && i < 64; ++i) pthread_join(t[i], NULL);
  return 0;
}
