#pragma once

#include "asiox/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantu::mux {

enum class Error {
    errClosed = 1,        // "mux: pair closed"
    errProtocol,          // "mux: protocol violation"
    errRekey,             // "mux: rekey"
    errHealth,            // "mux: health timeout"
    errStreamClose,       // "mux: FIN could not be queued"
    errUDPControl,        // "mux: UDP lifecycle frame could not be sent"
    errReset,             // "mux: stream reset"
    errTimeout,           // "mux: i/o timeout"
    ErrPoolClosed,        // "mux: pool closed"
    ErrNoHealthyPair,     // "mux: no healthy pair"
    errPoolConfig,        // "mux: positive pair count and dialer required"
    errPoolStarted,       // "mux: pool already started"
    ErrUDPUnsupported,    // "mux: server does not support UDP"
    ErrDatagramDropped,   // "mux: datagram queue is full"
    ErrDatagramTooLarge,  // "mux: datagram exceeds the payload limit"
    ErrDatagramDenied,    // "mux: peer refused the UDP association"
};

const asiox::ClassifiedCategory& category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace vantu::mux

template <>
struct boost::system::is_error_code_enum<vantu::mux::Error> : std::true_type {};
