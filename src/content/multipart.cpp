#include "content/multipart.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tovrin {

namespace {

// The delimiter and headers that open one part.
std::string partHead(bool firstPart, const ByteRange& range, int64_t size, std::string_view contentType,
                     std::string_view boundary) {
  std::string s;
  if (!firstPart) s += "\r\n";
  s += "--";
  s += boundary;
  s += "\r\nContent-Range: ";
  s += contentRangeText(range, size);
  s += "\r\nContent-Type: ";
  s += contentType;
  s += "\r\n\r\n";
  return s;
}

void append(MultipartBody& body, BodySegment seg) {
  body.length += seg.size();
  body.segments.push_back(std::move(seg));
}

}  // namespace

MultipartBody multipartByteranges(const std::vector<ByteRange>& ranges, int64_t size, std::string_view contentType,
                                  std::string_view boundary, std::shared_ptr<const UniqueFd> file) {
  MultipartBody body;
  body.segments.reserve(ranges.size() * 2 + 1);
  bool firstPart = true;
  for (const ByteRange& r : ranges) {
    BodySegment head;
    head.bytes = partHead(firstPart, r, size, contentType, boundary);
    append(body, std::move(head));
    BodySegment bytes;
    bytes.file = file;
    bytes.offset = r.start;
    bytes.length = r.length;
    append(body, std::move(bytes));
    firstPart = false;
  }
  BodySegment tail;
  tail.bytes = "\r\n--";
  tail.bytes += boundary;
  tail.bytes += "--\r\n";
  append(body, std::move(tail));
  return body;
}

std::string multipartContentType(std::string_view boundary) {
  return "multipart/byteranges; boundary=" + std::string(boundary);
}

std::string randomBoundary() {
  // The kernel's random bytes are fetched 30 replies' worth at a time and each
  // byte is handed out once: every boundary is still fresh output of the
  // kernel's generator, at a fraction of the system calls.
  thread_local unsigned char pool[900];
  thread_local size_t used = sizeof pool;
  unsigned char raw[30];
  if (used + sizeof raw > sizeof pool) {
    size_t got = 0;
    while (got < sizeof pool) {
      ssize_t n = ::getrandom(pool + got, sizeof pool - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      got += static_cast<size_t>(n);
    }
    used = 0;
  }
  std::memcpy(raw, pool + used, sizeof raw);
  std::memset(pool + used, 0, sizeof raw);  // no copy of a used boundary stays behind
  used += sizeof raw;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(sizeof raw * 2, '0');
  for (size_t i = 0; i < sizeof raw; ++i) {
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 0xF];
  }
  return out;
}

}  // namespace tovrin
