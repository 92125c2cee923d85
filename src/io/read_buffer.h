#pragma once
// The bytes a connection has received and not yet used: a request that came
// in pieces, or what followed the last one.
//
// A client that sends a large header block and then stalls makes the server
// hold what it sent until the block ends; this buffer keeps that cost close to
// the bytes themselves. It grows by a quarter at a time (a std::string doubles,
// and a reserve() doubles too), and from kMapThreshold bytes on its storage is
// a mapping of its own: growing it moves pages rather than copying bytes, and
// freeing it gives the memory back to the system at once, whatever the
// allocator's own threshold has grown to after earlier large frees.
#include <cstddef>
#include <string_view>

namespace tovrin {

class ReadBuffer {
 public:
  static constexpr size_t kMapThreshold = 128 * 1024;

  ReadBuffer() = default;
  ~ReadBuffer() { release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }

  // Throws std::bad_alloc when the storage cannot grow.
  void append(const char* bytes, size_t n);
  // For tests: from now on, buffers on this thread fail to grow past `bytes`
  // (std::bad_alloc), as when memory runs out; SIZE_MAX lifts it.
  static void limitGrowthOnThisThread(size_t bytes);
  void assign(const char* bytes, size_t n) {
    size_ = 0;
    append(bytes, n);
  }
  // Drops the first n bytes (at most size()).
  void consume(size_t n);
  void clear() { size_ = 0; }
  // Frees the storage; the buffer is then empty.
  void release();
  // Gives back the part of a mapped storage that the bytes held no longer
  // need (after a large header block has been taken); all of it when empty.
  // Small storage is kept for the bytes that follow.
  void trim();

 private:
  void reserve(size_t need);
  void moveTo(size_t capacity);

  // The storage is a mapping exactly when it is that large.
  bool mapped() const { return capacity_ >= kMapThreshold; }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tovrin
