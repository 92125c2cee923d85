#include "io/frame_slab.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "io/aligned_block.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tovrin {

namespace {

constexpr std::size_t kAlign = alignof(std::max_align_t);
constexpr std::size_t kSmallestSlot = 64;

// A freed slot holds the next freed one of its block in its first bytes and
// is otherwise out of bounds: under AddressSanitizer a frame used after it
// ended is reported as it would be from the allocator.
void poison([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
}
void unpoison([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}
void* nextFree(void* slot) {
  unpoison(slot, sizeof(void*));
  void* next;
  std::memcpy(&next, slot, sizeof next);
  poison(slot, sizeof(void*));
  return next;
}

}  // namespace

// A block's header, at the start of its kBlockBytes-aligned mapping; the
// slots follow it.
struct FrameSlab::Block {
  FrameSlab* slab;
  Block* prev = nullptr;  // in the slab's open_ list
  Block* next = nullptr;
  bool inOpen = false;
  Block* prevAll = nullptr;  // in the slab's all_ list
  Block* nextAll = nullptr;
  void* free = nullptr;    // the last slot freed, which holds the one before
  std::size_t used = 0;    // frames allocated
  std::size_t bumped = 0;  // slots handed out at least once, from the first

  explicit Block(FrameSlab* s) : slab(s) {}
  static constexpr std::size_t headerBytes() { return (sizeof(Block) + kAlign - 1) / kAlign * kAlign; }
  char* slot(std::size_t i) { return reinterpret_cast<char*>(this) + headerBytes() + i * slab->slotBytes_; }
  static Block* of(void* frame) {
    return reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(frame) & ~(kBlockBytes - 1));
  }
};

FrameSlab::~FrameSlab() {
  while (all_ != nullptr) {
    Block* b = all_;
    all_ = b->nextAll;
    unpoison(b, kBlockBytes);
    unmapAlignedBlock(b, kBlockBytes);
  }
}

FrameSlab::Block* FrameSlab::newBlock() {
  void* at = mapAlignedBlock(kBlockBytes);
  unpoison(at, kBlockBytes);
  Block* b = new (at) Block(this);
  b->nextAll = all_;
  if (all_ != nullptr) all_->prevAll = b;
  all_ = b;
  ++blocks_;
  return b;
}

void FrameSlab::pushFront(Block* b) noexcept {
  b->prev = nullptr;
  b->next = open_;
  if (open_ != nullptr) open_->prev = b;
  open_ = b;
  b->inOpen = true;
}

void FrameSlab::unlink(Block* b) noexcept {
  if (b->prev != nullptr) b->prev->next = b->next;
  else
    open_ = b->next;
  if (b->next != nullptr) b->next->prev = b->prev;
  b->prev = b->next = nullptr;
  b->inOpen = false;
}

void* FrameSlab::allocate(std::size_t size) {
  if (slotBytes_ == 0) {
    slotBytes_ = std::max(kSmallestSlot, (size + kAlign - 1) / kAlign * kAlign);
    slotsPerBlock_ = (kBlockBytes - Block::headerBytes()) / slotBytes_;
  } else if (size > slotBytes_) {
    throw std::logic_error("frame slab: a frame larger than the slab's");
  }
  Block* b = open_;
  if (b == nullptr) {
    b = newBlock();
    pushFront(b);
  }
  void* p;
  if (b->free != nullptr) {
    p = b->free;
    b->free = nextFree(p);
  } else {
    p = b->slot(b->bumped++);
  }
  unpoison(p, slotBytes_);
  ++b->used;
  ++live_;
  if (b->used == slotsPerBlock_) unlink(b);
  return p;
}

void FrameSlab::free(void* frame) noexcept {
  Block* b = Block::of(frame);
  FrameSlab& s = *b->slab;
  std::memcpy(frame, &b->free, sizeof b->free);
  b->free = frame;
  poison(frame, s.slotBytes_);
  if (!b->inOpen) s.pushFront(b);
  --b->used;
  --s.live_;
}

void FrameSlab::destroyLive() {
  // The live frames first: destroying one frees its slot.
  std::vector<void*> live;
  live.reserve(live_);
  for (Block* b = all_; b != nullptr; b = b->nextAll) {
    std::vector<bool> freed(b->bumped, false);
    for (void* f = b->free; f != nullptr; f = nextFree(f))
      freed[static_cast<std::size_t>(static_cast<char*>(f) - b->slot(0)) / slotBytes_] = true;
    for (std::size_t i = 0; i < b->bumped; ++i)
      if (!freed[i]) live.push_back(b->slot(i));
  }
  for (void* f : live) std::coroutine_handle<>::from_address(f).destroy();
}

void FrameSlab::releaseEmptyBlocks() noexcept {
  for (Block* b = open_; b != nullptr;) {
    Block* next = b->next;
    if (b->used == 0) {
      unlink(b);
      if (b->prevAll != nullptr) b->prevAll->nextAll = b->nextAll;
      else
        all_ = b->nextAll;
      if (b->nextAll != nullptr) b->nextAll->prevAll = b->prevAll;
      --blocks_;
      unpoison(b, kBlockBytes);
      unmapAlignedBlock(b, kBlockBytes);
    }
    b = next;
  }
}

}  // namespace tovrin
