#include "content/multipart.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "http/response.h"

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

std::string partTail(std::string_view boundary) {
  std::string s = "\r\n--";
  s += boundary;
  s += "--\r\n";
  return s;
}

}  // namespace

MultipartByteranges::MultipartByteranges(const std::vector<ByteRange>& ranges, int64_t size,
                                         std::string_view contentType, std::string_view boundary)
    : ranges_(ranges), size_(size), contentType_(contentType), boundary_(boundary) {
  // Counted from the very texts that write() writes, so the two cannot differ.
  bool firstPart = true;
  for (const ByteRange& r : ranges_) {
    length_ += static_cast<int64_t>(partHead(firstPart, r, size_, contentType_, boundary_).size()) + r.length;
    firstPart = false;
  }
  length_ += static_cast<int64_t>(partTail(boundary_).size());
}

void MultipartByteranges::write(ResponseWriter& w, const std::shared_ptr<const UniqueFd>& file) const {
  bool firstPart = true;
  for (const ByteRange& r : ranges_) {
    w.write(partHead(firstPart, r, size_, contentType_, boundary_));
    w.writeFile(file, r.start, r.length);
    firstPart = false;
  }
  w.write(partTail(boundary_));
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
