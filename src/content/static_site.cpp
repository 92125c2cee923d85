#include "content/static_site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "content/conditions.h"
#include "content/directory_listing.h"
#include "content/listing_budget.h"
#include "content/media_types.h"
#include "content/multipart.h"
#include "content/ranges.h"
#include "content/site_path.h"
#include "http/http_date.h"
#include "http/request.h"
#include "http/response.h"
#include "http/sniff.h"
#include "io/frame_pool.h"
#include "log/reused_buffer.h"
#include "route/error_reply.h"

namespace tovrin {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool endsWithSlash(std::string_view s) { return !s.empty() && s.back() == '/'; }

// The position of the last `c` in `s`, or npos: memrchr, which looks at
// many bytes a step, where string_view::rfind looks at one.
size_t lastOf(std::string_view s, char c) {
  const void* at = s.empty() ? nullptr : ::memrchr(s.data(), c, s.size());
  return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - s.data());
}

// What a failed open or examination comes to for the client.
enum class OpenFailure { None, NotFound, PermissionDenied, Other };

OpenFailure classify(int err) {
  switch (err) {
    case ENOENT: return OpenFailure::NotFound;
    case EACCES:
    case EPERM: return OpenFailure::PermissionDenied;
    default: return OpenFailure::Other;
  }
}

struct FileFacts {
  bool isDirectory = false;
  int64_t size = 0;
  timespec modTime{};
  // The last element of the name it was opened under; it views that name,
  // which the request holds until the reply is made.
  std::string_view baseName;
};

struct OpenedFile {
  OpenFailure failure = OpenFailure::None;
  UniqueFd fd;
  FileFacts facts;
};

// The error replies of a file that is served (not those of the path before
// it: a redirect's 404, the prefix's) never carry the caching fields of the
// file they failed to serve: kErrorDropFileFields.
void replyOpenFailure(ResponseWriter& w, OpenFailure failure) {
  switch (failure) {
    case OpenFailure::NotFound: errorReply(w, kNotFoundText, 404, kErrorDropFileFields); return;
    case OpenFailure::PermissionDenied: errorReply(w, "403 Forbidden", 403, kErrorDropFileFields); return;
    default: errorReply(w, "500 Internal Server Error", 500, kErrorDropFileFields); return;
  }
}

// For an open that failed for a reason other than a missing name or a
// refused permission: a file standing where a directory should be is still
// "not found" to the client, whatever the open reported. Each leading part of
// the name is examined, shortest first.
OpenFailure classifyOtherOpenFailure(const std::string& name, int err) {
  const OpenFailure original = classify(err);
  size_t end = 0;
  while (end < name.size()) {
    size_t slash = name.find('/', end + 1);
    end = slash == std::string::npos ? name.size() : slash;
    std::string part = name.substr(0, end);
    if (part.empty() || part == "/") continue;
    struct stat st {};
    if (::stat(part.c_str(), &st) != 0) return original;
    if (!S_ISDIR(st.st_mode)) return OpenFailure::NotFound;
  }
  return original;
}

OpenFailure examine(const UniqueFd& fd, FileFacts& facts) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return classify(errno);
  facts.isDirectory = S_ISDIR(st.st_mode);
  facts.size = static_cast<int64_t>(st.st_size);
  facts.modTime = st.st_mtim;
  return OpenFailure::None;
}

