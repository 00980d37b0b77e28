/*
 * Answers HTTPS requests for several pretend hosts from one table of settings, and answers DNS
 * queries with "no such name". An accept loop per listener starts a task per connection, which
 * reads one request, logs it, picks an answer by path and host, and closes after sending it. The
 * state is shared through a shared_ptr by the service object and its coroutines, so it stays valid
 * while any of them is still finishing. Stopping marks that state, closes the sockets and cancels
 * the tasks, and is not reversible.
 */
#include "webservice/service.hpp"

#include "asiox/task_group.hpp"
#include "desktopsupport/diagnostics.hpp"
#include "desktopsupport/json_io.hpp"
#include "desktopsupport/patterns.hpp"
#include "desktopsupport/publicip.hpp"
#include "desktopsupport/update.hpp"
#include "keyname/keyname.hpp"
#include "proto/key.hpp"
#include "textx/host_port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <fstream>

namespace vantu::webservice {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ds = desktopsupport;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Proofs older or newer than this are refused, and nonces are remembered for as long.
constexpr auto proofWindow = 300s;
constexpr std::size_t maxRequestHead = 16384;
constexpr std::size_t maxRequestBody = 65536;
// Set once per connection, so the handshake, the request, any configured delay and the answer
// share these 30 seconds.
constexpr auto exchangeTimeout = 30s;

struct Service::State {
    State(asio::any_io_executor e, std::shared_ptr<asio::ssl::context> t, Settings s)
        : ex(std::move(e)), tls(std::move(t)), settings(std::move(s)), tasks(ex) {}

