#include "startup.hpp"

#include "clientcore/device.hpp"
#include "fatal.hpp"
#include "proto/device.hpp"

#include <algorithm>

namespace vantu::client {

Startup sharedStartup(const StartArgs& args) {
    const Options& opts = args.options;
    Startup s;
    s.mode = opts.obfs;
    s.server = opts.server;
    const bool managed = !args.key.Host.empty();

    // An access link names its server: the transport defaults to "video" and the address
    // follows from the link, unless the command line says otherwise.
    if (managed) {
        if (!opts.wasSet("obfs")) {
            s.mode = "video";
        }
        auto endpoint = args.key.Endpoint(s.mode);
        if (!endpoint) {
            fatal(endpoint.error().message());
        }
        if (!opts.wasSet("server")) {
            s.server = *endpoint;
        }
    }

    auto log = diag::Open("client", opts.logLevel, opts.logFile);
    if (!log) {
        fatal(log.error().message());
    }
    s.log = std::move(*log);
    s.logger = s.log.logger.with("transport", s.mode);

    clientcore::Config& cfg = s.config;
    cfg.Server = s.server;
    cfg.Mode = s.mode;
    cfg.Host = opts.obfsHost;
    cfg.Gzip = opts.gzip;
    cfg.PSK.assign(args.key.PSK.begin(), args.key.PSK.end());
    cfg.ManagedKey = managed;
    cfg.Pairs = static_cast<int>(std::clamp<std::int64_t>(opts.pairs, -1, 1 << 16));
    cfg.Logger = s.logger;
    if (managed) {
        auto device = clientcore::OpenDevice(opts.deviceFile);
        if (!device) {
            fatal("device identity: " + device.error().message());
        }
        cfg.Device = std::move(*device);
        // An unusable OS text is ignored: the proof simply carries none.
        cfg.Device = proto::WithDeviceOS(cfg.Device, opts.deviceOS);
    }
    return s;
}

}  // namespace vantu::client
