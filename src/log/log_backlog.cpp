#include "log/log_backlog.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tovrin {

namespace {

constexpr size_t kPage = 4096;

size_t roundUpToPage(size_t n) { return (n + kPage - 1) / kPage * kPage; }

}  // namespace

LogBacklog::~LogBacklog() {
  for (Block& b : blocks_) free(b);
}

LogBacklog::Block LogBacklog::allocate(size_t capacity) {
  Block b;
  if (capacity >= kMapThreshold) {
    capacity = roundUpToPage(capacity);
    void* m = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    b.data = static_cast<char*>(m);
  } else {
    b.data = static_cast<char*>(std::malloc(capacity));
    if (b.data == nullptr) throw std::bad_alloc();
  }
  b.capacity = capacity;
  held_ += capacity;
  return b;
}

void LogBacklog::free(Block& b) {
  if (b.data == nullptr) return;
  if (b.capacity >= kMapThreshold) ::munmap(b.data, b.capacity);
  else
    std::free(b.data);
  held_ -= b.capacity;
  b.data = nullptr;
}

LogTicket LogBacklog::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().sealed || blocks_.back().size == blocks_.back().capacity) {
      // Each block doubles the one before, so a long stall takes few of them,
      // and a large line gets a block its size at once; none is larger than
      // kLargestBlock, so a drained block is freed soon.
      const size_t last = blocks_.empty() ? 0 : blocks_.back().capacity;
      const size_t want = std::clamp(std::max(2 * last, bytes.size()), kSmallestBlock, kLargestBlock);
      blocks_.push_back(allocate(want));
    }
    Block& tail = blocks_.back();
    const size_t n = std::min(bytes.size(), tail.capacity - tail.size);
    std::memcpy(tail.data + tail.size, bytes.data(), n);
    tail.size += n;
    // Counted as they are copied: when a block cannot be had, the bytes
    // already copied are still accounted for and leave.
    queued_ += n;
    bytes.remove_prefix(n);
  }
  return queued_;
}

std::string_view LogBacklog::next() {
  // Blocks written in full are freed in wrote(); the front one has bytes left
  // or is the one being filled.
  if (blocks_.empty()) return {};
  Block& front = blocks_.front();
  front.sealed = true;
  return std::string_view(front.data + front.offset, front.size - front.offset);
}

void LogBacklog::wrote(size_t n) {
  if (blocks_.empty()) return;
  Block& front = blocks_.front();
  // Only the front block is ever handed out.
  if (!front.sealed) return;
  n = std::min(n, front.size - front.offset);
  front.offset += n;
  written_ += n;
  if (front.offset == front.size) {
    free(front);
    blocks_.pop_front();
  }
}

void LogBacklog::whenDone(LogTicket t, std::function<void()> fn) {
  if (done(t)) {
    fn();
    return;
  }
  waiting_.push_back(Waiting{t, std::move(fn)});
}

std::vector<std::function<void()>> LogBacklog::takeDone() {
  std::vector<std::function<void()>> ready;
  if (waiting_.empty()) return ready;
  // Few entries: one per batch of lines waiting.
  std::stable_sort(waiting_.begin(), waiting_.end(),
                   [](const Waiting& a, const Waiting& b) { return a.ticket < b.ticket; });
  size_t i = 0;
  while (i < waiting_.size() && done(waiting_[i].ticket)) {
    ready.push_back(std::move(waiting_[i].fn));
    ++i;
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(i));
  // A stall can leave thousands of entries (one per event-loop turn that
  // waited); their storage goes once they are all told.
  if (waiting_.empty()) std::vector<Waiting>().swap(waiting_);
  return ready;
}

}  // namespace tovrin
