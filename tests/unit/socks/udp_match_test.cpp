// Which clients a UDP ASSOCIATE serves: the request's address against the client's own, in
// both address families and in the IPv4-mapped form a dual-stack listener reports.
#include "socks/udp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::socks {
namespace {

namespace ip = boost::asio::ip;

proto::Addr ipAddr(const std::string& text, std::uint16_t port = 0) {
    const ip::address a = ip::make_address(text);
    proto::Addr out;
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        out.Type = proto::AddrIPv4;
        out.IP = b;
    } else {
        const auto b = a.to_v6().to_bytes();
        out.Type = proto::AddrIPv6;
        out.IP = b;
    }
    out.Port = port;
    return out;
}

// Sets the type and the name and resolves nothing, so the localhost row tests the name itself and
// not an address looked up for it.
proto::Addr hostAddr(const std::string& host) {
    proto::Addr out;
    out.Type = proto::AddrDomain;
    out.Host = host;
    return out;
}

struct MatchCase {
    std::string name;
    proto::Addr requested;
    // Parsed with make_address in the loop, so it must be an IP literal; a mapped peer reaches the
    // matcher still mapped.
    std::string peer;
    bool matches;
};

TEST(UDPAssociate, TheRequestedAddressMustNameThisClient) {
    const std::vector<MatchCase> cases = {
        {"unspecified IPv4", ipAddr("0.0.0.0"), "127.0.0.1", true},
        {"unspecified IPv6 from an IPv4 client", ipAddr("::"), "127.0.0.1", true},
        {"own address with a port", ipAddr("127.0.0.1", 5353), "127.0.0.1", true},
        {"own address, mapped, against an IPv4 client", ipAddr("::ffff:127.0.0.1"), "127.0.0.1",
         true},
        {"own address against a mapped client", ipAddr("127.0.0.1"), "::ffff:127.0.0.1", true},
        {"own IPv6 address", ipAddr("::1"), "::1", true},
        {"another loopback address", ipAddr("127.0.0.2"), "127.0.0.1", false},
        {"IPv6 loopback against an IPv4 client", ipAddr("::1"), "127.0.0.1", false},
        {"localhost", hostAddr("localhost"), "::1", true},
        {"another name", hostAddr("localhost.example"), "127.0.0.1", false},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so the row's name is printed to tell which
    // one failed.
    for (const auto& c : cases) {
        EXPECT_EQ(matchesUDPRequest(c.requested, ip::make_address(c.peer)), c.matches) << c.name;
    }
}

}  // namespace
}  // namespace vantu::socks
