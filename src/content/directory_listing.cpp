#include "content/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "frame/html.h"
#include "frame/response.h"
#include "frame/url.h"

namespace tovrin {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string failureText(std::string_view name, int err) {
  std::string reason = std::strerror(err);
  for (char& c : reason) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string out = "readdir ";
  out.append(name).append(": ").append(reason);
  return out;
}

DirectoryContents failed(std::string_view name, int err) {
  DirectoryContents out;
  out.error = failureText(name, err);
  return out;
}

}  // namespace

DirectoryContents readDirectory(UniqueFd dir, std::string_view name) {
  DirHandle d(::fdopendir(dir.get()));
  if (!d) return failed(name, errno);
  dir.release();  // the DIR stream owns the descriptor now
  DirectoryContents out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return failed(name, errno);
      break;
    }
    std::string_view entryName = e->d_name;
    if (entryName == "." || entryName == "..") continue;
    bool isDirectory = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not fill in the type; ask for it without
      // following a link.
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while we read
        return failed(name, errno);
      }
      isDirectory = S_ISDIR(st.st_mode);
    }
    out.entries.push_back(DirectoryEntry{std::string(entryName), isDirectory});
  }
  out.ok = true;
  return out;
}

std::string listingLinkTarget(std::string_view shownName) {
  std::string target = escapePath(shownName);
  std::string_view first = shownName.substr(0, shownName.find('/'));
  if (first.find(':') != std::string_view::npos) target.insert(0, "./");
  return target;
}

void writeDirectoryListing(ResponseWriter& w, std::vector<DirectoryEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write("<!doctype html>\n");
  w.write("<meta name=\"viewport\" content=\"width=device-width\">\n");
  w.write("<pre>\n");
  std::string line;
  for (const DirectoryEntry& e : entries) {
    std::string shown = e.name;
    if (e.isDirectory) shown.push_back('/');
    line.assign("<a href=\"");
    line.append(listingLinkTarget(shown));
    line.append("\">");
    line.append(htmlEscape(shown));
    line.append("</a>\n");
    w.write(line);
  }
  w.write("</pre>\n");
}

}  // namespace tovrin