    // Must stay declared before `tasks`, which is initialised from it; members are initialised in
    // order of declaration.
    asio::any_io_executor ex;
    std::shared_ptr<asio::ssl::context> tls;
    Settings settings;
    asiox::TaskGroup tasks;
    std::vector<std::shared_ptr<tcp::acceptor>> listeners;
    std::vector<std::shared_ptr<udp::socket>> dnsSockets;
    // Nonces of proofs that verified. A second insertion of the same nonce fails, which is how a
    // replay is noticed.
    std::set<std::string> seenNonces;
    // Numbers the kept files. It is raised before use, so the first one is report-1.json, and it
    // starts again with each service object.
    unsigned reports = 0;
    bool stopped = false;
};

namespace {

using State = Service::State;
using Request = http::request<http::string_body>;

// The functions below fill this by position, in the order status, type, body, location. An empty
// location means the header is left out.
struct Answer {
    unsigned status = 200;
    std::string contentType = "text/plain";
    std::string body;
    std::string location;
};

// Gives an empty string when the text is not a full URI with a scheme.
std::string hostOf(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    return u ? std::string(u->host()) : std::string();
}

// Changes ASCII letters only and does not depend on the locale, which is enough to compare host
// names.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

Answer json(unsigned status, const ds::json::value& v) {
    return {status, "application/json", ds::json::serialize(v), {}};
}

Answer report(State& st, const Request& req) {
    if (req.method() != http::verb::post) {
        return {405, "text/plain", "method not allowed\n", {}};
    }
    // The service reads reports as strictly as the client checks them before sending.
    ds::Report r;
    // A true result from the decoder means failure, so `valid()` is asked only about a report that
    // was fully decoded.
    if (ds::DecodeInput(req.body(), ds::MaxReportBytes, r) || !r.valid()) {
        return {400, "text/plain", "invalid report\n", {}};
    }
    // Checked after validation, so a malformed report gets 400 even when another status is
    // configured.
    if (st.settings.reportStatus != 200) {
        return {st.settings.reportStatus, "text/plain", "not taken\n", {}};
    }
    if (!st.settings.reportsDir.empty()) {
        // The temporary stream closes at the end of this statement, before the answer is sent, so
        // a test holding the receipt can read the file at once.
        std::ofstream(st.settings.reportsDir + "/report-" + std::to_string(++st.reports) + ".json")
            << req.body();
    }
    ds::json::object receipt;
    receipt["id"] = st.settings.receipt;
    return json(200, receipt);
}

Answer keyName(State& st, const Request& req) {
    if (req.method() != http::verb::post) {
        return {405, "text/plain", "method not allowed\n", {}};
    }
    keyname::Proof proof;
    // The fields' form is checked before the clock and the key table are consulted, so a malformed
    // proof gets 400 whatever its time or key.
    if (ds::DecodeInput(req.body(), keyname::maxRequestBytes, proof) ||
        !ds::matchesKeyID(proof.hint) || !ds::matchesKeyID(proof.nonce) ||
        !ds::matchesHash(proof.mac)) {
        return {400, "text/plain", "malformed proof\n", {}};
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Both ends are included: with the clock at 1000, times from 700 to 1300 pass.
    if (proof.time < now - proofWindow.count() || proof.time > now + proofWindow.count()) {
        return {403, "text/plain", "stale proof\n", {}};
    }
    for (const auto& [psk, name] : st.settings.names) {
        // The request names its key only by a hint, so the hint of each configured key is computed
        // until one matches.
        if (proto::KeyHint(psk) != proof.hint) {
            continue;
        }
        // The order matters: the nonce is recorded only once the proof has verified, so a bad
        // proof cannot use up the nonce of a good one.
        if (!proof.Verify(psk) || !st.seenNonces.insert(proof.nonce).second) {
            return {403, "text/plain", "proof refused\n", {}};
        }
        if (st.settings.nameStatus != 200) {
            // A redirect needs a target, and dividing by 100 finds the class: 302 gives 3 and gets
            // the location, 404 gives 4 and gets none.
            return {st.settings.nameStatus, "text/plain", "elsewhere\n",
                    st.settings.nameStatus / 100 == 3 ? "https://elsewhere.test/" : ""};
        }
        if (st.settings.nameBody) {
            return {200, "application/json", *st.settings.nameBody, {}};
        }
        return json(200, keyname::toJSON(keyname::Response{name}));
    }
    return {404, "text/plain", "no name\n", {}};
}

Answer route(State& st, const Request& req) {
    const Settings& s = st.settings;
    std::string host = lower(std::string(req[http::field::host]));
    // Drops the port when there is one, so "Example.TEST:8443" is compared as "example.test". A
    // host without a port is kept whole.
    if (const auto hp = textx::splitHostPort(host)) {
        host = std::string(hp->host);
    }
    // Splits the query from the path, so a query string does not affect the choice below. Targets
    // that do not begin with a slash fail here.
    const auto target = boost::urls::parse_origin_form(req.target());
    if (!target) {
        return {400, "text/plain", "bad target\n", {}};
    }
    const std::string path(target->path());

    // This path and the next two are matched on any host, so a client can reach them under
    // whatever name it was pointed at.
    if (path == ds::manifestPath) {
        if (!s.manifestRedirect.empty()) {
            return {302, "text/plain", "moved\n", s.manifestRedirect};
        }
        if (!s.manifest) {
            return {404, "text/plain", "no manifest\n", {}};
        }
        return {200, "application/json", *s.manifest, {}};
    }
    if (path == ds::diagnosticsPath) {
        return report(st, req);
    }
    if (path == keyname::keyNamePath) {
        return keyName(st, req);
    }
    // Both echo services must come before the general front page. This one also uses the path "/"
    // and would otherwise get the HTML page.
    if (host == hostOf(ds::publicIPJSONService) && path == "/") {
        if (s.publicIP.empty()) {
            return {500, "text/plain", "no address\n", {}};
        }
        ds::json::object o;
        o["ip"] = s.publicIP;
        return json(200, o);
    }
    if (host == hostOf(ds::publicIPTextService) && path == "/ip") {
        if (s.publicIPText.empty()) {
            return {500, "text/plain", "no address\n", {}};
        }
        return {200, "text/plain", s.publicIPText + "\n", {}};
    }
    if (path == "/") {
        return {s.siteStatus, "text/html", "<!doctype html><title>" + host + "</title>\n", {}};
    }
    return {404, "text/plain", "not found\n", {}};
}

void logRequest(const State& st, const Request& req) {
    if (st.settings.requestLog.empty()) {
        return;
    }
    // Opened in append mode and closed again for each request, so the line is in the file before
    // the answer goes out. A missing field leaves its column empty.
    std::ofstream(st.settings.requestLog, std::ios::app)
        << req.method_string() << '\t' << req[http::field::host] << '\t' << req.target() << '\t'
        << req[http::field::cache_control] << '\t' << req[http::field::user_agent] << '\t'
        << req[http::field::content_type] << '\n';
}

asio::awaitable<void> handleConnection(std::shared_ptr<State> st, tcp::socket socket) {
    // Refers to the TLS context without owning it; `st`, held by this coroutine, keeps the context
    // alive.
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *st->tls);
    beast::get_lowest_layer(stream).expires_after(exchangeTimeout);
    auto [hec] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asiox::use_nothrow);
    if (hec) {
        co_return;
    }
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.header_limit(maxRequestHead);
    parser.body_limit(maxRequestBody);
    auto [rec, rn] = co_await http::async_read(stream, buf, parser, asiox::use_nothrow);
    if (rec) {
        co_return;
    }
    // Refers into the parser, which must therefore live until the answer has been sent.
    const Request& req = parser.get();
    logRequest(*st, req);
    // Worked out before the delay, so a report is stored and a nonce recorded when the request
    // arrives, even if the client leaves during the wait.
    const Answer a = route(*st, req);
    if (st->settings.delay.count() > 0) {
        asio::steady_timer wait(st->ex, st->settings.delay);
        auto [wec] = co_await wait.async_wait(asiox::use_nothrow);
        (void)wec;
    }

