#include "content/media_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "content/lower_case.h"
#include "http/ascii.h"
#include "http/header.h"

namespace tovrin {

namespace {

struct BuiltIn {
  std::string_view extension;
  std::string_view mediaType;
};

// The types this server knows without any system file. Browsers act on
// several of them (scripts, styles, wasm), so they must not depend on what the
// host happens to have installed.
constexpr BuiltIn kBuiltIn[] = {
    {".gz", "application/gzip"},
    {".json", "application/json"},
    {".doc", "application/msword"},
    {".bin", "application/octet-stream"},
    {".com", "application/octet-stream"},
    {".exe", "application/octet-stream"},
    {".pdf", "application/pdf"},
    {".ai", "application/postscript"},
    {".eps", "application/postscript"},
    {".ps", "application/postscript"},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".apk", "application/vnd.android.package-archive"},
    {".xls", "application/vnd.ms-excel"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".wasm", "application/wasm"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".zip", "application/zip"},
    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".mp3", "audio/mpeg"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ico", "image/vnd.microsoft.icon"},
    {".webp", "image/webp"},
    {".xbm", "image/x-xbitmap"},
    {".eml", "message/rfc822"},
    {".ics", "text/calendar; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".ehtml", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".shtml", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".text", "text/plain; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".xbl", "text/xml; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".xsl", "text/xml; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".ogv", "video/ogg"},
    {".webm", "video/webm"},
};
static_assert(std::size(kBuiltIn) == 65);

// Lines longer than this are not media-type lines of any real file; they are
// skipped so that a damaged file cannot make us hold it whole in memory.
constexpr std::size_t kMaxLineLength = 64 * 1024;

// Field separators of mime.types: its own set, not HTTP's blanks.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void skipOws(std::string_view& s) {
  while (!s.empty() && isOws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
}

// Reads a quoted string at the start of s (the opening quote included) into
// value, without its quotes and escapes; false when it is malformed.
bool takeQuoted(std::string_view& s, std::string& value) {
  s.remove_prefix(1);
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.front());
    s.remove_prefix(1);
    if (c == '"') return true;
    if (c == '\\') {
      if (s.empty()) return false;
      c = static_cast<unsigned char>(s.front());
      s.remove_prefix(1);
      if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
    } else if (c != '\t' && (c < 0x20 || c == 0x7F)) {
      return false;
    }
    value += static_cast<char>(c);
  }
  return false;
}

void appendValue(std::string& out, std::string_view value) {
  if (isToken(value)) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// A media type from a system file in the form the table stores, or none when
// it does not parse: a type "/" subtype of tokens, then any number of
// ";" name "=" value parameters whose value is a token or a quoted string.
// Type, subtype and parameter names are case-insensitive and come out in lower
// case; values keep their case and order. A value is written bare when it is
// a token and quoted otherwise; each parameter is written as "; name=value".
// A name given twice makes the text ambiguous, so it does not parse.
struct ParsedMediaType {
  std::string text;  // the canonical form
  bool hasCharset = false;
};

std::optional<ParsedMediaType> parseMediaType(std::string_view text) {
  ParsedMediaType out;
  skipOws(text);
  std::string_view type = takeToken(text);
  if (type.empty() || text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  std::string_view subtype = takeToken(text);
  if (subtype.empty()) return std::nullopt;
  appendAsciiLower(out.text, type);
  out.text += '/';
  appendAsciiLower(out.text, subtype);

  std::vector<std::string> names;
  for (;;) {
    skipOws(text);
    if (text.empty()) break;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    skipOws(text);
    // An empty parameter (a trailing ";" or ";;") is common in hand-written
    // files and harmless; it is dropped.
    if (text.empty() || text.front() == ';') continue;
    std::string_view rawName = takeToken(text);
    if (rawName.empty() || text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    std::string name;
    appendAsciiLower(name, rawName);
    for (const std::string& seen : names)
      if (seen == name) return std::nullopt;
    std::string value;
    if (!text.empty() && text.front() == '"') {
      if (!takeQuoted(text, value)) return std::nullopt;
    } else {
      value = takeToken(text);
      if (value.empty()) return std::nullopt;
    }
    out.text += "; ";
    out.text += name;
    out.text += '=';
    appendValue(out.text, value);
    out.hasCharset = out.hasCharset || name == "charset";
    names.push_back(std::move(name));
  }
  return out;
}

// The form a system file's media type takes in the table. Every text type is
// served as UTF-8 unless its entry names another charset.
std::optional<std::string> tableMediaType(std::string_view text) {
  std::optional<ParsedMediaType> parsed = parseMediaType(text);
  if (!parsed) return std::nullopt;
  if (parsed->text.starts_with("text/") && !parsed->hasCharset) parsed->text += "; charset=utf-8";
  return std::move(parsed->text);
}

// Calls onLine for each line of the file, without its line feed and a
// carriage return before it. A read error ends the file: the lines before it
// stand, the cut line is dropped.
template <typename OnLine>
void forEachLine(int fd, OnLine onLine) {
  std::string line;
  bool overlong = false;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!overlong) {
        if (line.size() + piece.size() > kMaxLineLength) {
          overlong = true;
          line.clear();
        } else {
          line += piece;
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!overlong) {
        std::string_view l(line);
        if (l.ends_with('\r')) l.remove_suffix(1);
        onLine(l);
      }
      line.clear();
      overlong = false;
    }
  }
  if (!overlong && !line.empty()) {
    std::string_view l(line);
    if (l.ends_with('\r')) l.remove_suffix(1);
    onLine(l);
  }
}

UniqueFd openForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

}  // namespace

