#include "testserver/leg_acceptor.hpp"

#include "asiox/errors.hpp"
#include "testserver/errors.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>

namespace vantu::testserver {
namespace {

using asiox::use_nothrow;

class PlainAcceptor final : public LegAcceptor {
public:
    asio::awaitable<boost::system::result<AcceptedLeg>> Accept(
        std::unique_ptr<asiox::ByteStream> raw, asiox::Context ctx) override {
        asiox::ByteStream* stream = raw.get();
        // The deadline of the context reaches the read through the stream's own deadline, so
        // that a slow client fails with "i/o timeout"; a shutdown closes the connection.
        stream->setReadDeadline(ctx.deadline());
        auto reg = ctx.afterCancel([stream] { stream->close(); });
        std::array<std::uint8_t, preambleLen> preamble{};
        std::size_t got = 0;
        // Reads into exactly the preamble's room, so no byte of the record stream is taken.
        while (got < preamble.size()) {
            auto [ec, n] = co_await stream->async_read_some(
                asio::buffer(preamble.data() + got, preamble.size() - got), use_nothrow);
            got += n;
            if (ec) {
                if (ec == asio::error::eof && got > 0) {
                    co_return asiox::Error::unexpectedEOF;
                }
                co_return ec;
            }
        }
        reg.withdraw();
        stream->setReadDeadline(asiox::noDeadline);
        if (ctx.isDone()) {
            co_return ctx.err();
        }
        const std::uint8_t role = preamble[0];
        if (role != proto::RoleUp && role != proto::RoleDown) {
            co_return Error::errPreamble;
        }
        AcceptedLeg leg;
        leg.role = static_cast<proto::Role>(role);
        std::copy(preamble.begin() + 1, preamble.end(), leg.sessionID.begin());
        leg.body = std::move(raw);
        co_return leg;
    }
};

}  // namespace

std::shared_ptr<LegAcceptor> NewPlainAcceptor() {
    return std::make_shared<PlainAcceptor>();
}

}  // namespace vantu::testserver
