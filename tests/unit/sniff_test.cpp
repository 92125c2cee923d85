#include "http/sniff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovrin {
namespace {

using namespace std::string_literals;

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

struct SniffCase {
  const char* what;
  std::string data;
  const char* type;
};

void expectAll(const std::vector<SniffCase>& cases) {
  for (const SniffCase& c : cases) {
    // An exactly sized copy lets the sanitizer catch any read past the data.
    std::unique_ptr<char[]> bytes(new char[c.data.size()]);
    std::copy(c.data.begin(), c.data.end(), bytes.get());
    EXPECT_EQ(detectContentType(std::string_view(bytes.get(), c.data.size())), c.type) << c.what;
  }
}

// A first box "ftyp" of the given size with four-byte brands from offset 8.
std::string ftyp(uint32_t size, const std::string& brands) {
  std::string box = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                     static_cast<char>(size)};
  return box + "ftyp" + brands;
}

TEST(SniffTest, HtmlTagsFromFirstNonBlankByteFollowedByBlankOrGreaterThan) {
  expectAll({
      {"lower case tag", "<html>", kHtml},
      {"mixed case tag, blank after", "<hTmL lang=en>", kHtml},
      {"leading white space", " \t\r\n\f<html>", kHtml},
      {"doctype", "<!DOCTYPE html>\n<html>", kHtml},
      {"comment", "<!-- generated -->", kHtml},
      {"one-letter tags", "<a href=x>", kHtml},
      {"b", "<B>bold</B>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"script", "<script>x()</script>", kHtml},
      {"tag followed by a letter", "<htmlx>", kText},
      {"one-letter tag followed by a letter", "<ab>", kText},
      {"tag followed by a tab", "<html\t>", kText},
      {"tag at the very end: too short", "<html", kText},
      {"vertical tab is no white space here, and binary", "\v<html>", kBinary},
  });
}

TEST(SniffTest, XmlFromFirstNonBlankByte) {
  expectAll({
      {"declaration", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"after blanks", "\n\n  <?xml", "text/xml; charset=utf-8"},
      {"case matters", "<?XML version", kText},
      {"too short", "<?xm", kText},
  });
}

TEST(SniffTest, SignaturesAtTheFirstByte) {
  expectAll({
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf too short", "%PDF", kText},
      {"pdf after blanks is not skipped to", "  %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"bmp", "BM", "image/bmp"},
      {"bmp too short", "B", kText},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"gif other version", "GIF88a", kText},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"webp too short", "RIFF\x24\x00\x00\x00WEBPV"s, kBinary},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"aiff",
       "FORM\x00\x00\x10\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x04\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg without its 00 byte", "OggS\x01"s, kBinary},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x00\x10\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
      {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
      {"ttf", "\x00\x01\x00\x00\x00\x0C"s, "font/ttf"},
      {"otf", "OTTO\x00\x0C"s, "font/otf"},
      {"collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"gzip too short", "\x1F\x8B"s, kBinary},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"rar unknown version", "Rar!\x1A\x07\x02\x00"s, kBinary},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
      {"icon too short", "\x00\x00\x01"s, kBinary},
      {"embedded OpenType", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"embedded OpenType too short", std::string(34, '\x01') + "L", kBinary},
      {"embedded OpenType marker elsewhere", std::string(33, '\x01') + "LP", kBinary},
  });
}

TEST(SniffTest, ByteOrderMarksNeedTheBytesAfterThem) {
  expectAll({
      {"FE FF alone is too short", "\xFE\xFF"s, kText},
      {"FE FF and one byte", "\xFE\xFF\x00"s, kBinary},
      {"FE FF and two bytes", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"FF FE and two bytes", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"FF FE alone", "\xFF\xFE"s, kText},
      // Without the mark, the 01 byte would make this binary.
      {"utf-8 mark and any byte", "\xEF\xBB\xBF\x01"s, kText},
  });
}

TEST(SniffTest, Mp4FirstBox) {
  const std::string minor = "\x00\x00\x02\x00"s;
  expectAll({
      {"compatible brand at 16", ftyp(24, "isom" + minor + "mp41avc1"), "video/mp4"},
      {"major brand", ftyp(16, "mp42" + minor), "video/mp4"},
      {"brand in the last slot", ftyp(28, "isom" + minor + "avc1iso2mp41"), "video/mp4"},
      {"mp4 only in the minor version", ftyp(16, "isom" + "mp4\x01"s), kBinary},
      {"size not a multiple of 4", ftyp(25, "isom" + minor + "mp41avc1x"), kBinary},
      {"size beyond the data", ftyp(32, "isom" + minor + "mp41avc1"), kBinary},
      {"brand beyond the box", ftyp(16, "isom" + minor + "mp41"), kBinary},
      {"another box first", "\x00\x00\x00\x10moovmp42\x00\x00\x00\x00"s, kBinary},
      {"fewer than 12 bytes", ftyp(8, ""), kBinary},
  });
}

TEST(SniffTest, TextAndBinary) {
  expectAll({
      {"empty", "", kText},
      {"plain text", "hello, world\r\n", kText},
      {"escape sequences are text", "\x1B[1mbold\x1B[0m\x7F"s, kText},
      {"00 byte", "abc\x00"s, kBinary},
      {"vertical tab", "a\vb", kBinary},
      {"1C byte", "a\x1C"s, kBinary},
      {"blanks then binary", "  \x02"s, kBinary},
      {"high bytes are text", "caf\xC3\xA9", kText},
  });
}

TEST(SniffTest, LooksAtNoMoreThan512Bytes) {
  std::string text(512, 'a');
  std::string shorter(511, 'a');
  // A first box that claims 600 bytes does not fit the window, whatever follows.
  std::string bigBox = ftyp(600, "mp42\x00\x00\x00\x00"s) + std::string(600 - 16, '\x00');
  expectAll({
      {"binary byte at 513", text + '\x00', kText},
      {"binary byte at 512", shorter + '\x00', kBinary},
      {"mp4 box larger than the window", bigBox, kBinary},
  });
}

}  // namespace
}  // namespace tovrin
