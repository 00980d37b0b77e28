#include "testserver/http_acceptor.hpp"

#include "obfs/http_chunked.hpp"
#include "textx/hex.hpp"

namespace vantu::testserver {
namespace {

class HTTPChunkedAcceptor final : public LegAcceptor {
public:
    explicit HTTPChunkedAcceptor(bool gzip) : wrapper_(settings(gzip)) {}

    asio::awaitable<boost::system::result<AcceptedLeg>> Accept(
        std::unique_ptr<asiox::ByteStream> raw, asiox::Context ctx) override {
        asiox::ByteStream* stream = raw.get();
        // A slow client fails by the announcement deadline; a shutdown closes the connection.
        // The request parser holds on to `raw` until it returns, and the arrangement is
        // withdrawn right after, so the pointer never outlives the connection.
        stream->setDeadline(ctx.deadline());
        auto reg = ctx.afterCancel([stream] { stream->close(); });
        auto leg = co_await wrapper_.ServerAccept(std::move(raw));
        reg.withdraw();
        if (!leg) {
            co_return leg.error();
        }
        if (ctx.isDone()) {
            leg->Body->close();
            co_return ctx.err();
        }
        // The body layers pass deadlines through to the raw connection.
        leg->Body->setDeadline(asiox::noDeadline);
        AcceptedLeg out;
        out.role = leg->Role;
        // The parser accepted exactly 32 hexadecimal digits.
        textx::hexDecode(leg->SessionID, out.sessionID);
        out.keyHint = std::move(leg->KeyHint);
        out.body = std::move(leg->Body);
        co_return out;
    }

private:
    static obfs::Config settings(bool gzip) {
        obfs::Config cfg;
        cfg.Gzip = gzip;
        return cfg;
    }

    obfs::HttpChunked wrapper_;
};

}  // namespace

std::shared_ptr<LegAcceptor> NewHTTPChunkedAcceptor(bool gzip) {
    return std::make_shared<HTTPChunkedAcceptor>(gzip);
}

}  // namespace vantu::testserver
