#pragma once
// The multipart/byteranges body of a reply with several ranges, laid out as
// body segments: literal delimiters and part headers, and ranges of the open
// file that are sent without being read here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "content/ranges.h"
#include "http/response.h"

namespace tovrin {

struct MultipartBody {
  std::vector<BodySegment> segments;
  int64_t length = 0;  // the exact number of bytes of all segments together
};

// The body for `ranges` of `file` (of `size` bytes and type `contentType`),
// delimited by `boundary`. Each part is a delimiter ("--B\r\n" for the first,
// "\r\n--B\r\n" after that), "Content-Range" and "Content-Type" lines, an
// empty line and the range's bytes; the body closes with "\r\n--B--\r\n".
MultipartBody multipartByteranges(const std::vector<ByteRange>& ranges, int64_t size, std::string_view contentType,
                                  std::string_view boundary, std::shared_ptr<const UniqueFd> file);

// The reply's Content-Type for a multipart body with this boundary.
std::string multipartContentType(std::string_view boundary);

// A fresh boundary: 30 bytes from the kernel's secure random source as 60
// lower-case hexadecimal digits. A client must not be able to guess it, or
// file content could forge part boundaries. Throws std::system_error only if
// the kernel refuses randomness altogether, which fails the handler.
std::string randomBoundary();

}  // namespace tovrin
