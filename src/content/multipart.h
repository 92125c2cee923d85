#pragma once
// The multipart/byteranges body of a reply with several ranges, written
// straight into the reply: literal delimiters and part headers, and ranges of
// the open file that are sent without being read here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "content/ranges.h"
#include "http/response.h"

namespace tovrin {

// The body for `ranges` of a file of `size` bytes and type `contentType`,
// delimited by `boundary`. Each part is a delimiter ("--B\r\n" for the first,
// "\r\n--B\r\n" after that), "Content-Range" and "Content-Type" lines, an
// empty line and the range's bytes; the body closes with "\r\n--B--\r\n".
// It views its arguments, which outlive it.
class MultipartByteranges {
 public:
  MultipartByteranges(const std::vector<ByteRange>& ranges, int64_t size, std::string_view contentType,
                      std::string_view boundary);
  // The exact number of bytes write() writes: the reply's Content-Length,
  // set before its status.
  int64_t length() const { return length_; }
  // Writes the parts, with the ranges taken from `file`, into `w`.
  void write(ResponseWriter& w, const std::shared_ptr<const UniqueFd>& file) const;

 private:
  const std::vector<ByteRange>& ranges_;
  int64_t size_;
  std::string_view contentType_;
  std::string_view boundary_;
  int64_t length_ = 0;
};

// The reply's Content-Type for a multipart body with this boundary.
std::string multipartContentType(std::string_view boundary);

// A fresh boundary: 30 bytes from the kernel's secure random source as 60
// lower-case hexadecimal digits. A client must not be able to guess it, or
// file content could forge part boundaries. Throws std::system_error only if
// the kernel refuses randomness altogether, which fails the handler.
std::string randomBoundary();

}  // namespace tovrin
