#pragma once

#include "asiox/asio.hpp"
#include "asiox/context.hpp"
#include "testserver/access_status.hpp"
#include "testserver/config.hpp"
#include "testserver/listener.hpp"
#include "testserver/video_legs.hpp"
#include "video/protocol.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vantu::testserver {

/// Misbehaviour of the playback exchange on demand; everything is off by default.
struct VideoFaults {
    /// Answer this many requests (counted over the whole server) with 429 first.
    std::uint64_t tooManyRequests = 0;
    /// Sign every answer with a MAC that does not verify.
    bool wrongMAC = false;
    /// Sign every answer correctly but in upper-case hexadecimal.
    bool upperCaseMAC = false;
};

/// Counts of the playback exchange, for tests.
struct VideoCounts {
    std::uint64_t sessionsOpened = 0;
    std::uint64_t sessionsDeleted = 0;
    std::uint64_t uploads = 0;
    std::uint64_t segments = 0;       ///< 200 answers to segment polls
    std::uint64_t emptySegments = 0;  ///< 204 answers to segment polls
    std::uint64_t refused = 0;        ///< requests refused for their MAC, time or session
};

/// The "video" leg mode of the test server: an HTTP/1.1 server for the signed playback
/// exchange. Each session created by a client becomes one pair, served by the same
/// `Session` logic as the other leg modes: uploads feed its up leg, segment polls carry
/// what its down leg wrote as transport-stream segments. A poll with nothing to send is
/// held for up to `hold` before it is answered with 204.
///
/// Thread safety: none; everything runs on the loop of the executor it was created with.
class VideoServer final : public Listener {
public:
    static boost::system::result<std::unique_ptr<VideoServer>> create(
        const asio::any_io_executor& ex, Config cfg, VideoFaults faults = {});
    ~VideoServer() override;

    const VideoCounts& counts() const { return counts_; }

    /// How long a segment poll waits for bytes before it is answered with 204.
    std::chrono::steady_clock::duration hold = std::chrono::seconds(1);

    /// When set, the key's access has ended: every playback request is refused with 403, so
    /// no pair comes up, and POST /v1/access-status (on the same port, as the client asks
    /// it in this mode) is answered with the statement signed by this key.
    std::optional<AccessStatusSeed> accessEnded;

private:
    struct Playback;
    struct Reply;

    VideoServer(const asio::any_io_executor& ex, Config cfg, VideoFaults faults);
    asio::awaitable<void> handleConnection(asio::ip::tcp::socket sock) override;
    void onClose() override;
    asio::awaitable<Reply> route(std::string method, std::string target, std::string nonce,
                                 std::string keyHint, std::string body);
    asio::awaitable<Reply> segment(std::shared_ptr<Playback> p, std::uint64_t n);
    asio::awaitable<Reply> upload(std::shared_ptr<Playback> p, std::uint64_t n, std::string body);
    asio::awaitable<void> runPair(std::shared_ptr<Playback> p);
    asio::awaitable<void> buildAhead(std::shared_ptr<Playback> p);

    VideoFaults faults_;
    video::Signer signer_;  // keyed once for every MAC the server checks or makes
    VideoCounts counts_;
    std::map<std::string, std::shared_ptr<Playback>> sessions_;
    std::uint64_t pairCount_ = 0;
    std::uint64_t tooMany_ = 0;
};

}  // namespace vantu::testserver
