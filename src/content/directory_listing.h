#pragma once
// The generated page of a site directory that has no index.html: its entries,
// sorted by name, written as links.
//
// A directory may hold any number of entries, so the page is made in steps of
// bounded work. The names are read in passes over the directory. The first
// keeps the smallest names in a window of a fixed size and writes them; a
// directory whose names all fit (nearly all of them) is read once. The next
// pass, once that much of the page has gone, keeps every name left, with
// room from a budget that all listings share (ListingBudget); without that
// room, each pass keeps another window of the smallest names not yet
// written. A client that never reads thus holds one window, and one that
// reads costs two reads of the directory while the budget lasts. The first
// steps run inside the handler; a page that needs more continues as the
// connection's socket drains, with the loop's other connections served
// between the steps.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace tovrin {

class ListingBudget;
class ResponseWriter;

// What one listing did, for a caller that wants to know.
struct ListingCounts {
  size_t passes = 0;       // reads of the directory, the first one included
  size_t grownPasses = 0;  // of them, passes that took every name left with room from the budget
  size_t abandoned = 0;    // grown passes given up when the budget had no more room
};

struct ListingLimits {
  size_t windowBytes = 512 * 1024;  // names (and their bookkeeping) held at once
  size_t entriesPerStep = 1024;     // directory entries read in one step
  size_t bytesPerStep = 16 * 1024;  // page bytes written in one step
  size_t stepsInHandler = 8;        // steps run before the handler returns
  size_t sortedAtOnce = 4096;       // a pass with more names hands them out through a heap
  ListingBudget* budget = nullptr;  // room for the names beyond the window; none without one
  ListingCounts* counts = nullptr;  // filled in as the listing goes, when given
};

// Writes the listing of the open directory `dir` (Content-Type
// "text/html; charset=utf-8", status 200, one line per entry, "." and ".."
// left out, symbolic links not followed). When the directory cannot be read,
// logs "http: error reading directory: readdir NAME: reason" and answers the
// 500 error reply instead; a failure after the page has begun ends it short.
// `name` is the directory's name, for that text.
void serveDirectoryListing(ResponseWriter& w, UniqueFd dir, std::string name, const ListingLimits& limits = {});

// Appends the href of one entry (name with "/" added for a directory) to
// `out`: percent-encoded, with "./" in front when its first element holds
// ":", so that a browser never takes the name for a URL scheme.
void appendListingLinkTarget(std::string& out, std::string_view shownName);

}  // namespace tovrin
