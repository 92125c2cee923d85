// Pushes requests through the server's own per-request path in memory, with
// no socket: the request parser, then the request cycle that the connection
// runs for each request (the route table of the service, the response writer
// and the framing). Run under callgrind (bench/request_path.sh), it gives the
// user-space instructions one request costs.
//
//   request_path_bench CASE COUNT [--show]
//
// CASE is "healthz" (GET /api/healthz), "app" (a browser's GET /app/ of a
// small site), "file" (a load generator's GET of the site's style sheet) or
// "listing" (its GET of a directory of 200 files). --show prints the framed reply of one
// request instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "admin/api_config.h"
#include "http/framing.h"
#include "http/request_parser.h"
#include "http/response.h"
#include "route/request_cycle.h"
#include "route/router.h"
#include "routes.h"
#include "support/framed.h"

using namespace tovrin;

namespace {

constexpr std::string_view kHealthzRequest = "GET /api/healthz HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

// A load generator's request for a listing of 200 entries.
constexpr std::string_view kListingRequest = "GET /app/list/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

// A load generator's request for a small file.
constexpr std::string_view kFileRequest = "GET /app/site.css HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

constexpr std::string_view kAppRequest =
    "GET /app/ HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "\r\n";

constexpr std::string_view kDate = "Tue, 15 Nov 1994 08:12:31 GMT";

// A small site: an index page and a style sheet.
std::string makeSite() {
  char tmpl[] = "/tmp/tovrin-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  std::filesystem::path root(tmpl);
  std::ofstream(root / "index.html") << "<!doctype html>\n<html><head><title>Tovrin</title>"
                                        "<link rel=\"stylesheet\" href=\"site.css\"></head>\n"
                                        "<body><h1>Welcome</h1><p>A small static site.</p></body></html>\n";
  std::ofstream(root / "site.css") << "body { font-family: sans-serif; }\n";
  std::filesystem::create_directory(root / "list");
  for (int i = 1; i <= 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%03d.txt", i);
    std::ofstream(root / "list" / name) << "entry " << i << "\n";
  }
  // A fixed modification time keeps the replies the same from run to run.
  const timespec times[2] = {{784887151, 0}, {784887151, 0}};
  for (const char* name : {"index.html", "site.css", "list", ""}) {
    std::string path = (root / name).string();
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  return root.string() + "/";
}

// One request, as the connection serves it; returns the framed reply.
FramedResponse serveOnce(const Service& service, std::string_view bytes, const std::string& date) {
  RequestParser parser;
  parser.reset(false);
  Request req;
  if (parser.parse(bytes, req) != RequestParser::Status::Complete) {
    std::fprintf(stderr, "request did not parse\n");
    std::exit(1);
  }
  req.remoteAddr = "127.0.0.1:40000";
  RequestCycle cycle(req, service);
  return cycle.runAtOnce(date);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s healthz|app|file|listing COUNT [--show]\n", argv[0]);
    return 2;
  }
  const std::string_view which = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const bool show = argc > 3 && std::string_view(argv[3]) == "--show";
  std::string_view bytes;
  if (which == "healthz") bytes = kHealthzRequest;
  else if (which == "app")
    bytes = kAppRequest;
  else if (which == "file")
    bytes = kFileRequest;
  else if (which == "listing")
    bytes = kListingRequest;
  else {
    std::fprintf(stderr, "unknown case %s\n", argv[1]);
    return 2;
  }

  const std::string site = makeSite();
  static apiConfig cfg;
  static Router mux;
  registerRoutes(mux, cfg, site);
  // The server serves the route table, as main's does.
  const Service service(mux);
  const std::string date(kDate);

  size_t checksum = 0;
  if (show) {
    FramedResponse framed = serveOnce(service, bytes, date);
    std::string flat = testing::flattenSegments(framed.segments);
    std::fwrite(flat.data(), 1, flat.size(), stdout);
    std::printf("\n[segments %zu, close %d]\n", framed.segments.size(), framed.close ? 1 : 0);
  } else {
    for (long i = 0; i < count; ++i) {
      FramedResponse framed = serveOnce(service, bytes, date);
      for (const BodySegment& s : framed.segments) checksum += static_cast<size_t>(s.size());
    }
    std::printf("%s: %ld requests, %zu reply bytes\n", argv[1], count, checksum);
  }
  std::filesystem::remove_all(site);
  return 0;
}
