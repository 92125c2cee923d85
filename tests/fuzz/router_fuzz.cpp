// The router's decision for any request the parser lets through, over the
// service's own route table. Every decision must be one the server can send:
// a redirect target is an origin-form path whose "Location" holds no byte a
// header line cannot carry, and asking for that target again is not
// redirected again (each redirect lands where the router answers for real).
//
// Input: the method, one blank, then the request target (the rest).
#include <cstdint>
#include <iterator>
#include <string>

#include "fuzz_check.h"
#include "http/request_parser.h"
#include "route/router.h"

namespace tovrin::fuzz {
namespace {

constexpr const char* kServicePatterns[] = {"/app/", "GET /api/healthz", "GET /admin/metrics", "POST /admin/reset"};

const Router& serviceTable() {
  static const Router table = [] {
    Router r;
    Handler none = [](ResponseWriter&, Request&) {};
    for (const char* pattern : kServicePatterns) r.handle(pattern, none);
    return r;
  }();
  return table;
}

// The request as the server would hand it to the router, when it parses.
bool parseRequest(std::string_view method, std::string_view target, Request& out) {
  std::string wire;
  wire.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: example.com\r\n\r\n");
  RequestParser parser;
  parser.reset();
  return parser.parse(wire, out) == RequestParser::Status::Complete;
}

void checkDecision(const Request& r, const RouteDecision& d) {
  switch (d.outcome) {
    case RouteOutcome::Dispatch: FUZZ_CHECK(d.status == 0 && d.route < std::size(kServicePatterns)); break;
    case RouteOutcome::AsteriskForm: FUZZ_CHECK(d.status == 400 && r.target == "*"); break;
    case RouteOutcome::Redirect:
      FUZZ_CHECK(d.status == 307);
      FUZZ_CHECK(!d.location.empty() && d.location.front() == '/');
      for (char ch : d.location) {
        unsigned char c = static_cast<unsigned char>(ch);
        FUZZ_CHECK(c > 0x20 && c < 0x7F);
      }
      FUZZ_CHECK(d.body.empty() == (r.method != "GET"));
      break;
    case RouteOutcome::MethodNotAllowed: FUZZ_CHECK(d.status == 405 && !d.allow.empty()); break;
    case RouteOutcome::NotFound: FUZZ_CHECK(d.status == 404); break;
  }
}

}  // namespace
}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrin;
  using namespace tovrin::fuzz;
  std::string_view input = asText(data, size);
  size_t blank = input.find(' ');
  if (blank == std::string_view::npos) return 0;
  std::string_view method = input.substr(0, blank);
  std::string_view target = input.substr(blank + 1);

  Request r;
  if (!parseRequest(method, target, r)) return 0;
  const Router& table = serviceTable();
  RouteDecision d = table.route(r);
  checkDecision(r, d);
  if (d.outcome != RouteOutcome::Redirect) return 0;

  Request again;
  FUZZ_CHECK(parseRequest(r.method, d.location, again));
  RouteDecision next = table.route(again);
  checkDecision(again, next);
  if (next.outcome == RouteOutcome::Redirect) {
    std::fprintf(stderr, "%s %s redirects to %s, which redirects to %s\n", r.method.c_str(), r.target.c_str(),
                 d.location.c_str(), next.location.c_str());
  }
  FUZZ_CHECK(next.outcome != RouteOutcome::Redirect);
  return 0;
}
