#pragma once

#include "obfs/obfs.hpp"

#include <cstddef>

namespace vantu::obfs {

/// Bytes of the plain leg announcement: the role byte, then the session id.
inline constexpr std::size_t preambleLen = 1 + proto::SessionIDLen;

/// The plain leg: a 17-byte preamble in one write, then the raw connection itself.
class Passthrough final : public Wrapper {
public:
    asio::awaitable<StreamResult> ClientLeg(std::unique_ptr<asiox::ByteStream> raw,
                                            proto::Role role, SessionID id) override;
    /// Reads the preamble; the role must be up or down.
    asio::awaitable<LegResult> ServerAccept(std::unique_ptr<asiox::ByteStream> raw) override;
};

}  // namespace vantu::obfs
