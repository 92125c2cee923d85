#pragma once
// The generated page of a site directory that has no index.html: reading its
// entries and writing them as links.
#include <string>
#include <string_view>
#include <vector>

#include "frame/unique_fd.h"

namespace tovrin {

class ResponseWriter;

struct DirectoryEntry {
  std::string name;          // the bare name, without a "/"
  bool isDirectory = false;  // from the entry itself: a link to a directory is not one
};

struct DirectoryContents {
  bool ok = false;
  std::vector<DirectoryEntry> entries;  // in the order the file system gave them
  std::string error;                    // when !ok: "readdir NAME: reason"
};

// Reads every entry of the open directory `dir` ("." and ".." left out),
// without following symbolic links. `name` is the directory's name, for the
// failure text. Takes `dir` over and closes it.
DirectoryContents readDirectory(UniqueFd dir, std::string_view name);

// The href of one entry (name with "/" added for a directory): percent-encoded,
// with "./" in front when its first element holds ":", so that a browser never
// takes the name for a URL scheme.
std::string listingLinkTarget(std::string_view shownName);

// Sorts the entries by name in byte order and writes the page: Content-Type
// "text/html; charset=utf-8", status 200, one line per entry.
void writeDirectoryListing(ResponseWriter& w, std::vector<DirectoryEntry> entries);

}  // namespace tovrin
