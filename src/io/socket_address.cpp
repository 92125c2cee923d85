#include "io/socket_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace tovrin {

namespace {

std::string ipv4Text(const unsigned char b[4]) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// RFC 5952 text of an IPv6 address: lower-case hexadecimal groups without
// leading zeros, the first longest run of two or more zero groups written as
// "::". Written here rather than taken from inet_ntop, which prints the old
// IPv4-compatible addresses (::a.b.c.d) in dotted form.
std::string ipv6Text(const unsigned char b[16]) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];

  int runStart = -1, runLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > runLength) {
      runStart = i;
      runLength = j - i;
    }
    i = j;
  }
  if (runLength < 2) runStart = -1;

  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      out.append("::");
      i += runLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    int n = std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

}  // namespace

std::string peerAddressText(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return "";
  if (addr->sa_family == AF_INET) {
    if (len < static_cast<socklen_t>(sizeof(sockaddr_in))) return "";
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    unsigned char b[4];
    std::memcpy(b, &in.sin_addr, 4);
    return ipv4Text(b) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    if (len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return "";
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    unsigned char b[16];
    std::memcpy(b, &in6.sin6_addr, 16);
    std::string port = std::to_string(ntohs(in6.sin6_port));
    // A dual-stack socket hands IPv4 peers over as ::ffff:a.b.c.d; they are
    // IPv4 peers all the same.
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0) return ipv4Text(b + 12) + ":" + port;

    std::string text = "[" + ipv6Text(b);
    if (in6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      text.push_back('%');
      if (if_indextoname(in6.sin6_scope_id, name) != nullptr) {
        text.append(name);
      } else {
        text.append(std::to_string(in6.sin6_scope_id));
      }
    }
    return text + "]:" + port;
  }
  return "";
}

PeerAddress::PeerAddress(const sockaddr* addr, socklen_t len) { assign(peerAddressText(addr, len)); }

PeerAddress::PeerAddress(PeerAddress&& o) noexcept {
  std::memcpy(bytes_, o.bytes_, sizeof bytes_);
  o.bytes_[kTag] = 0;
}

PeerAddress::~PeerAddress() {
  if (onHeap()) delete[] heapText();
}

void PeerAddress::assign(std::string_view text) {
  if (text.size() <= kInline) {
    std::memcpy(bytes_, text.data(), text.size());
    bytes_[kTag] = static_cast<unsigned char>(text.size());
    return;
  }
  // At most a few dozen bytes: an IPv6 address with its scope and port.
  const uint32_t size = static_cast<uint32_t>(text.size());
  char* heap = new char[size];
  std::memcpy(heap, text.data(), size);
  std::memcpy(bytes_, &heap, sizeof heap);
  std::memcpy(bytes_ + sizeof heap, &size, sizeof size);
  bytes_[kTag] = kOnHeap;
}

char* PeerAddress::heapText() const {
  char* heap;
  std::memcpy(&heap, bytes_, sizeof heap);
  return heap;
}

std::string_view PeerAddress::text() const {
  if (onHeap()) {
    uint32_t size;
    std::memcpy(&size, bytes_ + sizeof(char*), sizeof size);
    return std::string_view(heapText(), size);
  }
  return std::string_view(reinterpret_cast<const char*>(bytes_), bytes_[kTag]);
}

}  // namespace tovrin
