// The compact peer address a connection keeps: its text is the accepted
// address's text, byte for byte.
#include "io/socket_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tovrin {
namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address v4(const char* ip, uint16_t port) {
  Address a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, ip, &in->sin_addr), 1) << ip;
  a.length = sizeof(sockaddr_in);
  return a;
}

Address v6(const char* ip, uint16_t port, uint32_t scope = 0) {
  Address a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, ip, &in6->sin6_addr), 1) << ip;
  a.length = sizeof(sockaddr_in6);
  return a;
}

TEST(PeerAddress, ItsTextIsTheAcceptedAddressText) {
  const unsigned loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  std::vector<Address> cases = {
      v4("192.0.2.7", 51234),
      v4("0.0.0.0", 0),
      v4("255.255.255.255", 65535),
      v4("10.0.0.1", 9),
      v4("127.0.0.1", 40000),
      v6("::ffff:192.0.2.7", 51234),
      v6("::ffff:0.0.0.0", 0),
      v6("2001:db8::1", 40000),
      v6("::1", 8080),
      v6("::", 1),
      v6("1:0:0:2:0:0:0:3", 1),
      v6("::1.2.3.4", 1),
      v6("::fffe:1.2.3.4", 1),
      v6("fe80::1", 40000, loopback),
      v6("fe80::1", 40000, 4000000000u),
      // Longer than a connection keeps inline: kept on the heap.
      v6("2001:db8:85a3:1234:5678:8a2e:370:7334", 65535),
      v6("fe80:1:2:3:4:5:6:7", 65535, loopback),
  };
  // Too short for its family, and another family: no text.
  Address short4 = v4("192.0.2.7", 1);
  short4.length -= 1;
  Address short6 = v6("::1", 1);
  short6.length = sizeof(sockaddr_in);
  Address unix;
  unix.storage.ss_family = AF_UNIX;
  unix.length = sizeof(sockaddr);
  cases.insert(cases.end(), {short4, short6, unix});
  for (const Address& a : cases) {
    const std::string expected = peerAddressText(a.get(), a.length);
    EXPECT_EQ(PeerAddress(a.get(), a.length).text(), expected);
  }
  EXPECT_EQ(PeerAddress(v6("::ffff:192.0.2.7", 51234).get(), sizeof(sockaddr_in6)).text(), "192.0.2.7:51234");
  EXPECT_EQ(PeerAddress().text(), "");
  EXPECT_EQ(PeerAddress(nullptr, 0).text(), "");
}

// A connection takes its peer over from the accept: the text moves with it,
// inline or not, and the one it came from is left empty.
TEST(PeerAddress, MovesWithItsText) {
  for (const Address& a : {v4("255.255.255.255", 65535), v6("2001:db8:85a3:1234:5678:8a2e:370:7334", 65535)}) {
    const std::string expected = peerAddressText(a.get(), a.length);
    PeerAddress from(a.get(), a.length);
    PeerAddress to(std::move(from));
    EXPECT_EQ(to.text(), expected);
    EXPECT_EQ(from.text(), "");  // NOLINT(bugprone-use-after-move): a moved-from address is empty
  }
  static_assert(sizeof(PeerAddress) == 24);
}

}  // namespace
}  // namespace tovrin
