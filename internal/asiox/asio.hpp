#pragma once

// The few Asio names every coroutine in the project uses, without <boost/asio.hpp>.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>

namespace vantu {
namespace asio = boost::asio;
using boost::system::error_code;
}  // namespace vantu

namespace vantu::asiox {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

/// "No deadline": the default-constructed time point, as a zero time means none.
inline constexpr TimePoint noDeadline{};

/// The default completion token of coroutines: errors come back as values.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace vantu::asiox
