/*
 * Gives a test process a closed-off network with its own name lookup, plus the certificates and
 * the web service it talks to there. Sandbox::enter has to succeed before mapToLoopback is of use,
 * since it sets the path of the hosts file that mapToLoopback rewrites. makeTestPKI drives the
 * openssl command to write two authorities and three leaf certificates into one folder and returns
 * their paths. startWebService launches the service and takes its address from the line it
 * announces.
 */
#include "sandbox.hpp"

#include "textx/host_port.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantu::testing {
namespace {

// ASSERT_EQ returns from this helper only, so after a failed command the callers still run on,
// with the test already marked as failed.
void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runProcess(argv, "");
    ASSERT_EQ(r.status, 0) << "openssl " << args[0] << ": " << r.err;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

void makeAuthority(const std::string& dir, const std::string& name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2",
             "-subj", "/CN=vantu " + name, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign"});
}

void makeLeaf(const std::string& dir, const std::string& ca, const std::string& name,
              const std::string& altNames) {
    const std::string ext = dir + "/" + name + ".ext";
    writeFile(ext, "subjectAltName=" + altNames + "\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj",
             "/CN=vantu " + name});
    // The alternative names come from the extension file, as the signing request carries none.
    // -CAcreateserial makes the authority's serial number file when there is none yet.
    openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/" + ca + ".pem",
             "-CAkey", dir + "/" + ca + ".key", "-CAcreateserial", "-days", "2", "-out",
             dir + "/" + name + ".pem", "-extfile", ext});
}

std::string bindOver(const std::string& file, const char* target) {
    if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        return std::string("bind-mounting over ") + target + ": " + std::strerror(errno);
    }
    return {};
}

}  // namespace

std::string Sandbox::hostsFile_;

TestPKI makeTestPKI(const std::string& dir, const std::vector<std::string>& names) {
    std::string alt = "IP:127.0.0.1";
    for (const auto& n : names) {
        alt += ",DNS:" + n;
    }
    makeAuthority(dir, "ca");
    makeAuthority(dir, "stranger-ca");
    makeLeaf(dir, "ca", "service", alt);
    makeLeaf(dir, "stranger-ca", "stranger", alt);
    makeLeaf(dir, "ca", "wrong-host", "DNS:elsewhere.test");
    return TestPKI{dir + "/ca.pem",        dir + "/service.pem",  dir + "/service.key",
                   dir + "/stranger.pem",  dir + "/stranger.key", dir + "/wrong-host.pem",
                   dir + "/wrong-host.key"};
}

WebService startWebService(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VANTU_WEBSERVICE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    WebService s;
    std::string line;
    s.process = BackgroundProcess::start(argv, line);
    constexpr std::string_view prefix = "listening ";
    if (s.process && line.starts_with(prefix)) {
        s.address = line.substr(prefix.size());
        if (const auto hp = textx::splitHostPortNumber(s.address)) {
            s.port = hp->port;
        }
    }
    return s;
}

std::string Sandbox::enter(const std::string& dir) {
    static std::string outcome = "not tried";
    // Both success (empty) and an earlier failure are handed back as they were, so the namespaces
    // are set up at most once.
    if (outcome.empty() || outcome != "not tried") {
        return outcome;
    }
    if (::geteuid() != 0) {
        return outcome = "needs root for a private network and hosts file";
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return outcome = std::string("unshare: ") + std::strerror(errno);
    }
    // Mounts made from here on stay in this process's mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return outcome = std::string("private mounts: ") + std::strerror(errno);
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Loopback starts out down in a new network namespace. The current flags are read first and
    // IFF_UP is added to them before they are written back, so the other flags survive.
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) {
        ::close(s);
    }
    if (!up) {
        return outcome = std::string("loopback up: ") + std::strerror(errno);
    }
    hostsFile_ = dir + "/hosts";
    writeFile(hostsFile_, "127.0.0.1 localhost\n");
    // Names missing from the hosts file go to a name server on loopback, with one try of one
    // second, so an unanswered lookup ends soon.
    writeFile(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    // The file must exist before it can be mounted, and its path is kept for later rewrites.
    outcome = bindOver(hostsFile_, "/etc/hosts");
    if (outcome.empty()) {
        outcome = bindOver(dir + "/resolv.conf", "/etc/resolv.conf");
    }
    return outcome;
}

void Sandbox::mapToLoopback(const std::vector<std::string>& names) {
    // Written in place: the bind mount follows the file, not its name.
    std::string text = "127.0.0.1 localhost\n";
    for (const auto& n : names) {
        text += "127.0.0.1 " + n + "\n";
    }
    writeFile(hostsFile_, text);
}

}  // namespace vantu::testing
