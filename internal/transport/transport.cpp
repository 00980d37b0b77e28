#include "transport/transport.hpp"

#include <utility>

namespace vantu::transport {
namespace {

asio::awaitable<obfs::StreamResult> dialLeg(DialFunc dial, std::string address,
                                            std::shared_ptr<obfs::Wrapper> wrapper,
                                            asiox::Clock::duration wrapperTimeout,
                                            asiox::Context ctx, proto::Role role,
                                            obfs::SessionID id) {
    const std::string network = "tcp";
    auto conn = co_await dial(ctx, network, address);
    if (!conn) {
        const error_code ec = conn.error();
        co_return obfs::DetailedError(ec, "dial tcp " + address + ": " + ec.message());
    }
    std::unique_ptr<asiox::ByteStream> raw = std::move(*conn);

    // The wrapper's exchange is bounded by the connection's deadline, the earlier of its own
    // limit and the context's deadline, so that it fails with the connection's "i/o timeout".
    raw->setDeadline(ctx.withTimeout(wrapperTimeout).deadline());

    // The wrapper keeps the raw connection alive until it returns, and the arrangement is
    // withdrawn right after, so the pointer never outlives the connection.
    asiox::ByteStream* rawPtr = raw.get();
    asiox::Registration onCancel = ctx.afterCancel([rawPtr] { rawPtr->close(); });
    auto wrapped = co_await wrapper->ClientLeg(std::move(raw), role, id);
    onCancel.withdraw();
    if (!wrapped) {
        // The wrapper dropped, and so closed, the raw connection.
        co_return wrapped.error();
    }
    // Wrapped connections pass deadlines through to the raw connection.
    (*wrapped)->setDeadline(asiox::noDeadline);
    co_return std::move(*wrapped);
}

}  // namespace

mux::DialLegFunc DialLegWith(DialFunc dial, std::string address,
                             std::shared_ptr<obfs::Wrapper> wrapper,
                             asiox::Clock::duration wrapperTimeout) {
    return [dial = std::move(dial), address = std::move(address), wrapper = std::move(wrapper),
            wrapperTimeout](const asiox::Context& ctx, proto::Role role,
                            std::array<std::uint8_t, 16> id) {
        return dialLeg(dial, address, wrapper, wrapperTimeout, ctx, role, id);
    };
}

}  // namespace vantu::transport
