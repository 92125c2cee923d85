#pragma once
// Requests for the tests of what runs after the parser (router, chains,
// static site, framing), made by the request parser itself from the bytes a
// client sends. A request put together field by field can hold what the
// parser never produces (a path decoded another way, a raw path kept where
// the standard escaping gives it back, field names not in canonical form,
// a body framing that disagrees with the fields), and a test could then pass
// on a request that no client can send.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/header.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/url.h"

namespace tovrin::testing {

// Header fields in the order they are sent.
using FieldList = std::vector<std::pair<std::string, std::string>>;

// What the parser makes of a header block fed whole.
struct ParsedHead {
  RequestParser::Status status;
  ParseError error;
  size_t consumed;
  Request request;
};

inline ParsedHead parseHead(std::string_view bytes) {
  RequestParser parser;
  parser.reset();
  ParsedHead out{RequestParser::Status::NeedMore, ParseError::None, 0, Request{}};
  out.status = parser.parse(bytes, out.request);
  out.error = parser.error();
  if (out.status == RequestParser::Status::Complete) out.consumed = parser.consumed();
  return out;
}

// The head of a request as a client writes it: the request line, then a
// "Host" field unless `fields` holds one or the version is HTTP/1.0 (every
// HTTP/1.1 client sends one; many 1.0 clients do not), then `fields`, then
// the empty line.
inline std::string requestBytes(std::string_view method, std::string_view target, const FieldList& fields = {},
                                std::string_view version = "HTTP/1.1") {
  std::string bytes;
  bytes.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  bool hasHost = false;
  for (const auto& [name, value] : fields) hasHost = hasHost || equalsIgnoreCase(name, "Host");
  if (!hasHost && version != "HTTP/1.0") bytes.append("Host: example.com\r\n");
  for (const auto& [name, value] : fields) bytes.append(name).append(": ").append(value).append("\r\n");
  bytes.append("\r\n");
  return bytes;
}

// The bytes for a failure message: escaped, and cut where they are long (a
// target may be a megabyte).
inline std::string printable(std::string_view bytes) {
  constexpr size_t kShown = 200;
  std::string shown(bytes.substr(0, kShown));
  return ::testing::PrintToString(shown) + (bytes.size() > kShown ? " (cut)" : "");
}

// The request that the parser makes of `bytes`, which must be exactly one
// whole header block that it accepts; anything else fails the test and
// throws, so that no test goes on with a request the parser did not make.
inline Request parsedRequest(std::string_view bytes) {
  ParsedHead head = parseHead(bytes);
  if (head.status != RequestParser::Status::Complete) {
    ADD_FAILURE() << "the parser does not take " << printable(bytes)
                  << (head.status == RequestParser::Status::NeedMore
                          ? " (it waits for more)"
                          : " (error " + std::to_string(static_cast<int>(head.error)) + ")");
    throw std::invalid_argument("not a request the parser takes");
  }
  if (head.consumed != bytes.size()) {
    ADD_FAILURE() << "the header block ends after " << head.consumed << " of " << bytes.size() << " bytes in "
                  << printable(bytes);
    throw std::invalid_argument("bytes beyond the header block");
  }
  return std::move(head.request);
}

inline Request parsedRequest(std::string_view method, std::string_view target, const FieldList& fields = {},
                             std::string_view version = "HTTP/1.1") {
  return parsedRequest(requestBytes(method, target, fields, version));
}

// A request that the parser refuses, built by hand. The code behind the
// parser is still written to decide such a request safely (an empty target,
// control bytes, malformed escapes), because it is also a library of its own
// and must not rely on one caller's checks; these requests test that defence
// and nothing else. Built as HTTP/1.1 the way the parser would fill it if it
// let them through: the query split off at the first "?", the path decoded
// where its escapes allow (kept as sent where they do not), the raw path kept
// when it differs from the standard escaping, the fields as given. Fails the
// test when the parser takes the request after all: such a request is built
// with parsedRequest.
inline Request unparsedRequest(std::string_view method, std::string_view target, const FieldList& fields = {}) {
  if (parseHead(requestBytes(method, target, fields)).status != RequestParser::Status::Error) {
    ADD_FAILURE() << "the parser does not refuse " << method << " " << printable(target)
                  << ": build it with parsedRequest";
  }
  Request r;
  r.method = std::string(method);
  r.isHead = method == "HEAD";  // as the parser decides it
  r.target = std::string(target);
  std::string_view sentPath = target;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    sentPath = target.substr(0, q);
    r.url.forceQuery = q + 1 == target.size();
  }
  std::optional<std::string> decoded = percentDecode(sentPath);
  r.url.path = decoded ? std::move(*decoded) : std::string(sentPath);
  if (escapePath(r.url.path) != sentPath) r.url.rawPath = std::string(sentPath);
  for (const auto& [name, value] : fields) r.header.add(name, value);
  return r;
}

}  // namespace tovrin::testing
