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

#include "content/listing_budget.h"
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

// One name kept for a later line of the page: where its bytes lie and what
// settles most comparisons without reading them.
struct Slot {
  // The name's first eight bytes as one number, most significant first and
  // zeros after a shorter name: two names whose keys differ are in the order
  // of their keys.
  uint64_t key;
  uint32_t offset;  // of the name in its buffer
  uint16_t length;  // a directory entry's name has at most 255 bytes
  bool isDirectory;
};
static_assert(sizeof(Slot) == 16, "a slot is part of every name's cost in a window");

uint64_t keyOf(std::string_view name) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, name.data(), std::min<size_t>(name.size(), 8));
  uint64_t key = 0;
  for (unsigned char b : bytes) key = key << 8 | b;  // one load and a byte swap, once compiled
  return key;
}

// The order of the page: ascending bytes of the bare names.
bool slotLess(const char* namesA, const Slot& a, const char* namesB, const Slot& b) {
  if (a.key != b.key) return a.key < b.key;
  return std::string_view(namesA + a.offset, a.length) < std::string_view(namesB + b.offset, b.length);
}

// The names of one pass: the smallest names above the pass's lower bound
// that fit in the window. The names lie one after the other in one buffer;
// once the window is full, the slots form a heap with the largest name on
// top, which makes way for each smaller name that comes along.
class NameWindow {
 public:
  NameWindow(size_t budget, size_t sortedAtOnce) : budget_(budget), sortedAtOnce_(sortedAtOnce) {}

