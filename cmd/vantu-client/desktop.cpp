#include "fatal.hpp"
#include "start.hpp"

namespace vantu::client {

int runDesktop(const StartArgs& /*args*/) {
    // The upstream, the loopback proxies and the control channel are not part of this build yet.
    fatal("desktop mode is not available in this build");
}

}  // namespace vantu::client
