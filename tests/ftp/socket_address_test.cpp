// Addresses as messages show them: a link-local IPv6 address keeps its zone,
// also on the data connections made from the control connection's peer.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/transport_internal.h"

namespace nozzlefetch::ftp {
namespace {

// Resolves the text and formats only the first address found, so each case checks resolve and
// toString together. A failed resolve comes back as text starting with "error: ", which the
// caller's comparison then prints as the mismatch.
std::string shown(const std::string& address) {
  auto resolved = resolve(address);
  if (!resolved.ok()) return "error: " + resolved.error().message();
  return resolved->front().toString();
}

TEST(SocketAddress, ShowsTheZoneOfALinkLocalAddress) {
  // The system assigns interface numbers, so the index of lo is looked up here; the last case
  // feeds that number in and expects the name back.
  const std::string loIndex = std::to_string(if_nametoindex("lo"));
  struct Case {
    std::string address;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:990", "127.0.0.1:990"},
      {"[::1]:990", "[::1]:990"},
      {"[fe80::1234%lo]:990", "[fe80::1234%lo]:990"},
      {"[fe80::1234%" + loIndex + "]:21", "[fe80::1234%lo]:21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(shown(c.address), c.shown);
  }
  auto resolved = resolve("[fe80::1234%lo]:990");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->front().withPort(40000).toString(), "[fe80::1234%lo]:40000");
}

TEST(SocketAddress, AZoneWithoutAnInterfaceNameShowsItsNumber) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(990);
  // The value is above 2147483647, so passing it through a signed 32-bit integer would print
  // -294967296 instead.
  in6.sin6_scope_id = 4000000000u;  // no such interface
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr), 1);
  SocketAddress address;
  std::memcpy(address.storage.data(), &in6, sizeof in6);
  address.length = sizeof in6;
  EXPECT_EQ(address.toString(), "[fe80::1%4000000000]:990");
}

}  // namespace
}  // namespace nozzlefetch::ftp
