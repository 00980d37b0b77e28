/*
 * Gives the multiplexer's Error values their texts and their timeout flag through a Boost.System
 * error category. An Error turned into an error_code carries its number and a pointer to the
 * single object that category() returns, and message() and isTimeout() later work from that number
 * alone.
 */
#include "mux/errors.hpp"

namespace vantu::mux {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "mux"; }

    std::string message(int ev) const override {
        // The switch has no default, so a compiler that checks enum switches can point out an
        // enumerator without a text. Numbers outside the enum, such as 0, fall through to the text
        // after it.
        switch (static_cast<Error>(ev)) {
            case Error::errClosed:
                return "mux: pair closed";
            case Error::errProtocol:
                return "mux: protocol violation";
            case Error::errRekey:
                return "mux: rekey";
            case Error::errHealth:
                return "mux: health timeout";
            case Error::errStreamClose:
                return "mux: FIN could not be queued";
            case Error::errUDPControl:
                return "mux: UDP lifecycle frame could not be sent";
            case Error::errReset:
                return "mux: stream reset";
            case Error::errTimeout:
                return "mux: i/o timeout";
            case Error::ErrPoolClosed:
                return "mux: pool closed";
            case Error::ErrNoHealthyPair:
                return "mux: no healthy pair";
            case Error::errPoolConfig:
                return "mux: positive pair count and dialer required";
            case Error::errPoolStarted:
                return "mux: pool already started";
            case Error::ErrUDPUnsupported:
                return "mux: server does not support UDP";
            case Error::ErrDatagramDropped:
                return "mux: datagram queue is full";
            case Error::ErrDatagramTooLarge:
                return "mux: datagram exceeds the payload limit";
            case Error::ErrDatagramDenied:
                return "mux: peer refused the UDP association";
        }
        return "mux: unknown error";
    }

    // A stream's deadline error reports itself as a timeout, like a network timeout.
    bool isTimeout(int ev) const override { return ev == static_cast<int>(Error::errTimeout); }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    // Built on the first call and kept for the rest of the program, since every error_code made
    // from an Error points at it.
    static const Category instance;
    return instance;
}

}  // namespace vantu::mux
