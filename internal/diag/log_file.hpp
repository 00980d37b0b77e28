#pragma once

#include "diag/log.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vantu::diag {

/// The writer behind a diagnostic log file: appends whole events to `path`, keeps the file
/// private to its owner, and when the next event would take it past `RotateSize`, moves it
/// to `path` + ".1" (replacing an older one) and starts a fresh file. An event is never
/// split between the two files.
///
/// Thread safety: every operation runs under `mu`.
class LogFile final : public Sink, public Closer {
public:
    /// The size at which the file is rotated, in bytes.
    static constexpr std::uint64_t RotateSize = 5'242'880;
    /// The largest event accepted, in bytes.
    static constexpr std::size_t MaxEventSize = 5'242'880;

    explicit LogFile(std::string path);
    ~LogFile() override;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    /// Opens (creating with mode 0600) the file for appending and checks that it is a
    /// regular file with no group or other permission bits.
    error_code open();

    /// Appends `p` whole, rotating first when needed; returns the bytes written.
    boost::system::result<std::size_t> Write(std::string_view p);

    /// Closes the file if one is open. A later `Write` opens it again.
    error_code Close() override;

    /// `Write` for the logger, which has no use for the outcome.
    void write(std::string_view line) override;

private:
    error_code openLocked();
    error_code closeLocked();

    std::mutex mu;
    const std::string path;
    int file = -1;
    std::uint64_t size = 0;
};

}  // namespace vantu::diag
