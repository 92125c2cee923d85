/*
 * Names the media type of content from its leading bytes by walking a fixed, ordered table of
 * rules. detectContentType cuts the input to the window, prepares a second view without leading
 * blanks and hands each rule the view it asks for; matches then picks the test for the rule's
 * kind. Order carries meaning: the text rule accepts whatever holds no binary byte, so it has to
 * stay behind the signatures. Nothing is allocated, and the result views a string literal.
 */
#include "http/sniff.h"

#include <cstddef>
#include <cstdint>

#include "http/ascii.h"

namespace tovrin {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

enum class Kind {
  // Case-insensitive letters, from the first non-blank byte, and then a blank
  // or ">": a tag name alone ("<Brand") is not a tag.
  HtmlTag,
  // Exact bytes where the mask byte is FF, any byte where it is 00; from the
  // first byte, or from the first non-blank one when skipBlanks is set.
  Masked,
  Mp4,
  Text,
};

struct Rule {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // empty: every byte of the pattern must match
  bool skipBlanks;
  std::string_view type;
};

// The tag has to be given in upper case, because matching raises only the letters of the data.
constexpr Rule html(std::string_view tag) { return {Kind::HtmlTag, tag, {}, true, kHtml}; }
// A pattern with a zero byte in it has to be passed as an sv literal: a plain literal turned into
// a string_view ends at its first zero.
constexpr Rule exact(std::string_view pattern, std::string_view type) {
  return {Kind::Masked, pattern, {}, false, type};
}
// A pattern byte under a 00 mask byte has to be 00 as well. The comparison masks only the data, so
// any other value there could never match.
constexpr Rule masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {Kind::Masked, pattern, mask, false, type};
}

// Tried in this order; the first that matches decides.
constexpr Rule kRules[] = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    {Kind::Masked, "<?xml", {}, true, "text/xml; charset=utf-8"},
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kTextUtf8),
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\x00"sv, "application/ogg"),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    {Kind::Mp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00"
          "asm"sv,
          "application/wasm"),
    {Kind::Text, {}, {}, true, kTextUtf8},
};

// matchesMasked indexes the mask by positions in the pattern, so a shorter mask would be read past
// its end; the assertion turns a wrong length into a build error. An empty mask is exempt, as it
// stands for FF throughout.
constexpr bool masksFitPatterns() {
  for (const Rule& rule : kRules)
    if (!rule.mask.empty() && rule.mask.size() != rule.pattern.size()) return false;
  return true;
}
static_assert(masksFitPatterns());

bool isBlank(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view skipBlanks(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isBlank(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  // The extra byte is the one that ends the tag, so data that stops right after the name does not
  // match. It also keeps short tags apart from longer ones: "<br>" fails "<B" because an "r"
  // follows, and matches "<BR" further down.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i)
    if (asciiUpper(data[i]) != tag[i]) return false;
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

// An ISO base media file whose first box is "ftyp" and names the "mp4" brand
// as its major brand or one of its compatible brands. Offset 12 holds the
// minor version, not a brand, so it is passed over.
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The data is already cut to the window, so a longer first box does not match. A size of 8 or
  // less can pass here but leaves the loop below without a turn. Size bytes 00 00 00 18 mean 24,
  // and brands are then read at 8, 16 and 20.
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // boxSize is a multiple of 4 within the data, so each brand read here is.
  for (uint32_t offset = 8; offset < boxSize; offset += 4) {
    if (offset == 12) continue;
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are the bytes below 0x20 that pass
// as text. Bytes from 0x7F up pass too, so UTF-8 text beyond ASCII is not taken for binary.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool looksLikeText(std::string_view data) {
  for (char c : data)
    if (isBinaryByte(static_cast<unsigned char>(c))) return false;
  return true;
}

bool matches(const Rule& rule, std::string_view data) {
  switch (rule.kind) {
    case Kind::HtmlTag: return matchesHtmlTag(data, rule.pattern);
    case Kind::Masked: return matchesMasked(data, rule.pattern, rule.mask);
    case Kind::Mp4: return matchesMp4(data);
    case Kind::Text: return looksLikeText(data);
  }
  return false;
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  // The cut comes before blanks are skipped, so blanks use up the window: 512 of them in front of
  // "<html>" leave an empty view, which only the text rule matches. Empty input gets the UTF-8
  // text type in the same way.
  if (data.size() > kSniffWindow) data = data.substr(0, kSniffWindow);
  std::string_view fromFirstNonBlank = skipBlanks(data);
  for (const Rule& rule : kRules)
    if (matches(rule, rule.skipBlanks ? fromFirstNonBlank : data)) return rule.type;
  return kOctetStream;
}

}  // namespace tovrin
