/*
 * Checks the multipart/byteranges body that answers a request for several ranges, and the boundary
 * between its parts. The body is written through a ResponseWriter into a recorded reply, whose
 * segments are collected and then turned into plain bytes, with file segments read from a file of
 * known content. Those bytes are compared with a layout written out by hand, and their count with
 * the length the body states beforehand.
 */
#include "content/multipart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http/reply.h"
#include "http/response.h"
#include "support/parsed_request.h"

namespace tovrin {
namespace {

// A file whose byte i is i mod 251, so that a part taken from the wrong
// offset cannot look right.
class PatternFile {
 public:
  // Unlinking at once leaves the file reachable only through its descriptor, so nothing stays on
  // disk once that is closed. The checks are EXPECT because a fatal ASSERT returns from its
  // function, which a constructor does not allow.
  explicit PatternFile(int64_t size) {
    std::string path = ::testing::TempDir() + "tovrin_multipart_XXXXXX";
    int fd = ::mkstemp(path.data());
    EXPECT_GE(fd, 0);
    ::unlink(path.c_str());
    std::string bytes = expected(0, size);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    fd_ = std::make_shared<const UniqueFd>(fd);
  }

  // Computes the bytes without reading the file, so tests can compare against it: expected(249, 4)
  // is 249, 250, 0, 1.
  static std::string expected(int64_t start, int64_t length) {
    std::string s;
    for (int64_t i = start; i < start + length; ++i) s.push_back(static_cast<char>(i % 251));
    return s;
  }

  const std::shared_ptr<const UniqueFd>& fd() const { return fd_; }

 private:
  std::shared_ptr<const UniqueFd> fd_;
};

// The body segments that `body` writes into a reply of its length.
std::vector<BodySegment> writtenSegments(const MultipartByteranges& body, const std::shared_ptr<const UniqueFd>& file) {
  const Request r = testing::parsedRequest("GET", "/f");
  ReplyRecord reply(r);
  ResponseWriter w(reply);
  // The length has to be set before writeHeader, which fixes the headers, and body.write comes
  // after it. The body therefore must know its exact length before it writes a byte.
  w.header().set("Content-Length", std::to_string(body.length()));
  w.writeHeader(206);
  body.write(w, file);
  reply.finish();
  std::vector<BodySegment> out;
  // Segments are copied out in sending order because the reply is local and ends with this
  // function.
  for (size_t p = 0; p < reply.pieceCount(); ++p) {
    for (const BodySegment& s : reply.piece(p)) out.push_back(s);
  }
  return out;
}

// The bytes a connection would send: literal segments as they are, file
// segments read with pread at their offsets.
std::string flatten(const std::vector<BodySegment>& segments) {
  std::string out;
  for (const BodySegment& seg : segments) {
    if (!seg.isFile()) {
      out += seg.bytes;
      continue;
    }
    // pread takes its own offset and leaves the descriptor's position alone, so parts can be read
    // in any order. A short or failed read leaves zero bytes in the chunk and is reported by the
    // check below.
    std::string chunk(static_cast<size_t>(seg.length), '\0');
    ssize_t n = ::pread(seg.file->get(), chunk.data(), chunk.size(), seg.offset);
    EXPECT_EQ(n, seg.length) << "short read at offset " << seg.offset;
    out += chunk;
  }
  return out;
}

// Fixed, so that the expected bodies can be written out in full.
const std::string kBoundary = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

TEST(MultipartByteranges, LaysOutTheBodyByteForByte) {
  PatternFile file(300);
  // A range is a start and a length, while Content-Range names the last byte: {249, 4} becomes
  // 249-252. The last range starts before the second, so sorting them would change the body.
  const std::vector<ByteRange> ranges = {{0, 2}, {249, 4}, {4, 2}};
  const MultipartByteranges body(ranges, 300, "text/plain; charset=utf-8", kBoundary);
  const std::vector<BodySegment> segments = writtenSegments(body, file.fd());

  // The first delimiter has no line break before it, the later ones do, and the closing one ends
  // in two more dashes. The explicit lengths keep the zero bytes, at which a plain literal would
  // stop.
  const std::string expected = "--" + kBoundary +
                               "\r\n"
                               "Content-Range: bytes 0-1/300\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "\r\n" +
                               std::string("\x00\x01", 2) + "\r\n--" + kBoundary +
                               "\r\n"
                               "Content-Range: bytes 249-252/300\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "\r\n" +
                               std::string("\xf9\xfa\x00\x01", 4) +  // 249, 250, then 251 and 252 wrap to 0 and 1
                               "\r\n--" + kBoundary +
                               "\r\n"
                               "Content-Range: bytes 4-5/300\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "\r\n" +
                               std::string("\x04\x05", 2) + "\r\n--" + kBoundary + "--\r\n";

  EXPECT_EQ(flatten(segments), expected);
  EXPECT_EQ(body.length(), static_cast<int64_t>(expected.size()));
}

// The ranges overlap and run out of order: the first covers the whole file and the rest lie inside
// it. Each must still give one file segment of its own, neither merged nor dropped.
TEST(MultipartByteranges, SendsFileBytesAsFileSegmentsAndCountsThemExactly) {
  PatternFile file(1000);
  const std::vector<ByteRange> ranges = {{0, 1000}, {500, 1}, {999, 1}, {10, 300}};
  const MultipartByteranges body(ranges, 1000, "application/octet-stream", kBoundary);
  const std::vector<BodySegment> segments = writtenSegments(body, file.fd());

  std::vector<ByteRange> fileParts;
  int64_t total = 0;
  for (const BodySegment& seg : segments) {
    // Counts literal and file segments alike: 1302 file bytes here, plus the delimiters and part
    // headers.
    total += seg.size();
    if (seg.isFile()) {
      EXPECT_EQ(seg.file, file.fd());
      fileParts.push_back({seg.offset, seg.length});
    }
  }
  EXPECT_EQ(fileParts, ranges);
  EXPECT_EQ(body.length(), total);

  const std::string flat = flatten(segments);
  EXPECT_EQ(static_cast<int64_t>(flat.size()), body.length());
  // Each part's bytes follow its own headers.
  for (const ByteRange& r : ranges) {
    // The range text differs between the four parts, so the search finds the headers of the right
    // one, and its data must start directly after them.
    const std::string head =
        "Content-Range: " + contentRangeText(r, 1000) + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    size_t at = flat.find(head);
    ASSERT_NE(at, std::string::npos) << contentRangeText(r, 1000);
    EXPECT_EQ(flat.substr(at + head.size(), static_cast<size_t>(r.length)), PatternFile::expected(r.start, r.length));
  }
}

TEST(MultipartByteranges, ContentTypeNamesTheBoundary) {
  EXPECT_EQ(multipartContentType(kBoundary), "multipart/byteranges; boundary=" + kBoundary);
}

// At four bits a digit, sixty digits carry 240 bits. The size is asserted first, since the
// character check alone would accept an empty string.
TEST(RandomBoundary, IsSixtyLowerCaseHexDigitsAndFreshEachTime) {
  const std::string a = randomBoundary();
  const std::string b = randomBoundary();
  for (const std::string& s : {a, b}) {
    ASSERT_EQ(s.size(), 60u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  EXPECT_NE(a, b);  // 240 random bits: a collision means the source is broken
}

}  // namespace
}  // namespace tovrin
