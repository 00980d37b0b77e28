// Addresses between sockets and the wire: IPv4, IPv6 and the IPv4-mapped form a dual-stack
// socket reports, which peers must see as the IPv4 address it is.
#include "mux/ip_addr.hpp"

#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantu::mux {
namespace {

namespace ip = boost::asio::ip;

struct ConversionCase {
    std::string ip;
    proto::AddrType type;
    proto::IPBytes bytes;
    std::string back;  // the address ToIP gives for the result
};

TEST(IPAddr, ConvertsBothWaysWithMappedIPv4AsIPv4) {
    const proto::IPBytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<ConversionCase> cases = {
        {"127.0.0.1", proto::AddrIPv4, {127, 0, 0, 1}, "127.0.0.1"},
        {"0.0.0.0", proto::AddrIPv4, {0, 0, 0, 0}, "0.0.0.0"},
        {"::ffff:192.0.2.7", proto::AddrIPv4, {192, 0, 2, 7}, "192.0.2.7"},
        {"2001:db8::1", proto::AddrIPv6, v6, "2001:db8::1"},
        {"::1", proto::AddrIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
    };
    for (const auto& c : cases) {
        const proto::Addr a = ToAddr(ip::udp::endpoint(ip::make_address(c.ip), 5353));
        EXPECT_EQ(a.Type, c.type) << c.ip;
        EXPECT_EQ(a.IP, c.bytes) << c.ip;
        EXPECT_EQ(a.Port, 5353) << c.ip;
        EXPECT_TRUE(a.Host.empty()) << c.ip;
        const auto back = ToIP(a);
        ASSERT_TRUE(back.has_value()) << c.ip;
        EXPECT_EQ(*back, ip::make_address(c.back)) << c.ip;
    }

    // 16 bytes in the mapped form read as IPv4 whatever the type says.
    proto::Addr mapped;
    mapped.Type = proto::AddrIPv6;
    mapped.IP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
    EXPECT_EQ(ToIP(mapped), std::optional(ip::make_address("10.1.2.3")));

    // A name and bytes of no IP length name no IP address.
    proto::Addr name;
    name.Type = proto::AddrDomain;
    name.Host = "localhost";
    EXPECT_FALSE(ToIP(name).has_value());
    proto::Addr odd;
    odd.Type = proto::AddrIPv4;
    odd.IP = {1, 2, 3, 4, 5};
    EXPECT_FALSE(ToIP(odd).has_value());
}

TEST(IPAddr, LoopbackInEveryForm) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},        {"127.8.9.10", true}, {"::1", true},
        {"::ffff:127.0.0.1", true}, {"10.0.0.5", false},  {"192.168.1.2", false},
        {"::ffff:10.0.0.5", false}, {"fe80::1", false},   {"0.0.0.0", false},
    };
    for (const auto& [text, loopback] : cases) {
        EXPECT_EQ(IsLoopback(ip::make_address(text)), loopback) << text;
    }
}

}  // namespace
}  // namespace vantu::mux
