#include "asiox/tcp_stream.hpp"

#include "asiox/errors.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>

namespace vantu::asiox {

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

TcpStream::~TcpStream() {
    error_code ignored;
    socket_.close(ignored);
}

error_code TcpStream::shutdownSend() {
    if (closed_) {
        return Error::closed;
    }
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return ec;
}

error_code TcpStream::close() {
    if (closed_) {
        return {};
    }
    closed_ = true;
    error_code ec;
    socket_.close(ec);
    return ec;
}

std::optional<asio::ip::address> TcpStream::localAddress() const {
    error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) {
        return std::nullopt;
    }
    return ep.address();
}

void TcpStream::readSomeImpl(asio::mutable_buffer b, IoHandler h) {
    if (closed_) {
        postResult(std::move(h), {Error::closed, 0});
        return;
    }
    auto slot = asio::get_associated_cancellation_slot(h);
    socket_.async_read_some(
        b, asio::bind_cancellation_slot(
               slot, [this, h = std::move(h)](error_code ec, std::size_t n) mutable {
                   // An operation ended by our own close reports the closed connection.
                   if (ec == asio::error::operation_aborted && closed_) {
                       ec = Error::closed;
                   }
                   std::move(h)(ec, n);
               }));
}

void TcpStream::writeSomeImpl(const ConstBuffers& b, IoHandler h) {
    if (closed_) {
        postResult(std::move(h), {Error::closed, 0});
        return;
    }
    auto slot = asio::get_associated_cancellation_slot(h);
    socket_.async_write_some(
        b, asio::bind_cancellation_slot(
               slot, [this, h = std::move(h)](error_code ec, std::size_t n) mutable {
                   if (ec == asio::error::operation_aborted && closed_) {
                       ec = Error::closed;
                   }
                   std::move(h)(ec, n);
               }));
}

}  // namespace vantu::asiox
