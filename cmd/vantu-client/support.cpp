// The support run: one operation for the desktop application, its request read from standard
// input and its answer written to standard output, then the process ends.
#include "asiox/context.hpp"
#include "desktopsupport/diagnostics.hpp"
#include "desktopsupport/json_io.hpp"
#include "desktopsupport/publicip.hpp"
#include "desktopsupport/service.hpp"
#include "desktopsupport/update.hpp"
#include "keyname/keyname.hpp"
#include "start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <cerrno>
#include <unistd.h>

namespace vantu::client {
namespace {

namespace ds = desktopsupport;
using boost::system::result;
using ds::json::value;

// Reads and decodes the request of the operations that take one. The same `limit` is given to the
// read and the decoder, and an error from either is returned before the operation does any work.
template <class T>
result<T> readRequest(int fd, std::size_t limit) {
    auto bytes = ds::readLimited(fd, limit);
    if (!bytes) {
        return bytes.error();
    }
    T request;
    if (auto ec = ds::DecodeInput(*bytes, limit, request)) {
        return ec;
    }
    return request;
}

// write may take only part of the text, so the loop continues from `done`: if 4 of 10 bytes went
// out, the next call gets the 6 bytes from offset 4. Empty text succeeds without a call.
error_code writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Interrupted before any byte was written: `done` is unchanged, so the same range is tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return error_code(errno, boost::system::system_category());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

asio::awaitable<result<value>> update(asiox::Context ctx, int in) {
    // This read is not awaited, so it holds up the event loop until it returns; runSupport's loop
    // has only this one operation to serve.
    auto req = readRequest<ds::UpdateRequest>(in, ds::maxUpdateRequestBytes);
    if (!req) {
        co_return req.error();
    }
    auto offer = co_await ds::CheckUpdate(ctx, ds::DirectClient(),
                                          std::string(ds::ServiceBaseURL()), "darwin", *req);
    if (!offer) {
        co_return offer.error();
    }
    co_return ds::toJSON(*offer);
}

asio::awaitable<result<value>> collect(asiox::Context ctx, int in) {
    auto req = readRequest<ds::CollectRequest>(in, ds::maxCollectRequestBytes);
    if (!req) {
        co_return req.error();
    }
    // Collect gives a plain report, not a result, so the request is the only source of an error
    // value here.
    const ds::Report report = co_await ds::Collect(ctx, std::move(*req));
    co_return ds::toJSON(report);
}

// The request is itself a ds::Report, the type that collect answers with.
asio::awaitable<result<value>> send(asiox::Context ctx, int in) {
    auto report = readRequest<ds::Report>(in, ds::MaxReportBytes);
    if (!report) {
        co_return report.error();
    }
    auto sent = co_await ds::SendReport(ctx, ds::DirectClient(), std::string(ds::ServiceBaseURL()),
                                        std::move(*report));
    if (!sent) {
        co_return sent.error();
    }
    co_return ds::toJSON(*sent);
}

asio::awaitable<result<value>> keyName(asiox::Context ctx, int in) {
    auto req = readRequest<keyname::Request>(in, keyname::maxRequestBytes);
    if (!req) {
        co_return req.error();
    }
    auto name = co_await keyname::Fetch(ctx, ds::DirectClient(), std::string(ds::ServiceBaseURL()),
                                        std::move(req->Key));
    // A key without a name is an answer, not a failure.
    if (!name && name.error() != keyname::Error::ErrNotFound) {
        co_return name.error();
    }
    // For ErrNotFound `name` holds no value, so the response carries an empty string and counts as
    // success.
    co_return keyname::toJSON(keyname::Response{name ? *name : std::string()});
}

// Takes no descriptor because it has no request. PublicIP gives a plain string, so there is no
// error value to pass on.
asio::awaitable<result<value>> publicIP(asiox::Context ctx) {
    std::string ip = co_await ds::PublicIP(ctx, ds::DirectClient());
    ds::json::object answer;
    answer["ip"] = std::move(ip);
    co_return value(std::move(answer));
}

}  // namespace

/// `desktopSupport`: runs `action` with its request from `in` and writes its answer to `out`
/// as indented JSON and a line feed. Standard input is not read for "public-ip".
asio::awaitable<error_code> desktopSupport(asiox::Context ctx, std::string action, int in,
                                           int out) {
    // An unknown action matches no branch and leaves this error in place, so it ends without
    // reading `in` or writing `out`.
    result<value> answer = ds::Error::ErrInvalidAction;
    if (action == "update") {
        answer = co_await update(ctx, in);
    } else if (action == "collect") {
        answer = co_await collect(ctx, in);
    } else if (action == "send") {
        answer = co_await send(ctx, in);
    } else if (action == "key-name") {
        answer = co_await keyName(ctx, in);
    } else if (action == "public-ip") {
        answer = co_await publicIP(ctx);
    }
    if (!answer) {
        co_return answer.error();
    }
    co_return writeAll(out, ds::writeIndented(*answer));
}

error_code runSupport(std::string_view operation, int inputFd, int outputFd) {
    asio::io_context io;
    // Fails until the operation reports otherwise, so an exception is a failure too.
    error_code outcome = ds::Error::ErrInvalidAction;
    // The operation name is copied into a string so that the coroutine does not depend on the
    // caller's view. `outcome` can be captured by reference because io.run() below finishes the
    // work before this function returns.
    asio::co_spawn(io,
                   desktopSupport(asiox::Context::background(io.get_executor()),
                                  std::string(operation), inputFd, outputFd),
                   [&outcome](std::exception_ptr e, error_code ec) {
                       // With an exception, `ec` is only a default value, which would read as
                       // success; skipping it keeps the initial error.
                       if (!e) {
                           outcome = ec;
                       }
                   });
    io.run();
    return outcome;
}

}  // namespace vantu::client
