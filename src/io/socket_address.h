#pragma once
// Socket addresses as text, for the log.
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace tovrin {

// The peer address text: "192.0.2.7:51234" (also for an IPv4-mapped IPv6
// peer), "[2001:db8::1]:40000", "[fe80::1%eth0]:40000". Empty for an address
// family other than IPv4 and IPv6 or a length too short for its family.
std::string peerAddressText(const sockaddr* addr, socklen_t len);

// A connection's peer as accepted, kept in 24 bytes and written out as
// peerAddressText() would when a request or a line needs the text: a
// connection keeps its peer for as long as it lives, idle ones included,
// and the text would take a string of 32 bytes and, for IPv6, an
// allocation besides. An IPv4-mapped IPv6 peer is kept as the IPv4 peer it
// is. The name of a scope (an interface) is looked up when the text is made.
class PeerAddress {
 public:
  // No address: the text is empty.
  PeerAddress() = default;
  PeerAddress(const sockaddr* addr, socklen_t len);

  std::string text() const;

 private:
  enum class Family : uint8_t { None, V4, V6 };
  unsigned char bytes_[16] = {};  // IPv4: the first four
  uint32_t scope_ = 0;
  uint16_t port_ = 0;  // host order
  Family family_ = Family::None;
};

}  // namespace tovrin
