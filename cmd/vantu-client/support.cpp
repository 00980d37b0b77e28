#include "fatal.hpp"
#include "start.hpp"

namespace vantu::client {

boost::system::error_code runSupport(std::string_view /*operation*/, int /*inputFd*/,
                                     int /*outputFd*/) {
    // The support operations are not part of this build yet.
    fatal("support mode is not available in this build");
}

}  // namespace vantu::client
