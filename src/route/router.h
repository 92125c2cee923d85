#pragma once
// The router (the service's `mux`): a small table of patterns "[METHOD ]path",
// and the rules by which a request either finds the chain of one route or is
// answered by the router itself (400, 307, 404, 405).
//
// The decision is a pure function of the request (route()), so every routing
// rule can be checked without a response writer; select() only applies it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "route/chain.h"
#include "route/handler.h"

namespace tovrin {

class ResponseWriter;

enum class RouteOutcome {
  Dispatch,          // hand the request to the chain of `route`
  AsteriskForm,      // 400 for the target "*"
  Redirect,          // 307 to `location`
  MethodNotAllowed,  // 405 with `allow`
  NotFound,          // 404
};

struct RouteDecision {
  RouteOutcome outcome = RouteOutcome::NotFound;
  size_t route = 0;              // Dispatch: index in registration order
  int status = 0;                // the router's own status; 0 for Dispatch
  bool closeConnection = false;  // AsteriskForm: "Connection: close" (HTTP/1.1 and later)
  std::string location;          // Redirect: the "Location" value
  bool htmlType = false;         // Redirect: "Content-Type: text/html; charset=utf-8"
  std::string body;              // Redirect: the body bytes (the anchor, GET only)
  std::string allow;             // MethodNotAllowed: the "Allow" value
  std::string errorText;         // NotFound, MethodNotAllowed: the error reply's text
};

class Router {
 public:
  Router() = default;
  // Its packed table points into its routes: a copy would point into the
  // original's. A move keeps the routes where they are.
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  Router(Router&&) = default;
  Router& operator=(Router&&) = default;

  // Registers `chain` for `pattern`: an optional method name and one blank,
  // then a path beginning with "/"; a path ending in "/" names a subtree.
  // Throws std::invalid_argument for a malformed pattern, one that conflicts
  // with an earlier registration, or an empty handler: the table is built
  // once at start-up, and a bad table must stop the process before it serves.
  void handle(std::string_view pattern, LoggedChain chain) { add(pattern, std::move(chain).chain()); }
  // A route whose requests write no line.
  void handle(std::string_view pattern, Handler h) { add(pattern, Chain{{}, false, std::move(h)}); }

  RouteDecision route(const Request& r) const;

  // Routes `r`: answers it itself and returns null, or returns the chain of
  // its route, to be run with both arguments unchanged.
  const Chain* select(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string text;
    std::string method;  // empty: every method
    // The method as methodWord() packs it: compared with the request's in
    // one step, the name only where it is too long to pack (0).
    uint64_t methodWord = 0;
    bool getMethod = false;             // "GET": takes HEAD requests too
    std::vector<std::string> segments;  // decoded; for a subtree, the segments of its root
    // The path as a request without escapes spells it ("/app/", "/api/healthz"),
    // so such a request is matched by comparing text; empty when a decoded
    // segment holds a "/", which only an escaped request can match.
    std::string plainPath;
    bool subtree = false;
    Chain chain;
  };

  struct Match {
    const Route* route = nullptr;
    bool exact = false;
    // A plain lookup: a subtree route that admits the method has its root at
    // the path and "/" (the redirect to that root).
    bool subtreeRootBelow = false;
  };

  // What a lookup of a path without escapes reads of a route that such a
  // path can match (one with a plain path), in registration order, packed
  // together; rebuilt by add().
  struct PlainRoute {
    const char* path;  // Route::plainPath
    size_t size;
    size_t depth;  // a subtree's segments
    bool subtree;
    bool anyMethod;
    bool getMethod;
    uint64_t methodWord;
    const Route* route;
  };

  void add(std::string_view pattern, Chain chain);
  // `plain`: the path holds no "%", so it can be compared as it stands.
  static bool admitsPath(const Route& rt, std::string_view path, bool plain, bool& exact);
  static bool admitsPlainPath(const Route& rt, std::string_view path, bool& exact);
  // How a route admits the method of `r`, whose methodWord() is `word`:
  // 0 it names the method, 1 a GET route takes a HEAD, 2 a route for every
  // method, -1 not admitted.
  static int methodRank(const Route& rt, uint64_t word, const RequestHead& r);
  // `plain`: the path is known to hold no "%".
  Match lookup(std::string_view path, bool plain, const RequestHead& r) const;
  // lookup() of a rooted path without escapes, over plain_.
  Match lookupPlain(std::string_view path, const RequestHead& r) const;
  // Whether lookup(path + "/", r) would give an exact match. Only a
  // subtree's root can: a route for one path has no empty segment, so it
  // never admits a path that ends in "/"; and a subtree whose root is that
  // path is the deepest that admits it, so it is the one lookup picks.
  bool hasSubtreeRootAt(std::string_view path, bool plain, const RequestHead& r) const;
  void collectAllowed(std::string_view path, std::vector<std::string>& out) const;
  // The route that serves `r`; nullptr when the router answers itself, its
  // decision then placed in `own` (what route() tells) unless that is null.
  const Route* decide(const Request& r, std::optional<RouteDecision>* own) const;
  // The router's own answer to `r`, which decide() has given no route:
  // written to `w`, then null.
  [[gnu::noinline]] const Chain* answerOwn(ResponseWriter& w, Request& r) const;

  std::vector<Route> routes_;
  std::vector<PlainRoute> plain_;
};

}  // namespace tovrin
