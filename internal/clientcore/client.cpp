/*
 * Turns a client configuration into a connection pool. NewPool has pairTransport build the way to
 * connect, either a dialler of whole pairs for video mode or a wrapped single-leg dialler, and
 * adds an access check when a managed key and a status key are present. If the server is given by
 * name and an endpoint cache and device are set, the pool also gets a TryEndpoints function. That
 * one lets the cache walk the name's addresses and rebuilds the transport for each, through the
 * same pairTransport, around a dialler pinned to the address.
 */
#include "clientcore/client.hpp"

#include "accessstatus/accessstatus.hpp"
#include "obfs/obfs.hpp"
#include "proto/addr.hpp"
#include "proto/key.hpp"
#include "proto/proto.hpp"
#include "textx/hex.hpp"
#include "textx/host_port.hpp"
#include "video/client.hpp"

#include <boost/algorithm/string/predicate.hpp>

namespace vantu::clientcore {
namespace {

using PairResult = boost::system::result<mux::PairTransport, DetailedError>;

// Splits the server address; the error names the address, as the system splitter's does.
boost::system::result<textx::HostPort, DetailedError> splitServer(std::string_view address) {
    auto hp = textx::splitHostPort(address);
    if (!hp) {
        return DetailedError{hp.error(),
                             "address " + std::string(address) + ": " + hp.error().message()};
    }
    return *hp;
}

// The parameters are taken by value because the coroutine frame must own them: the dial function
// that starts it receives only references.
asio::awaitable<transport::ConnResult> pinnedDial(transport::DialFunc dial, std::string host,
                                                  asio::ip::address ip, asiox::Context ctx,
                                                  std::string network, std::string address) {
    std::string target = address;
    const auto hp = textx::splitHostPort(address);
    // Only the pinned name is redirected, and its port is kept: name:443 becomes ip:443. A
    // different host, such as a separate status address, or an address that does not split is
    // dialled as given. Only the address side is normalised here, so the caller must pass host
    // already normalised.
    if (hp && boost::algorithm::iequals(proto::NormalizeHost(hp->host), host)) {
        target = textx::joinHostPort(ip.to_string(), hp->port);
    }
    co_return co_await dial(ctx, network, target);
}

// One address of the endpoint walk: the whole transport is rebuilt around a dialler pinned to
// `ip`, so every attempt gets a fresh wrapper or video client.
asio::awaitable<error_code> tryAddress(asiox::Context probe, asio::ip::address ip,
                                       asiox::Context poolCtx, mux::AttemptFunc attempt, Config cfg,
                                       std::string host, std::string keyHex) {
    // Only the dialler changes in the copy. Server and Host keep the name, so whatever is built
    // from them is the same for each address.
    Config pinned = cfg;
    pinned.Dial = pinEndpoint(cfg.Dial, cfg.Mode, host, ip);
    // The transport is tied to the pool's context, while the probe context is passed only to the
    // attempt itself.
    const std::optional<asiox::Context> session = poolCtx;
    auto built = pairTransport(session, pinned, keyHex);
    if (!built) {
        // A failed build counts as this address's result; the walk receives the code without the
        // detail text.
        co_return built.error().code;
    }
    const mux::PairTransport transport = *built;
    co_return co_await attempt(probe, transport);
}

asio::awaitable<error_code> tryEndpoints(asiox::Context poolCtx, mux::AttemptFunc attempt,
                                         Config cfg, std::string host, std::string keyHex,
                                         diag::Logger log) {
    // NewPool installs this path only when the cache is set, so the pointer is used without a
    // check.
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

transport::DialFunc pinEndpoint(transport::DialFunc dial, const std::string& mode, std::string host,
                                asio::ip::address ip) {
    // The default has to be chosen here: once wrapped, the dialler is no longer empty, so later
    // fallbacks for an empty one, like that in pairTransport, do not apply. Video mode needs its
    // own connect timeout for the same reason.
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
    // Without a managed key the hint stays empty and no access check is set. With a managed key
    // but no status key, the hint is still sent on to the transport and only the check is left
    // out.
    if (cfg.ManagedKey) {
        hint = proto::KeyHint(cfg.PSK);
        if (!statusKeyHex.empty()) {
            accessstatus::PublicKey key{};
            if (!textx::hexDecode(statusKeyHex, key)) {
                return detailed(make_error_code(Error::errInvalidStatusKey));
            }
            std::string status = cfg.StatusAddress;
            // An explicit status address wins in every mode. Otherwise http-chunked keeps the
            // server's host and swaps the port, so name:8443 gives name:80, and other modes use
            // the server address unchanged.
            if (status.empty() && cfg.Mode == "http-chunked") {
                // The chunked disguise runs on a web front whose plain-HTTP side is port 80.
                auto hp = splitServer(cfg.Server);
                if (!hp) {
                    return hp.error();
                }
                status = textx::joinHostPort(hp->host, "80");
            } else if (status.empty()) {
                status = cfg.Server;
            }
            out.CheckAccess = accessstatus::NewCheck(status, key, cfg.PSK, cfg.Dial);
        }
    }

    // Video mode fills DialPair and returns, leaving Dial empty; the other modes do the opposite.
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
    // This must come before cfg is used or captured below, so that the first transport and the
    // per-address ones see the same Host. The default includes the port, as Server does.
    if (cfg.Host.empty()) {
        cfg.Host = cfg.Server;
    }
    mux::Config pc;
    pc.Caps = proto::CapUDP;
    pc.PSK = cfg.PSK;
    pc.Pairs = cfg.Pairs;
    pc.Device = cfg.Device;
    pc.Logger = cfg.Logger;

    // No pool exists yet, so there is no session context to pass. Building now also makes a bad
    // mode or status key fail NewPool itself.
    auto transport = pairTransport(std::nullopt, cfg, statusKeyHex);
    if (!transport) {
        return transport.error();
    }
    pc.Dial = transport->Dial;
    pc.DialPair = transport->DialPair;
    pc.CheckAccess = transport->CheckAccess;

    if (cfg.EndpointCache && cfg.ManagedKey && cfg.Device) {
        auto hp = splitServer(cfg.Server);
        if (!hp) {
            return hp.error();
        }
        error_code notIP;
        // The parse serves only as a test: a literal IP leaves notIP clear and needs no address
        // walk, so TryEndpoints stays unset.
        asio::ip::make_address(hp->host, notIP);
        if (notIP) {
            std::string host = proto::NormalizeHost(hp->host);
            // The view may not outlive this call, whereas the function below is kept by the pool,
            // so it captures an owned copy.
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
