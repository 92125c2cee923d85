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

namespace {

constexpr unsigned char kIpv4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Writes `v` in decimal at `out`, as "%u" does; returns the end.
char* writeDecimal(char* out, unsigned v) {
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

PeerAddress::PeerAddress(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return;
  if (addr->sa_family == AF_INET) {
    if (len < static_cast<socklen_t>(sizeof(sockaddr_in))) return;
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    std::memcpy(bytes_, &in.sin_addr, 4);
    port_ = ntohs(in.sin_port);
    family_ = Family::V4;
  } else if (addr->sa_family == AF_INET6) {
    if (len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return;
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    port_ = ntohs(in6.sin6_port);
    if (std::memcmp(&in6.sin6_addr, kIpv4MappedPrefix, sizeof kIpv4MappedPrefix) == 0) {
      std::memcpy(bytes_, reinterpret_cast<const unsigned char*>(&in6.sin6_addr) + 12, 4);
      family_ = Family::V4;
    } else {
      std::memcpy(bytes_, &in6.sin6_addr, 16);
      scope_ = in6.sin6_scope_id;
      family_ = Family::V6;
    }
  }
}

std::string PeerAddress::text() const {
  switch (family_) {
    case Family::None: return "";
    case Family::V4: {
      // Every request's text is made here (most peers are IPv4, many of
      // them mapped), so it is written by hand rather than with snprintf.
      char buf[21];  // "255.255.255.255:65535"
      char* end = buf;
      for (int i = 0; i < 4; ++i) {
        if (i > 0) *end++ = '.';
        end = writeDecimal(end, bytes_[i]);
      }
      *end++ = ':';
      end = writeDecimal(end, port_);
      return std::string(buf, static_cast<size_t>(end - buf));
    }
    case Family::V6: {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port_);
      std::memcpy(&in6.sin6_addr, bytes_, 16);
      in6.sin6_scope_id = scope_;
      return peerAddressText(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    }
  }
  return "";
}

}  // namespace tovrin
