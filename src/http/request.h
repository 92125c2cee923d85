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
  std::string target;  // the request target exactly as received
  Url url;             // the target as parsed; its query is rawQuery()
  int protoMajor = 1;
  int protoMinor = 1;  // a minor number above 1 is stored as 1
  Header header;       // canonical names, in the order received
  std::string host;    // the absolute-form host, else the "Host" field, else ""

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

  bool atLeast11() const { return protoMajor > 1 || (protoMajor == 1 && protoMinor >= 1); }
  // A HEAD request: its reply is framed as the GET's, without the body.
  bool isHead() const { return method == "HEAD"; }
  bool hasBody() const {
    return bodyFraming == BodyFraming::Chunked || (bodyFraming == BodyFraming::Length && contentLength > 0);
  }
};

// A request as handlers see it: its head and the peer it came from, which the
// connection knows and the bytes do not.
struct Request : RequestHead {
  std::string remoteAddr;  // peer address text: "192.0.2.7:51234", "[2001:db8::1]:40000"
};

}  // namespace tovrin
