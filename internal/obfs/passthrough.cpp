/*
 * Announces a leg with one role byte and the session id, then hands on the same connection
 * unchanged. The client does not wait for an answer, and the accepting side sends none. The reader
 * asks for exactly the preamble's length, so record bytes that follow at once stay in the stream
 * for the next reader.
 */
#include "obfs/passthrough.hpp"

#include "asiox/errors.hpp"
#include "textx/hex.hpp"

#include <boost/asio/read.hpp>

#include <algorithm>
#include <array>

namespace vantu::obfs {

asio::awaitable<StreamResult> Passthrough::ClientLeg(std::unique_ptr<asiox::ByteStream> raw,
                                                     proto::Role role, SessionID id) {
    std::array<std::uint8_t, preambleLen> preamble{};
    preamble[0] = static_cast<std::uint8_t>(role);
    std::copy(id.begin(), id.end(), preamble.begin() + 1);
    auto [ec, n] = co_await asiox::writeAll(*raw, asiox::ConstBuffers::of(asio::buffer(preamble)));
    (void)n;
    if (ec) {
        co_return ec;
    }
    co_return std::move(raw);
}

asio::awaitable<LegResult> Passthrough::ServerAccept(std::unique_ptr<asiox::ByteStream> raw) {
    std::array<std::uint8_t, preambleLen> preamble{};
    auto [ec, n] = co_await asio::async_read(*raw, asio::buffer(preamble), asiox::use_nothrow);
    if (ec) {
        // A close before the first byte stays a plain eof; one after 1 to 16 bytes is a cut-off
        // preamble.
        co_return n > 0 && ec == asio::error::eof ? error_code(asiox::Error::unexpectedEOF) : ec;
    }
    if (preamble[0] != proto::RoleUp && preamble[0] != proto::RoleDown) {
        co_return Error::errBadRequest;
    }
    AcceptedLeg leg;
    leg.Role = static_cast<proto::Role>(preamble[0]);
    leg.SessionID = textx::hexEncode(std::span(preamble).subspan(1));
    leg.Body = std::move(raw);
    co_return leg;
}

}  // namespace vantu::obfs
