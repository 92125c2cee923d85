#include "content/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "http/response.h"
#include "http/url.h"
#include "log/error_text.h"
#include "log/log.h"
#include "route/error_reply.h"
#include "route/html.h"

namespace tovrin {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string failureText(std::string_view name, int err) {
  std::string out = "readdir ";
  out.append(name).append(": ").append(lowerErrorText(err));
  return out;
}

// The names of one pass: the smallest names above the pass's lower bound
// that fit in the window. The names lie one after the other in one buffer;
// once the window is full, the slots form a heap with the largest name on
// top, which makes way for each smaller name that comes along.
class NameWindow {
 public:
  struct Slot {
    // The name's first eight bytes as one number, most significant first and
    // zeros after a shorter name: two names whose keys differ are in the
    // order of their keys, which settles most comparisons without reading
    // the names.
    uint64_t key;
    uint32_t offset;
    uint32_t length;
    bool isDirectory;
  };

  NameWindow(size_t budget, size_t sortedAtOnce) : budget_(budget), sortedAtOnce_(sortedAtOnce) {}

  bool less(const Slot& a, const Slot& b) const {
    if (a.key != b.key) return a.key < b.key;
    return name(a) < name(b);
  }
  struct ByName {
    const NameWindow* w;
    bool operator()(const Slot& a, const Slot& b) const { return w->less(a, b); }
  };
  ByName byName() const { return ByName{this}; }
  struct ByNameAbove {
    const NameWindow* w;
    bool operator()(const Slot& a, const Slot& b) const { return w->less(b, a); }
  };

  static uint64_t keyOf(std::string_view name) {
    uint64_t key = 0;
    for (size_t i = 0; i < 8; ++i) {
      key <<= 8;
      if (i < name.size()) key |= static_cast<unsigned char>(name[i]);
    }
    return key;
  }

  std::string_view name(const Slot& s) const { return std::string_view(names_.data() + s.offset, s.length); }

  void add(std::string_view name, bool isDirectory) {
    const size_t cost = name.size() + sizeof(Slot);
    // Every name kept must sort below every name left for a later pass, or
    // the next pass, which starts above the largest name kept, would miss
    // the one left out.
    if (dropped_ && !(name < ceiling_)) return;
    if (full_ && live() + cost > budget_ && !(name < this->name(slots_.front()))) {
      drop(name);  // larger than every name kept: a later pass takes it
      return;
    }
    slots_.push_back(
        Slot{keyOf(name), static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()), isDirectory});
    names_.append(name);
    if (full_) std::push_heap(slots_.begin(), slots_.end(), byName());
    else if (live() > budget_) {
      std::make_heap(slots_.begin(), slots_.end(), byName());
      full_ = true;
    }
    while (full_ && live() > budget_ && slots_.size() > 1) dropLargest();
  }

  // True when names were left out of this pass for want of room; they all
  // sort above every name kept.
  bool dropped() const { return dropped_; }

  // Hands the names kept out in ascending byte order, one per call. A few
  // thousand are sorted at once (a tenth of a step's time at most); more
  // become a heap with the smallest name on top, so that no step pays for
  // sorting them all.
  void startTaking() {
    full_ = false;
    taken_ = 0;
    sorted_ = slots_.size() <= sortedAtOnce_;
    if (sorted_) std::sort(slots_.begin(), slots_.end(), byName());
    else
      std::make_heap(slots_.begin(), slots_.end(), ByNameAbove{this});
  }
  bool empty() const { return taken_ == slots_.size(); }
  Slot takeSmallest() {
    if (sorted_) return slots_[taken_++];
    std::pop_heap(slots_.begin(), slots_.end(), ByNameAbove{this});
    Slot s = slots_.back();
    slots_.pop_back();
    return s;
  }

  void clear() {
    names_.clear();
    slots_.clear();
    taken_ = 0;
    sorted_ = false;
    dead_ = 0;
    full_ = false;
    dropped_ = false;
  }

 private:
  size_t live() const { return names_.size() - dead_ + slots_.size() * sizeof(Slot); }

  void drop(std::string_view name) {
    if (!dropped_ || name < ceiling_) ceiling_.assign(name);
    dropped_ = true;
  }

  void dropLargest() {
    std::pop_heap(slots_.begin(), slots_.end(), byName());
    drop(name(slots_.back()));
    dead_ += slots_.back().length;
    slots_.pop_back();
    // The names of dropped slots are dead bytes in the buffer; copy the live
    // ones together before the dead ones cost as much as a tenth of the window.
    if (dead_ > budget_ / 8) compact();
  }

  void compact() {
    std::string live;
    live.reserve(names_.size() - dead_);
    for (Slot& s : slots_) {
      const uint32_t at = static_cast<uint32_t>(live.size());
      live.append(names_, s.offset, s.length);
      s.offset = at;
    }
    names_.swap(live);
    dead_ = 0;
  }

