#include "route/request_log.h"

#include <cstring>
#include <stdexcept>

#include "base/short_copy.h"
#include "http/ascii.h"
#include "http/url.h"
#include "log/log.h"
#include "log/reused_buffer.h"

namespace tovrin {

namespace {

void appendLogUrlText(std::string& text, const Request& r) {
  const std::string& target = r.target;
  if (r.url.pathIsPlain && r.url.scheme.empty()) {
    // Its own escaped form, and no query to add.
    text.append(r.url.path);
    return;
  }
  if (!target.empty() && target.front() == '/') {
    r.url.appendEscapedPath(text);
  } else if (!r.url.scheme.empty()) {
    text.reserve(text.size() + target.size());
    appendAsciiLower(text, r.url.scheme);
    text.append("://");
    text.append(r.url.host);
    r.url.appendEscapedPath(text);
  } else {
    // "*" and the authority form never reach a route; should they, the
    // target as received says best what was asked for.
    text.append(target);
    return;
  }
  size_t q = target.find('?');
  if (q != std::string::npos) text.append(target, q, std::string::npos);
}

}  // namespace

size_t plainRequestLogMessageSize(const Request& r) {
  if (!r.url.pathIsPlain || !r.url.scheme.empty()) return 0;
  return r.remoteAddr.size() + r.method.size() + r.url.path.size() + 2;
}

void writePlainRequestLogMessage(char* out, const Request& r) {
  // Its own escaped form, and no query to add: three known pieces.
  const size_t peer = r.remoteAddr.size(), method = r.method.size();
  copyShort(out, r.remoteAddr.data(), peer);
  out += peer;
  *out++ = ' ';
  copyShort(out, r.method.data(), method);
  out += method;
  *out++ = ' ';
  copyShort(out, r.url.path.data(), r.url.path.size());
}

void appendRequestLogMessage(std::string& message, const Request& r) {
  if (const size_t size = plainRequestLogMessageSize(r); size != 0) {
    // The usual line, placed with one size change.
    const size_t at = message.size();
    message.resize(at + size);
    writePlainRequestLogMessage(message.data() + at, r);
    return;
  }
  message.append(r.remoteAddr);
  message.push_back(' ');
  message.append(r.method);
  message.push_back(' ');
  appendLogUrlText(message, r);
}

void withRequestLogMessage(const Request& r, void (*write)(std::string_view message, void* context), void* context) {
  thread_local std::string message;
  message.clear();
  appendRequestLogMessage(message, r);
  write(message, context);
  releaseIfGrown(message);
}

LoggedChain middlewareLog(Handler next) {
  if (!next) throw std::invalid_argument("middlewareLog: no handler to pass requests to");
  return LoggedChain(std::move(next));
}

}  // namespace tovrin