  bool less(const Slot& a, const Slot& b) const { return slotLess(names_.data(), a, names_.data(), b); }
  struct ByName {
    const NameWindow* w;
    bool operator()(const Slot& a, const Slot& b) const { return w->less(a, b); }
  };
  ByName byName() const { return ByName{this}; }
  struct ByNameAbove {
    const NameWindow* w;
    bool operator()(const Slot& a, const Slot& b) const { return w->less(b, a); }
  };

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
        Slot{keyOf(name), static_cast<uint32_t>(names_.size()), static_cast<uint16_t>(name.size()), isDirectory});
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
  // The names kept, and their bytes; until the first is taken.
  size_t keptNames() const { return slots_.size(); }
  size_t keptNameBytes() const { return names_.size() - dead_; }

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
  // clear(), and the buffers' memory given back as well.
  void release() {
    clear();
    std::string().swap(names_);
    std::vector<Slot>().swap(slots_);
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

// The names of a pass that keeps every name above its lower bound, in room
// taken from the listing budget. They are gathered in runs of a few thousand
// (sortedAtOnce), each sorted as it fills, and handed out in order through a
// heap of the runs by their smallest name not yet taken: no step sorts more
// than one run, however many names the pass holds, and each run's memory goes
// back as soon as its last name is taken. Every name must fit: a name for
// which the budget has no more room ends the pass (add() returns false).
class RunWindow {
 public:
  RunWindow(ListingBudget& budget, size_t runLength) : share_(budget), runLength_(std::max<size_t>(runLength, 1)) {}

  // Room for `names` names of `nameBytes` bytes in all, and some to spare
  // for names added since they were counted; false when the budget has not
  // that much.
  bool reserve(size_t names, size_t nameBytes) {
    const size_t average = names ? nameBytes / names + 1 : 16;
    runSlots_ = std::min(runLength_, names + names / 8 + 16);
    runNameBytes_ = runSlots_ * (average + average / 8) + 256;  // 256: room for the longest name
    const size_t runs = names / runSlots_ + 1;
    runs_.reserve(runs + 1);
    const size_t room = runs * runCost() + runs * runCost() / 16;
    return share_.cover(room);
  }

  bool add(std::string_view name, bool isDirectory) {
    if (runs_.empty() || !fits(runs_.back(), name)) {
      if (!runs_.empty()) closeRun(runs_.back());
      if (!openRun()) return false;
    }
    Run& r = runs_.back();
    r.slots.push_back(
        Slot{keyOf(name), static_cast<uint32_t>(r.names.size()), static_cast<uint16_t>(name.size()), isDirectory});
    r.names.append(name);
    return true;
  }

  void startTaking() {
    if (!runs_.empty()) closeRun(runs_.back());
    heap_.clear();
    heap_.reserve(runs_.size());
    for (uint32_t i = 0; i < runs_.size(); ++i) {
      if (!runs_[i].slots.empty()) heap_.push_back(i);
    }
    for (size_t i = heap_.size() / 2; i-- > 0;) siftDown(i);
  }
  bool empty() const { return heap_.empty(); }
  // The smallest name left, into `name`; whether it is a directory.
  bool takeSmallest(std::string& name) {
    Run& r = runs_[heap_.front()];
    const Slot& s = r.slots[r.next++];
    name.assign(r.names, s.offset, s.length);
    const bool isDirectory = s.isDirectory;
    if (r.next == r.slots.size()) {
      freeRun(r);
      heap_.front() = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) siftDown(0);
    return isDirectory;
  }

 private:
  struct Run {
    std::vector<Slot> slots;
    std::string names;
    size_t next = 0;  // taking: the run's smallest name not yet taken
  };

  size_t runCost() const { return runSlots_ * sizeof(Slot) + runNameBytes_; }
  static size_t memoryOf(const Run& r) { return r.slots.capacity() * sizeof(Slot) + r.names.capacity(); }

  // A run takes names as long as its buffers have room: they never grow.
  static bool fits(const Run& r, std::string_view name) {
    return r.slots.size() < r.slots.capacity() && r.names.size() + name.size() <= r.names.capacity();
  }

  bool openRun() {
    Run r;
    r.slots.reserve(runSlots_);
    r.names.reserve(runNameBytes_);
    const size_t used = used_ + memoryOf(r);
    // Room beyond the reserve is taken an eighth at a time.
    if (used > share_.held() && !share_.cover(std::max(used, share_.held() + share_.held() / 8))) return false;
    used_ = used;
    runs_.push_back(std::move(r));
    return true;
  }

  void closeRun(Run& r) { std::sort(r.slots.begin(), r.slots.end(), ByName{&r}); }

  void freeRun(Run& r) {
    used_ -= memoryOf(r);
    std::vector<Slot>().swap(r.slots);
    std::string().swap(r.names);
    share_.shrinkTo(used_);
  }

  struct ByName {
    const Run* r;
    bool operator()(const Slot& a, const Slot& b) const { return slotLess(r->names.data(), a, r->names.data(), b); }
  };

  bool headLess(uint32_t a, uint32_t b) const {
    const Run& ra = runs_[a];
    const Run& rb = runs_[b];
    return slotLess(ra.names.data(), ra.slots[ra.next], rb.names.data(), rb.slots[rb.next]);
  }

  void siftDown(size_t i) {
    const uint32_t moving = heap_[i];
    const size_t n = heap_.size();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && headLess(heap_[child + 1], heap_[child])) ++child;
      if (!headLess(heap_[child], moving)) break;
      heap_[i] = heap_[child];
      i = child;
    }
    heap_[i] = moving;
  }

  ListingBudget::Share share_;
  size_t runLength_;
  size_t runSlots_ = 0;      // slots of each run
  size_t runNameBytes_ = 0;  // name bytes of each run
  size_t used_ = 0;          // memory of the runs
  std::vector<Run> runs_;
  std::vector<uint32_t> heap_;  // taking: the runs with names left, smallest first name on top
};

class DirectoryListing final : public BodyProducer {
 public:
  DirectoryListing(UniqueFd dir, std::string name, const ListingLimits& limits)
      : name_(std::move(name)), limits_(limits), window_(limits.windowBytes, limits.sortedAtOnce) {
    dir_.reset(::fdopendir(dir.get()));
    if (dir_) dir.release();  // the stream owns the descriptor now
    else
      openError_ = errno;
    count(&ListingCounts::passes);
  }

  Step step(ResponseWriter& w) override { return collecting_ ? collect(w) : emit(w); }

  // The page will not be finished: the directory and the room taken from the
  // budget go back now, not when the reply is dropped.
  void stop() override {
    grown_.reset();
    window_.release();
    dir_.reset();
  }

