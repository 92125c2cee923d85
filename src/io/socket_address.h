#pragma once
// Socket addresses as text, for the log.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin {

// The peer address text: "192.0.2.7:51234" (also for an IPv4-mapped IPv6
// peer), "[2001:db8::1]:40000", "[fe80::1%eth0]:40000". Empty for an address
// family other than IPv4 and IPv6 or a length too short for its family.
std::string peerAddressText(const sockaddr* addr, socklen_t len);

// A connection's peer address text as peerAddressText() makes it, made once
// when the connection is accepted and kept in 24 bytes: a connection keeps
// its peer for as long as it lives, idle ones included (bench/idle_conns.py
// measures them), and a std::string of it would take 32 bytes, and an
// allocation besides for any text longer than 15 bytes. Every IPv4 text and
// the short IPv6 ones ("[::1]:40000") are kept inline; a longer one is kept
// in an allocation of its own.
class PeerAddress {
 public:
  // No address: the text is empty.
  PeerAddress() = default;
  PeerAddress(const sockaddr* addr, socklen_t len);
  PeerAddress(PeerAddress&& o) noexcept;
  PeerAddress& operator=(const PeerAddress&) = delete;
  ~PeerAddress();

  std::string_view text() const;

 private:
  static constexpr std::size_t kTag = 23;  // the byte that says where the text is
  static constexpr std::size_t kInline = kTag;
  static constexpr unsigned char kOnHeap = 0xff;

  void assign(std::string_view text);
  bool onHeap() const { return bytes_[kTag] == kOnHeap; }
  char* heapText() const;

  // Inline: the text in the first bytes and its length in the last. On the
  // heap: the pointer to it in the first eight, its length in the next four,
  // kOnHeap in the last.
  unsigned char bytes_[kTag + 1] = {};
};

}  // namespace tovrin