    http::response<http::string_body> res(static_cast<http::status>(a.status), 11);
    res.set(http::field::server, "vantu-webservice");
    res.set(http::field::content_type, a.contentType);
    if (!a.location.empty()) {
        res.set(http::field::location, a.location);
    }
    // Each connection carries a single exchange. The header tells the client not to send a second
    // request on it.
    res.keep_alive(false);
    res.body() = a.body;
    res.prepare_payload();
    if (req.method() == http::verb::head) {
        res.body().clear();  // the length stays that of the page
    }
    http::serializer<false, http::string_body> sr(res);
    if (req.method() == http::verb::head) {
        // Lets the header go out by itself, as an answer to HEAD must not carry a body.
        sr.split(true);
        auto [wec, wn] = co_await http::async_write_header(stream, sr, asiox::use_nothrow);
        (void)wec;
    } else {
        auto [wec, wn] = co_await http::async_write(stream, sr, asiox::use_nothrow);
        (void)wec;
    }
    // A new, shorter limit for the TLS goodbye, so a peer that never replies to it holds the
    // connection for two more seconds at most.
    beast::get_lowest_layer(stream).expires_after(2s);
    auto [sec] = co_await stream.async_shutdown(asiox::use_nothrow);
    (void)sec;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<State> st, std::shared_ptr<tcp::acceptor> l) {
    while (!st->stopped) {
        auto [ec, socket] = co_await l->async_accept(asiox::use_nothrow);
        if (ec) {
            // Closing the listener ends the loop. Other failures, such as a connection lost before
            // it was accepted, must not stop the service from accepting more.
            if (st->stopped || ec == asio::error::operation_aborted) {
                co_return;
            }
            continue;
        }
        // Runs as a task of its own, so a slow or delayed exchange does not hold up the next
        // connection.
        st->tasks.spawn(handleConnection(st, std::move(socket)));
    }
}

// The question of a query ends after its name and the four bytes of type and class.
std::size_t questionEnd(const std::uint8_t* p, std::size_t n) {
    // Names start after the 12-byte header. For "a.bc" the labels move `i` from 12 to 14 to 17,
    // where the zero byte stands, and the result is 22.
    std::size_t i = 12;
    while (i < n && p[i] != 0) {
        // The two top bits mark a compression pointer or a reserved form, not a length. Without
        // this check such a byte would be taken for a label of 64 bytes or more.
        if ((p[i] & 0xc0) != 0) {
            return 0;
        }
        i += 1 + p[i];
    }
    // Also covers a name that runs off the end of the packet: `i` is then at least `n`, so the sum
    // exceeds it and the result is 0.
    return i + 5 <= n ? i + 5 : 0;
}

asio::awaitable<void> noSuchNameLoop(std::shared_ptr<State> st, std::shared_ptr<udp::socket> s) {
    std::array<std::uint8_t, 512> buf{};
    while (!st->stopped) {
        udp::endpoint from;
        auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asiox::use_nothrow);
        if (ec) {
            if (st->stopped || ec == asio::error::operation_aborted) {
                co_return;
            }
            continue;
        }
        // The length is tested first, because a shorter packet leaves old bytes in the header
        // positions read below.
        const std::size_t end = n >= 12 ? questionEnd(buf.data(), n) : 0;
        // The top bit marks a response. Ignoring those keeps two servers from answering each other
        // without end.
        if (end == 0 || (buf[2] & 0x80) != 0) {
            continue;  // not a query
        }
        // The mask 0x79 keeps the opcode and the recursion-desired bit and clears the
        // authoritative and truncated bits: 0x01 becomes 0x81.
        buf[2] = static_cast<std::uint8_t>(0x80 | (buf[2] & 0x79));  // answer, same opcode, RD
        buf[3] = 0x80 | 3;                                           // recursion, NXDOMAIN
        // The id and the question count, in the bytes before these, stay as received, so the
        // client can match the answer to its query.
        for (int i = 6; i < 12; ++i) {
            buf[i] = 0;  // no answer, authority or additional records
        }
        // Sends the header and question only. Anything after them, such as an EDNS record, is cut
        // off to agree with the zeroed counts.
        auto [sec, sn] =
            co_await s->async_send_to(asio::buffer(buf.data(), end), from, asiox::use_nothrow);
        (void)sec;
    }
}

}  // namespace

