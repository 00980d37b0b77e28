#include "fatal.hpp"
#include "start.hpp"

namespace vantu::client {

int runPlain(const StartArgs& /*args*/) {
    // The tunnel pool and the local frontends are not part of this build yet.
    fatal("plain mode is not available in this build");
}

}  // namespace vantu::client
