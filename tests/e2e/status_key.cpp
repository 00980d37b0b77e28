// The access-status verification key of the client that the end-to-end tests run: the public
// half of a key made when the build is configured, whose private half the test server signs
// with. It stands in for the build setting, which a release takes from the service operator.
#include "accessstatus/accessstatus.hpp"

namespace vantu::accessstatus {

std::string_view BuildVerificationKey() {
    return VANTU_TEST_ACCESS_STATUS_KEY;
}

}  // namespace vantu::accessstatus
