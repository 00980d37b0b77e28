#pragma once

#include "asiox/asio.hpp"
#include "asiox/byte_stream.hpp"
#include "obfs/errors.hpp"
#include "proto/proto.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// Leg wrappers: how one leg of a pair is announced to the server and disguised before the
/// sealed record stream starts on it.
namespace vantu::obfs {

using proto::SessionID;

/// Settings of a wrapper.
struct Config {
    /// Value of the Host header and of the Origin/Referer host; empty means "localhost".
    std::string Host;
    /// User agent; empty means a random browser profile (the client always leaves it empty).
    std::string UA;
    /// Gzip-encode both directions of an HTTP-chunked leg.
    bool Gzip = false;
    /// Answer to requests that are not legs; used only when accepting.
    std::vector<std::uint8_t> DecoyPage;
    /// Key hint for managed keys, else empty.
    std::string KeyHint;
};

/// The accepting side's view of one leg.
struct AcceptedLeg {
    proto::Role Role = proto::RoleUp;
    /// The session id as the 32 lowercase hexadecimal digits of the request.
    std::string SessionID;
    std::string KeyHint;
    std::string Host;
    /// The connection that carries the leg's record stream.
    std::unique_ptr<asiox::ByteStream> Body;
};

/// A leg's connection, or why there is none, with its detail (say, the quoted status line).
using StreamResult = boost::system::result<std::unique_ptr<asiox::ByteStream>, DetailedError>;
using LegResult = boost::system::result<AcceptedLeg>;

/// Announces and disguises legs.
///
/// Thread safety: a wrapper is shared by every leg that a transport dials; its state is
/// read-only after creation.
class Wrapper {
public:
    virtual ~Wrapper() = default;

    /// Announces one leg on the freshly connected `raw` and returns the connection on which
    /// the record stream runs (possibly `raw` itself). `raw` stays alive until the returned
    /// awaitable completes; on error it is destroyed (and so closed).
    /// Cancellation: closing `raw` from elsewhere ends a waiting step with an error.
    virtual asio::awaitable<StreamResult> ClientLeg(std::unique_ptr<asiox::ByteStream> raw,
                                                    proto::Role role, SessionID id) = 0;

    /// Reads a client's announcement from an accepted connection and answers it. Used by the
    /// test server only.
    virtual asio::awaitable<LegResult> ServerAccept(std::unique_ptr<asiox::ByteStream> raw) = 0;
};

/// Builds the wrapper named `name`: "" or "none" give the plain preamble, "http-chunked" the
/// chunked HTTP disguise. Any other name fails with "obfs: unknown wrapper " + name.
boost::system::result<std::shared_ptr<Wrapper>, DetailedError> New(std::string_view name,
                                                                   Config cfg);

}  // namespace vantu::obfs