MediaTypes::MediaTypes(std::vector<std::string> globs2Paths, std::vector<std::string> mimeTypesPaths)
    : globs2Paths_(std::move(globs2Paths)), mimeTypesPaths_(std::move(mimeTypesPaths)) {}

void MediaTypes::put(std::string_view extension, std::string_view mediaType, bool keepExisting) const {
  if (keepExisting && exact_.find(extension) != exact_.end()) return;
  exact_.insert_or_assign(std::string(extension), std::string(mediaType));
  lower_.insert_or_assign(lowerCase(extension), std::string(mediaType));
}

void MediaTypes::readGlobs2(int fd) const {
  // weight:type:pattern[:more]
  forEachLine(fd, [this](std::string_view line) {
    std::string_view fields[3];
    std::size_t count = 0;
    std::string_view rest = line;
    while (count < 3) {
      std::size_t colon = rest.find(':');
      fields[count++] = rest.substr(0, colon);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (count < 3 || fields[0].empty() || fields[0].front() == '#') return;
    std::string_view pattern = fields[2];
    // Only plain "*.ext" globs name an extension; anything with further
    // wildcards or classes matches names we cannot key a table by.
    if (pattern.size() < 3 || !pattern.starts_with("*.") || pattern.find_first_of("?*[", 1) != std::string_view::npos)
      return;
    std::optional<std::string> type = tableMediaType(fields[1]);
    if (!type) return;
    // The database lists its best guesses first, and our built-in types are
    // the ones browsers rely on, so neither is replaced by a later line.
    put(pattern.substr(1), *type, /*keepExisting=*/true);
  });
}

void MediaTypes::readMimeTypes(int fd) const {
  // type ext ext ... [# comment]
  forEachLine(fd, [this](std::string_view line) {
    auto nextField = [&line]() {
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
      std::size_t n = 0;
      while (n < line.size() && !isBlank(line[n])) ++n;
      std::string_view field = line.substr(0, n);
      line.remove_prefix(n);
      return field;
    };
    std::string_view typeField = nextField();
    if (typeField.empty() || typeField.front() == '#') return;
    std::string_view first = nextField();
    if (first.empty()) return;
    std::optional<std::string> type = tableMediaType(typeField);
    if (!type) return;
    std::string extension;
    for (std::string_view field = first; !field.empty() && field.front() != '#'; field = nextField()) {
      extension.assign(".");
      extension += field;
      // An administrator's mime.types is a deliberate choice, so it overrides
      // the built-in list and the files before it.
      put(extension, *type, /*keepExisting=*/false);
    }
  });
}

void MediaTypes::fill() const {
  fillFiles();
  // The views hold the hash of no key, so a lookup hashes every key it
  // walks past in its bucket; sparse buckets keep that walk short.
  for (View* view : {&exact_, &lower_}) {
    view->max_load_factor(0.25f);
    view->rehash(0);
  }
}

void MediaTypes::fillFiles() const {
  for (const BuiltIn& entry : kBuiltIn) put(entry.extension, entry.mediaType, false);
  for (const std::string& path : globs2Paths_) {
    if (UniqueFd fd = openForReading(path)) {
      // The shared database is complete on its own: with it, no other file
      // is read.
      readGlobs2(fd.get());
      return;
    }
  }
  for (const std::string& path : mimeTypesPaths_)
    if (UniqueFd fd = openForReading(path)) readMimeTypes(fd.get());
}

std::optional<std::string_view> MediaTypes::typeByName(std::string_view baseName) const {
  std::call_once(fillOnce_, [this] { fill(); });
  std::size_t dot = baseName.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view extension = baseName.substr(dot);
  if (auto it = exact_.find(extension); it != exact_.end()) return it->second;

  // Extensions are short; only a long one pays for a heap buffer.
  std::array<char, 32> small;
  std::string large;
  std::string_view key;
  std::size_t need = lowerCaseInto(extension, small);
  if (need <= small.size()) {
    key = std::string_view(small.data(), need);
  } else {
    large = lowerCase(extension);
    key = large;
  }
  if (auto it = lower_.find(key); it != lower_.end()) return it->second;
  return std::nullopt;
}

const MediaTypes& systemMediaTypes() {
  static const MediaTypes table(
      {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"});
  return table;
}

std::optional<std::string_view> typeByName(std::string_view baseName) {
  // The files of a site share few extensions, and a file asked for again
  // mostly has the one the last had: each thread keeps the last extension it
  // looked up (as given, case kept) with its answer. The table never changes
  // once filled, so neither does an answer.
  thread_local struct {
    char extension[16];
    std::size_t size = 0;  // 0: nothing kept
    std::optional<std::string_view> type;
  } last;
  // (memrchr looks at many bytes a step, where rfind looks at one.)
  const void* dotAt = baseName.empty() ? nullptr : ::memrchr(baseName.data(), '.', baseName.size());
  if (dotAt != nullptr) {
    const std::size_t dot = static_cast<std::size_t>(static_cast<const char*>(dotAt) - baseName.data());
    const std::string_view extension = baseName.substr(dot);
    if (extension.size() == last.size && std::string_view(last.extension, last.size) == extension) return last.type;
    std::optional<std::string_view> type = systemMediaTypes().typeByName(baseName);
    if (extension.size() <= sizeof last.extension) {
      std::memcpy(last.extension, extension.data(), extension.size());
      last.size = extension.size();
      last.type = type;
    }
    return type;
  }
  return systemMediaTypes().typeByName(baseName);
}

}  // namespace tovrin