  size_t budget_;
  size_t sortedAtOnce_;
  std::string names_;
  std::vector<Slot> slots_;
  size_t dead_ = 0;    // bytes of names_ that belong to no slot
  bool full_ = false;  // slots_ is a heap
  bool dropped_ = false;
  bool sorted_ = false;  // taking: slots_ is in order and taken_ of them are gone
  size_t taken_ = 0;
  std::string ceiling_;  // the smallest name left for a later pass
};

class DirectoryListing final : public BodyProducer {
 public:
  DirectoryListing(UniqueFd dir, std::string name, const ListingLimits& limits)
      : name_(std::move(name)), limits_(limits), window_(limits.windowBytes, limits.sortedAtOnce) {
    dir_.reset(::fdopendir(dir.get()));
    if (dir_) dir.release();  // the stream owns the descriptor now
    else
      openError_ = errno;
    if (limits_.counts) ++limits_.counts->passes;
  }

  Step step(ResponseWriter& w) override { return collecting_ ? collect(w) : emit(w); }

 private:
  Step collect(ResponseWriter& w) {
    if (!dir_) return fail(w, openError_);
    for (size_t n = 0; n < limits_.entriesPerStep; ++n) {
      errno = 0;
      const dirent* e = ::readdir(dir_.get());
      if (e == nullptr) {
        if (errno != 0) return fail(w, errno);
        return endOfPass(w);
      }
      const std::string_view entryName = e->d_name;
      if (entryName == "." || entryName == "..") continue;
      if (bounded_ && !(bound_ < entryName)) continue;  // written in an earlier pass
      bool isDirectory = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        // Some file systems do not fill in the type; ask for it without
        // following a link.
        struct stat st {};
        if (::fstatat(::dirfd(dir_.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed while we read
          return fail(w, errno);
        }
        isDirectory = S_ISDIR(st.st_mode);
      }
      window_.add(entryName, isDirectory);
    }
    return Step::More;
  }

  Step endOfPass(ResponseWriter& w) {
    if (!w.statusSent()) {
      w.header().set(kContentType, "text/html; charset=utf-8");
      w.writeHeader(200);
      w.write("<!doctype html>\n");
      w.write("<meta name=\"viewport\" content=\"width=device-width\">\n");
      w.write("<pre>\n");
    }
    window_.startTaking();
    collecting_ = false;
    return Step::More;
  }

  Step emit(ResponseWriter& w) {
    // A HEAD reply carries no body: once its header block is settled, the
    // rest of the page changes nothing.
    if (w.request().method == "HEAD" && w.headerProduced()) return Step::Done;
    size_t written = 0;
    while (!window_.empty() && written < limits_.bytesPerStep) {
      const NameWindow::Slot slot = window_.takeSmallest();
      shown_.assign(window_.name(slot));
      if (window_.empty() && window_.dropped()) bound_.assign(shown_);
      if (slot.isDirectory) shown_.push_back('/');
      line_.assign("<a href=\"");
      appendListingLinkTarget(line_, shown_);
      line_.append("\">");
      appendHtmlEscaped(line_, shown_);
      line_.append("</a>\n");
      w.write(line_);
      written += line_.size();
    }
    if (!window_.empty()) return Step::More;
    if (window_.dropped()) {
      // The names above the last one written come in the next pass.
      bounded_ = true;
      window_.clear();
      ::rewinddir(dir_.get());
      if (limits_.counts) ++limits_.counts->passes;
      collecting_ = true;
      return Step::More;
    }
    w.write("</pre>\n");
    return Step::Done;
  }

  Step fail(ResponseWriter& w, int err) {
    logLine("http: error reading directory: " + failureText(name_, err));
    if (w.statusSent()) return Step::Failed;  // the page has begun: it ends short
    errorReply(w, "Error reading directory", 500);
    return Step::Done;
  }

  DirHandle dir_;
  int openError_ = 0;
  std::string name_;
  ListingLimits limits_;
  NameWindow window_;
  bool collecting_ = true;
  bool bounded_ = false;
  std::string bound_;  // every name up to this one has been written
  std::string shown_, line_;
};

}  // namespace

void appendListingLinkTarget(std::string& out, std::string_view shownName) {
  std::string_view first = shownName.substr(0, shownName.find('/'));
  if (first.find(':') != std::string_view::npos) out.append("./");
  appendEscapedPath(out, shownName);
}

std::string listingLinkTarget(std::string_view shownName) {
  std::string target;
  appendListingLinkTarget(target, shownName);
  return target;
}

void serveDirectoryListing(ResponseWriter& w, UniqueFd dir, std::string name, const ListingLimits& limits) {
  w.continueWith(std::make_unique<DirectoryListing>(std::move(dir), std::move(name), limits));
  for (size_t i = 0; i < limits.stepsInHandler && w.producing(); ++i) w.produceStep();
}

}  // namespace tovrin
