#pragma once
// Socket addresses as text, for the log.
#include <sys/socket.h>

#include <string>

namespace tovrin {

// The peer address text: "192.0.2.7:51234" (also for an IPv4-mapped IPv6
// peer), "[2001:db8::1]:40000", "[fe80::1%eth0]:40000". Empty for an address
// family other than IPv4 and IPv6 or a length too short for its family.
std::string peerAddressText(const sockaddr* addr, socklen_t len);

}  // namespace tovrin
