#include "clientcore/client.hpp"

#include "accessstatus/accessstatus.hpp"
#include "obfs/obfs.hpp"
#include "proto/addr.hpp"
#include "proto/key.hpp"
#include "proto/proto.hpp"
#include "video/client.hpp"

#include <boost/algorithm/string/predicate.hpp>

namespace vantu::clientcore {
namespace {

using PairResult = boost::system::result<mux::PairTransport, DetailedError>;

std::string joinHostPort(const std::string& host, const std::string& port) {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool decodeKey(std::string_view hex, accessstatus::PublicKey& out) {
    if (hex.size() != 2 * out.size()) {
        return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexDigit(hex[2 * i]);
        const int lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

asio::awaitable<transport::StreamResult> pinnedDial(transport::DialFunc dial, std::string host,
                                                    asio::ip::address ip, asiox::Context ctx,
                                                    std::string network, std::string address) {
    std::string target = address;
    const auto hp = splitHostPort(address);
    if (hp && boost::algorithm::iequals(proto::NormalizeHost(hp->first), host)) {
        target = joinHostPort(ip.to_string(), hp->second);
    }
    co_return co_await dial(ctx, network, target);
}

// One address of the endpoint walk: the whole transport is rebuilt around a dialler pinned to
// `ip`, so every attempt gets a fresh wrapper or video client.
asio::awaitable<error_code> tryAddress(asiox::Context probe, asio::ip::address ip,
                                       asiox::Context poolCtx, mux::AttemptFunc attempt, Config cfg,
                                       std::string host, std::string keyHex) {
    Config pinned = cfg;
    pinned.Dial = pinEndpoint(cfg.Dial, cfg.Mode, host, ip);
    const std::optional<asiox::Context> session = poolCtx;
    auto built = pairTransport(session, pinned, keyHex);
    if (!built) {
        co_return built.error().code;
    }
    const mux::PairTransport transport = *built;
    co_return co_await attempt(probe, transport);
}

asio::awaitable<error_code> tryEndpoints(asiox::Context poolCtx, mux::AttemptFunc attempt,
                                         Config cfg, std::string host, std::string keyHex,
                                         diag::Logger log) {
    const std::shared_ptr<EndpointCache> cache = cfg.EndpointCache;
    const TryAddressFunc perAddress = [poolCtx, attempt, cfg, host, keyHex](
                                          const asiox::Context& probe,
                                          const asio::ip::address& ip) {
        return tryAddress(probe, ip, poolCtx, attempt, cfg, host, keyHex);
    };
    const error_code ec = co_await cache->connect(poolCtx, host, log, perAddress);
    co_return ec;
}

}  // namespace

boost::system::result<std::pair<std::string, std::string>, DetailedError> splitHostPort(
    std::string_view address) {
    const std::string text(address);
    const auto fail = [&text](const char* why) {
        return DetailedError{make_error_code(Error::errMissingPort),
                             "address " + text + ": " + why};
    };
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("missing port in address");
    }
    std::string_view host = address.substr(0, colon);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) {
            return fail("missing ']' in address");
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return fail("too many colons in address");
    }
    return std::pair<std::string, std::string>(std::string(host),
                                               std::string(address.substr(colon + 1)));
}

transport::DialFunc pinEndpoint(transport::DialFunc dial, const std::string& mode, std::string host,
                                asio::ip::address ip) {
    if (!dial) {
        dial = transport::TCPDialer(mode == "video" ? asiox::Clock::duration(videoConnectTimeout)
                                                    : transport::tcpConnectTimeout);
    }
    return [dial, host = std::move(host), ip](const asiox::Context& ctx, const std::string& network,
                                              const std::string& address) {
        return pinnedDial(dial, host, ip, ctx, network, address);
    };
}

PairResult pairTransport(const std::optional<asiox::Context>& session, const Config& cfg) {
    return pairTransport(session, cfg, accessstatus::BuildVerificationKey());
}

PairResult pairTransport(const std::optional<asiox::Context>& session, const Config& cfg,
                         std::string_view statusKeyHex) {
    mux::PairTransport out;
    std::string hint;
    if (cfg.ManagedKey) {
        hint = proto::KeyHint(cfg.PSK);
        if (!statusKeyHex.empty()) {
            accessstatus::PublicKey key{};
            if (!decodeKey(statusKeyHex, key)) {
                return detailed(make_error_code(Error::errInvalidStatusKey));
            }
            std::string status = cfg.StatusAddress;
            if (status.empty() && cfg.Mode == "http-chunked") {
                // The chunked disguise runs on a web front whose plain-HTTP side is port 80.
                auto hp = splitHostPort(cfg.Server);
                if (!hp) {
                    return hp.error();
                }
                status = joinHostPort(hp->first, "80");
            } else if (status.empty()) {
                status = cfg.Server;
            }
            out.CheckAccess = accessstatus::NewCheck(status, key, cfg.PSK, cfg.Dial);
        }
    }

    if (cfg.Mode == "video") {
        auto dialer =
            video::DialerForSession(session, cfg.Server, cfg.PSK, hint, cfg.Logger, cfg.Dial);
        if (!dialer) {
            return detailed(dialer.error());
        }
        out.DialPair = std::move(*dialer);
        return out;
    }

    obfs::Config wc;
    wc.Host = cfg.Host;
    wc.Gzip = cfg.Gzip;
    wc.KeyHint = hint;
    auto wrapper = obfs::New(cfg.Mode, std::move(wc));
    if (!wrapper) {
        return DetailedError{wrapper.error().code, wrapper.error().text};
    }
    const transport::DialFunc dial = cfg.Dial ? cfg.Dial : transport::TCPDialer();
    out.Dial = transport::DialLegWith(dial, cfg.Server, *wrapper);
    return out;
}

boost::system::result<std::shared_ptr<mux::Pool>, DetailedError> NewPool(
    const asio::any_io_executor& ex, Config cfg) {
    return NewPool(ex, std::move(cfg), accessstatus::BuildVerificationKey());
}

boost::system::result<std::shared_ptr<mux::Pool>, DetailedError> NewPool(
    const asio::any_io_executor& ex, Config cfg, std::string_view statusKeyHex) {
    if (cfg.Host.empty()) {
        cfg.Host = cfg.Server;
    }
    mux::Config pc;
    pc.Caps = proto::CapUDP;
    pc.PSK = cfg.PSK;
    pc.Pairs = cfg.Pairs;
    pc.Device = cfg.Device;
    pc.Logger = cfg.Logger;

    auto transport = pairTransport(std::nullopt, cfg, statusKeyHex);
    if (!transport) {
        return transport.error();
    }
    pc.Dial = transport->Dial;
    pc.DialPair = transport->DialPair;
    pc.CheckAccess = transport->CheckAccess;

    if (cfg.EndpointCache && cfg.ManagedKey && cfg.Device) {
        auto hp = splitHostPort(cfg.Server);
        if (!hp) {
            return hp.error();
        }
        error_code notIP;
        asio::ip::make_address(hp->first, notIP);
        if (notIP) {
            std::string host = proto::NormalizeHost(hp->first);
            std::string keyHex(statusKeyHex);
            diag::Logger log = cfg.Logger;
            pc.TryEndpoints = [cfg, host, keyHex, log](const asiox::Context& ctx,
                                                       mux::AttemptFunc attempt) {
                return tryEndpoints(ctx, std::move(attempt), cfg, host, keyHex, log);
            };
        }
    }
    return mux::Pool::NewPool(ex, std::move(pc));
}

}  // namespace vantu::clientcore