std::string_view lastElement(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = lastOf(name, '/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
// and hold the request's thread forever; on regular files and directories it
// changes nothing. O_NOCTTY: a terminal reached through a link must never
// become the process's controlling terminal.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Opens the mapped name; the caller examines it.
OpenedFile openSiteFile(const std::string& name) {
  OpenedFile out;
  out.fd = UniqueFd(openReadOnly(name.c_str(), kOpenFlags));
  if (!out.fd) {
    const int err = errno;
    const OpenFailure f = classify(err);
    out.failure = f == OpenFailure::Other ? classifyOtherOpenFailure(name, err) : f;
    return out;
  }
  out.facts.baseName = lastElement(name);
  return out;
}

// The index page of the directory `dirName`, when there is one that is not
// itself a directory, opened by its name: "index.html" after the directory's,
// appended to `dirName` for the open and taken off again.
OpenedFile openIndex(std::string& dirName) {
  const size_t dirSize = dirName.size();
  dirName.append("/index.html");
  OpenedFile out;
  out.fd = UniqueFd(openReadOnly(dirName.c_str(), kOpenFlags));
  const int err = errno;
  dirName.resize(dirSize);
  if (!out.fd) {
    out.failure = classify(err);
    return out;
  }
  out.failure = examine(out.fd, out.facts);
  if (out.failure == OpenFailure::None && out.facts.isDirectory) out.failure = OpenFailure::Other;
  out.facts.baseName = "index.html";
  return out;
}

// Whether the directory `name` could be opened for reading. A directory that
// can be passed through but not read is refused even when its index could be
// reached through it; the permission is asked of the kernel without opening
// the directory.
bool directoryReadable(const std::string& name) { return ::faccessat(AT_FDCWD, name.c_str(), R_OK, AT_EACCESS) == 0; }

// A relative redirect, resolved by the client against the URL it asked for.
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  // A path that held an encoded slash names something other than what its
  // decoded form says; a redirect computed from the decoded form would lead
  // elsewhere, so it is refused.
  const std::string escaped = r.url.escapedPath();
  if (escaped.find("%2f") != std::string::npos || escaped.find("%2F") != std::string::npos) {
    errorReply(w, kNotFoundText, 404);
    return;
  }
  if (const std::string_view query = r.rawQuery(); !query.empty()) {
    target.push_back('?');
    target.append(query);
  }
  w.header().set(kLocation, std::move(target));
  w.writeHeader(301);
}

// The last element as it goes into a redirect target: names of letters,
// digits and the characters a listing leaves alone stand as they are; other
// bytes are percent-encoded so that "?", "#" or "%" in a name cannot turn
// into a query, a fragment or an escape.
std::string escapedRedirectElement(std::string_view element) { return escapePath(element); }

// The text of a modification time. The files of a site share few times, and
// a file asked for again mostly has the time it had, so each thread keeps the
// last one it wrote.
std::string_view lastModifiedText(time_t t) {
  thread_local struct {
    bool valid = false;
    time_t time = 0;
    std::string text;
  } last;
  if (!last.valid || last.time != t) {
    last.text = formatHttpDate(t);
    last.time = t;
    last.valid = true;
  }
  return last.text;
}

void setLastModified(HeaderFields h, const timespec& modTime) {
  // A date the server formats: its fixed form needs no cleaning.
  if (hasModTime(modTime)) h.set(kLastModified, ServerValue::made(lastModifiedText(modTime.tv_sec)));
}

// Reads up to kSniffWindow bytes from the current position. Read failures
// end the window early; what was read still decides the type.
std::string readSniffWindow(int fd) {
  std::string window(kSniffWindow, '\0');
  size_t got = 0;
  while (got < window.size()) {
    ssize_t n = ::read(fd, window.data() + got, window.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  window.resize(got);
  return window;
}

// The body of a whole file or of one range: a range of the open file, which
// the connection sends with sendfile(2). A file's bytes are never read into
// memory to be sent (only the few that decide its type, and only when its
// name does not): a reply holds no more of a file than the kernel does.
// The descriptor is shared by the segments that send it; its shared block
// comes from the thread's pool, as a request's frames do.
std::shared_ptr<const UniqueFd> sharedFile(OpenedFile& file) {
  return std::allocate_shared<const UniqueFd>(PooledAllocator<UniqueFd>(), std::move(file.fd));
}

void writeFileBody(ResponseWriter& w, OpenedFile& file, int64_t offset, int64_t length) {
  w.writeFile(sharedFile(file), offset, length);
}

// Content-Length: the digits of a length, made in `digits`.
constexpr size_t kLengthDigits = 24;
ServerValue lengthValue(int64_t length, char (&digits)[kLengthDigits]) {
  const auto [end, ec] = std::to_chars(digits, digits + kLengthDigits, length);
  return ServerValue::made(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void setContentLength(HeaderFields h, int64_t length) {
  char digits[kLengthDigits];
  h.set(kContentLength, lengthValue(length, digits));
}

// The fields of the usual whole file, given with its status.
constexpr HeldNames kWholeFileFields{kAcceptRanges, kContentLength, kContentType, kLastModified};

// The fields of a file reply are set in the framing's order (by name:
// Accept-Ranges, Content-Length, Content-Range, Content-Type,
// Last-Modified), so that the framing need not sort them; a field set in
// another order changes no byte, only the cost. Keep new fields in that
// order.
void serveFileReply(ResponseWriter& w, const Request& r, OpenedFile file) {
  HeaderFields h = w.header();
  const FileFacts& facts = file.facts;

  ConditionOutcome cond = evaluateConditions(r, facts.modTime);
  if (cond.verdict == ConditionVerdict::NotModified) {
    setLastModified(h, facts.modTime);
    stripForNotModified(h);
    w.writeHeader(304);
    return;
  }
  if (cond.verdict == ConditionVerdict::PreconditionFailed) {
    setLastModified(h, facts.modTime);
    w.writeHeader(412);
    return;
  }

  // The type, for the parts of a multipart body. A type from the table or
  // from sniffing outlives the reply, and needs no cleaning; one set before
  // is copied, as setting other fields may move it.
  std::string typeSetBefore;
  std::string_view type;
  bool typeWasSet = false;
  if (const std::string* set = h.get("Content-Type")) {
    typeWasSet = true;
    typeSetBefore = *set;
    type = typeSetBefore;
  } else if (std::optional<std::string_view> byName = typeByName(facts.baseName)) {
    type = *byName;
  } else {
    type = detectContentType(readSniffWindow(file.fd.get()));
    if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) {
      // The error reply drops Last-Modified and sets its own type: nothing
      // of this reply's fields is left to set first.
      errorReply(w, "seeker can't seek", 500, kErrorDropFileFields);
      return;
    }
  }

  RangeSelection sel = selectRanges(cond.range, facts.size);
  if (sel.verdict == RangeVerdict::Invalid || sel.verdict == RangeVerdict::NoOverlap) {
    // Likewise: of the file's fields only Content-Range stays.
    if (sel.verdict == RangeVerdict::NoOverlap) h.set(kContentRange, unsatisfiedContentRange(facts.size));
    errorReply(w, rangeErrorText(sel.verdict), 416, kErrorDropFileFields);
    return;
  }

  const bool head = r.isHead;
  if (sel.verdict == RangeVerdict::WholeFile) {
    // An encoded body (set by a wrapper in front of us) is not the file's
    // size long, so the length is left to the framing.
    const bool lengthKnown = h.value("Content-Encoding").empty();
    if (lengthKnown && !typeWasSet && hasModTime(facts.modTime)) {
      // The usual whole file: its four fields with the status in one call,
      // as the steps below would set them.
      char digits[kLengthDigits];
      const ServerValue values[] = {ServerValue("bytes"), lengthValue(facts.size, digits), ServerValue::made(type),
                                    ServerValue::made(lastModifiedText(facts.modTime.tv_sec))};
      w.writeHeader(200, kWholeFileFields, values);
    } else {
      h.set(kAcceptRanges, ServerValue("bytes"));
      if (lengthKnown) setContentLength(h, facts.size);
      if (!typeWasSet) h.set(kContentType, ServerValue::made(type));
      setLastModified(h, facts.modTime);
      w.writeHeader(200);
    }
    if (!head) writeFileBody(w, file, 0, facts.size);
    return;
  }
  h.set(kAcceptRanges, ServerValue("bytes"));
  if (sel.ranges.size() == 1) {
    const ByteRange& range = sel.ranges.front();
    setContentLength(h, range.length);
    h.set(kContentRange, ServerValue::made(contentRangeText(range, facts.size)));
    if (!typeWasSet) h.set(kContentType, ServerValue::made(type));
    setLastModified(h, facts.modTime);
    w.writeHeader(206);
    if (!head) writeFileBody(w, file, range.start, range.length);
    return;
  }
  const std::string boundary = randomBoundary();
  const MultipartByteranges body(sel.ranges, facts.size, type, boundary);
  setContentLength(h, body.length());
  h.set(kContentType, ServerValue::made(multipartContentType(boundary)));
  setLastModified(h, facts.modTime);
  w.writeHeader(206);
  if (!head) body.write(w, sharedFile(file));
}

void serveDirectory(ResponseWriter& w, const Request& r, OpenedFile dir, const std::string& name) {
  HeaderFields h = w.header();
  if (checkIfModifiedSince(r, dir.facts.modTime) == Condition::False) {
    stripForNotModified(h);
    w.writeHeader(304);
    return;
  }
  setLastModified(h, dir.facts.modTime);
  ListingLimits limits;
  limits.budget = &ListingBudget::process();
  serveDirectoryListing(w, std::move(dir.fd), name, limits);
}

void serveSite(ResponseWriter& w, const Request& r, std::string_view nameBase) {
  std::string rootedPath;
  std::string_view path = r.url.path;
  if (path.empty() || path.front() != '/') {
    rootedPath = "/" + r.url.path;
    path = rootedPath;
  }

  // Before anything is opened: an index page is only ever served under the
  // name of its directory.
  if (endsWith(path, "/index.html")) {
    localRedirect(w, r, "./");
    return;
  }

  // The name is made in the thread's buffer, which keeps its memory from
  // one request to the next; it is valid until serveSite returns (nothing
  // here suspends, and a listing takes a copy).
  thread_local std::string nameBuffer;
  struct Release {
    ~Release() { releaseIfGrown(nameBuffer); }
  } release;
  std::string* name = &nameBuffer;
  // A plain path (the parser's mark; taking the prefix off keeps it) needs
  // no look at its bytes.
  const bool named =
      r.url.pathIsPlain ? siteFileNameAtPlain(nameBase, path, *name) : siteFileNameAt(nameBase, path, *name);
  if (!named) {
    errorReply(w, kNotFoundText, 404, kErrorDropFileFields);
    return;
  }
  // A path that ends in "/" asks for a directory, and mostly for its index
  // page, so the index is tried first, by name. An index that opens proves
  // the name a directory; one that may also be read serves its index, and is
  // known by nothing else, so it is neither opened nor examined. Anything
  // else (no index, an index that is a directory or cannot be opened, a
  // directory that cannot be read, a name that is no directory) takes the
  // full road below, which answers it as it would have without this try.
  if (endsWithSlash(path)) {
    OpenedFile index = openIndex(*name);
    if (index.failure == OpenFailure::None && directoryReadable(*name)) {
      serveFileReply(w, r, std::move(index));
      return;
    }
  }
  OpenedFile file = openSiteFile(*name);
  if (file.failure != OpenFailure::None) {
    replyOpenFailure(w, file.failure);
    return;
  }
  file.failure = examine(file.fd, file.facts);
  if (file.failure != OpenFailure::None) {
    replyOpenFailure(w, file.failure);
    return;
  }

  // The canonical slash form is judged on the path as asked for, not on its
  // cleaned form.
  if (file.facts.isDirectory) {
    if (!endsWithSlash(path)) {
      std::string element = escapedRedirectElement(lastElement(path));
      // A first element with ":" would read as a URL scheme.
      if (element.find(':') != std::string::npos) element.insert(0, "./");
      localRedirect(w, r, element + "/");
      return;
    }
  } else if (endsWithSlash(path)) {
    std::string_view element = lastElement(path);
    if (element.empty() || element == ".") {
      errorReply(w, "http: attempting to traverse a non-directory", 500, kErrorDropFileFields);
      return;
    }
    localRedirect(w, r, "../" + escapedRedirectElement(element));
    return;
  }

  // A directory here was asked for with its trailing slash, and its index
  // was tried above.
  if (file.facts.isDirectory) {
    serveDirectory(w, r, std::move(file), *name);
    return;
  }
  serveFileReply(w, r, std::move(file));
}

}  // namespace

Handler stripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    const std::string& p = r.url.path;
    const std::string& raw = r.url.rawPath;
    const bool pathHasIt = !prefix.empty() && p.starts_with(prefix);
    const bool rawHasIt = raw.empty() || (!prefix.empty() && raw.starts_with(prefix));
    if (!pathHasIt || !rawHasIt) {
      errorReply(w, kNotFoundText, 404);
      return;
    }
    // The request is shortened in place for the call and given back its own
    // path after, on every way out: a copy would copy every header field.
    // Most requests have no raw path (their path is its own escaped form):
    // an empty one is not moved out and back, only made empty again.
    const bool hasRaw = !raw.empty();
    struct PathsBack {
      Url& url;
      std::string path, rawPath;
      bool hadRaw;
      ~PathsBack() {
        url.path = std::move(path);
        if (hadRaw) url.rawPath = std::move(rawPath);
        else
          url.rawPath.clear();
      }
    } back{r.url, std::move(r.url.path), hasRaw ? std::move(r.url.rawPath) : std::string(), hasRaw};
    r.url.path = std::string_view(back.path).substr(prefix.size());
    if (back.hadRaw) r.url.rawPath = std::string_view(back.rawPath).substr(prefix.size());
    next(w, r);
  };
}

Handler fileServer(std::string root) {
  return [base = siteNameBase(root)](ResponseWriter& w, Request& r) { serveSite(w, r, base); };
}

}  // namespace tovrin
