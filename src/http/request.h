#pragma once
// A parsed HTTP/1.x request, as handlers see it.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/header.h"
#include "http/url.h"

namespace tovrin {

enum class BodyFraming { None, Length, Chunked };

// What the request parser reads from the bytes of a request's head.
struct RequestHead {
  std::string method;  // exactly as received, case kept
  // The method is "HEAD" (case counts): the reply is the one a GET would get,
  // without its body. Decided once, where the method is read; everything that
  // treats HEAD apart asks this, never the method's text.
  bool isHead = false;
  std::string target;  // the request target exactly as received
  Url url;             // the target as parsed; its query is rawQuery()
  int protoMajor = 1;
  int protoMinor = 1;  // a minor number above 1 is stored as 1
  Header header;       // canonical names, in the order received

  BodyFraming bodyFraming = BodyFraming::None;
  int64_t contentLength = 0;  // the declared body length (BodyFraming::Length)
  // Sent both "Transfer-Encoding: chunked" and "Content-Length": read as
  // chunked, but another server on the way may have read it by the length.
  bool lengthBesideChunked = false;

  // Everything after the first "?" of the target, without it; empty when
  // there is none. It is a part of the target, not a copy: a request's bytes
  // are held once for as long as its reply waits, and a query may take most
  // of the 1 MiB a request line can have.
  std::string_view rawQuery() const {
    const size_t q = target.find('?');
    return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  }

  // The absolute-form host, else the "Host" field, else "". Found when asked
  // (no request's serving asks), not copied into every request: it is a part
  // of the target or of the field, as long as those stay as they are.
  std::string_view host() const { return url.host.empty() ? header.value("Host") : std::string_view(url.host); }

  bool atLeast11() const { return protoMajor > 1 || (protoMajor == 1 && protoMinor >= 1); }
  bool hasBody() const {
    return bodyFraming == BodyFraming::Chunked || (bodyFraming == BodyFraming::Length && contentLength > 0);
  }
};

// A request as handlers see it: its head and the peer it came from, which the
// connection knows and the bytes do not.
struct Request : RequestHead {
  // Peer address text: "192.0.2.7:51234", "[2001:db8::1]:40000". It is the
  // connection's own text, not a copy: whoever sets it keeps that text, as
  // it stands, for as long as the request is used (a connection outlives
  // each of its requests, a test its table of cases).
  std::string_view remoteAddr;
};

}  // namespace tovrin
