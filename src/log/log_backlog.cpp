#include "log/log_backlog.h"

#include <algorithm>
#include <utility>

namespace tovrin {

LogTicket LogBacklog::append(std::string_view bytes) {
  pending_.append(bytes);
  queued_ += bytes.size();
  return queued_;
}

std::string_view LogBacklog::next() {
  if (offset_ == writing_.size()) {
    // The bytes handed out are all written: the queued ones go next. The two
    // buffers swap, so their capacity is reused instead of reallocated.
    writing_.clear();
    offset_ = 0;
    writing_.swap(pending_);
    // A stall can leave megabytes here; they are not kept once written.
    if (pending_.capacity() > 65536) std::string().swap(pending_);
  }
  return std::string_view(writing_).substr(offset_);
}

void LogBacklog::wrote(size_t n) {
  n = std::min(n, writing_.size() - offset_);
  offset_ += n;
  written_ += n;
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
  return ready;
}

}  // namespace tovrin
