#pragma once

#include "support/child_process.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vantu::testing {

/// Certificates made at test time with the openssl command.
struct TestPKI {
    /// The authority the client is told to trust (through SSL_CERT_FILE).
    std::string caFile;
    /// A certificate for every name the tests use, from that authority.
    std::string certFile, keyFile;
    /// The same names, from an authority nobody trusts.
    std::string strangerCertFile, strangerKeyFile;
    /// From the trusted authority, but for another name only.
    std::string wrongHostCertFile, wrongHostKeyFile;
};

/// Makes the three certificates and two authorities in `dir` for `names` (and 127.0.0.1).
/// Fails the test when openssl does.
TestPKI makeTestPKI(const std::string& dir, const std::vector<std::string>& names);

/// A running vantu-webservice.
struct WebService {
    std::unique_ptr<BackgroundProcess> process;
    /// The first listener's address, "127.0.0.1:PORT".
    std::string address;
    unsigned short port = 0;
};

/// Starts vantu-webservice with `args`; fails the test when it does not come up.
WebService startWebService(const std::vector<std::string>& args);

/// A private world for one test process, so that the real client reaches the local test
/// service under the names it uses in production: the process gets a network of its own
/// (only loopback, so nothing leaves the machine and ports such as 443 are free) and a mount
/// table of its own in which /etc/hosts and /etc/resolv.conf are private files. Programs it
/// starts share both. Needs root; nothing outside the process changes.
class Sandbox {
public:
    /// Enters the sandbox once per process; empty on success, else why it cannot be had.
    static std::string enter(const std::string& dir);

    /// Rewrites the private hosts file: each of `names` resolves to 127.0.0.1, any other name
    /// is looked up at the private name server (the test service), which knows none.
    static void mapToLoopback(const std::vector<std::string>& names);

private:
    static std::string hostsFile_;
};

}  // namespace vantu::testing