Service::Service(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls,
                 Settings settings)
    : state_(std::make_shared<State>(std::move(ex), std::move(tls), std::move(settings))) {}

Service::~Service() {
    // Ends the loops and connections, which hold the state themselves and may finish after this
    // object is gone.
    stop();
}

void Service::serve(tcp::acceptor listener) {
    auto l = std::make_shared<tcp::acceptor>(std::move(listener));
    // The list and the loop share the acceptor, so `stop()` can close it while an accept is
    // pending.
    state_->listeners.push_back(l);
    state_->tasks.spawn(acceptLoop(state_, l));
}

void Service::serveNoSuchName(udp::socket socket) {
    auto s = std::make_shared<udp::socket>(std::move(socket));
    state_->dnsSockets.push_back(s);
    state_->tasks.spawn(noSuchNameLoop(state_, s));
}

void Service::stop() {
    // Lets both the signal handler and the destructor call this; the second call does nothing.
    if (state_->stopped) {
        return;
    }
    // Set before the sockets close, so a loop woken by the closing sees it and returns instead of
    // trying again.
    state_->stopped = true;
    error_code ignored;
    for (auto& l : state_->listeners) {
        l->close(ignored);
    }
    for (auto& s : state_->dnsSockets) {
        s->close(ignored);
    }
    // Ends open connections too, which closing the listeners does not touch.
    state_->tasks.cancelAll();
}

std::shared_ptr<asio::ssl::context> serverTLS(const std::string& certFile,
                                              const std::string& keyFile) {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // These calls throw when a file is missing or malformed, so a context that is returned has
    // both parts loaded.
    c->use_certificate_chain_file(certFile);
    c->use_private_key_file(keyFile, asio::ssl::context::pem);
    return c;
}

}  // namespace vantu::webservice
