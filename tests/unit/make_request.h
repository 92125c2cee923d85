#pragma once
// Builds a Request the way the request parser fills it, for tests of the code
// that runs after parsing: the path decoded, the raw path kept only when the
// client's escaping differs from the standard one, the query split at the
// first "?". Inputs the parser would refuse (malformed escapes) keep the path
// undecoded, so tests can still push them through.
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/url.h"

namespace tovrin::testing {

inline void fillPathAndQuery(Url& url, std::string_view rest) {
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    url.forceQuery = url.rawQuery.empty();
  }
  std::optional<std::string> decoded = percentDecode(rawPath);
  url.path = decoded ? *decoded : std::string(rawPath);
  if (escapePath(url.path) != rawPath) url.rawPath = std::string(rawPath);
}

inline Request makeRequest(std::string_view method, std::string_view target, int major = 1, int minor = 1) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  r.protoMajor = major;
  r.protoMinor = minor;
  if (target == "*") {
    r.url.path = "*";
  } else if (!target.empty() && target.front() == '/') {
    fillPathAndQuery(r.url, target);
  } else if (size_t sep = target.find("://"); sep != std::string_view::npos) {
    r.url.scheme = std::string(target.substr(0, sep));
    std::string_view rest = target.substr(sep + 3);
    size_t authEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authEnd);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    r.url.host = std::string(authority);
    fillPathAndQuery(r.url, authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd));
  } else {
    r.url.host = std::string(target);  // the authority form of CONNECT
  }
  r.host = r.url.host;
  return r;
}

}  // namespace tovrin::testing