 private:
  void count(size_t ListingCounts::*what) {
    if (limits_.counts) ++(limits_.counts->*what);
  }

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
      if (grown_) {
        if (!grown_->add(entryName, isDirectory)) return abandonGrownPass();
        continue;
      }
      ++counted_;
      countedBytes_ += entryName.size();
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
    if (grown_) {
      grown_->startTaking();
    } else {
      // What the next pass will find: every name counted but those written now.
      leftNames_ = counted_ - window_.keptNames();
      leftBytes_ = countedBytes_ - window_.keptNameBytes();
      window_.startTaking();
    }
    collecting_ = false;
    return Step::More;
  }

  // The next pass, over the names above the last one written: with room from
  // the budget for all of them, in one pass; otherwise in a window again.
  void startPass() {
    bounded_ = true;
    window_.clear();
    counted_ = 0;
    countedBytes_ = 0;
    ::rewinddir(dir_.get());
    count(&ListingCounts::passes);
    collecting_ = true;
    if (limits_.budget == nullptr) return;
    auto grown = std::make_unique<RunWindow>(*limits_.budget, limits_.sortedAtOnce);
    if (!grown->reserve(leftNames_, leftBytes_)) return;
    grown_ = std::move(grown);
    window_.release();
    count(&ListingCounts::grownPasses);
  }

  // The budget has no room for a name of the grown pass (names were added
  // since they were counted, or other listings took the room): the pass
  // starts again in a window.
  Step abandonGrownPass() {
    grown_.reset();
    count(&ListingCounts::abandoned);
    counted_ = 0;
    countedBytes_ = 0;
    ::rewinddir(dir_.get());
    count(&ListingCounts::passes);
    return Step::More;
  }

  Step emit(ResponseWriter& w) {
    // A HEAD reply carries no body: once its header block is settled, the
    // rest of the page changes nothing.
    if (w.bodyIgnored()) return Step::Done;
    size_t written = 0;
    if (grown_) {
      while (!grown_->empty() && written < limits_.bytesPerStep) {
        const bool isDirectory = grown_->takeSmallest(shown_);
        written += writeLine(w, isDirectory);
      }
      if (!grown_->empty()) return Step::More;
      grown_.reset();  // it kept every name left
      w.write("</pre>\n");
      return Step::Done;
    }
    while (!window_.empty() && written < limits_.bytesPerStep) {
      const Slot slot = window_.takeSmallest();
      shown_.assign(window_.name(slot));
      if (window_.empty() && window_.dropped()) bound_.assign(shown_);
      written += writeLine(w, slot.isDirectory);
    }
    if (!window_.empty()) return Step::More;
    if (window_.dropped()) {
      startPass();  // the names above the last one written
      return Step::More;
    }
    w.write("</pre>\n");
    return Step::Done;
  }

  // Writes the line of the name in shown_; its length.
  size_t writeLine(ResponseWriter& w, bool isDirectory) {
    if (isDirectory) shown_.push_back('/');
    line_.assign("<a href=\"");
    appendListingLinkTarget(line_, shown_);
    line_.append("\">");
    appendHtmlEscaped(line_, shown_);
    line_.append("</a>\n");
    w.write(line_);
    return line_.size();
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
  std::unique_ptr<RunWindow> grown_;  // the pass keeps every name left
  bool collecting_ = true;
  bool bounded_ = false;
  std::string bound_;  // every name up to this one has been written
  // Of the pass in a window: the names above its bound, and their bytes.
  size_t counted_ = 0, countedBytes_ = 0;
  // The names a pass after it will find, as far as it knows.
  size_t leftNames_ = 0, leftBytes_ = 0;
  std::string shown_, line_;
};

}  // namespace

void appendListingLinkTarget(std::string& out, std::string_view shownName) {
  std::string_view first = shownName.substr(0, shownName.find('/'));
  if (first.find(':') != std::string_view::npos) out.append("./");
  appendEscapedPath(out, shownName);
}

void serveDirectoryListing(ResponseWriter& w, UniqueFd dir, std::string name, const ListingLimits& limits) {
  w.continueWith(std::make_unique<DirectoryListing>(std::move(dir), std::move(name), limits), limits.stepsInHandler);
}

}  // namespace tovrin
