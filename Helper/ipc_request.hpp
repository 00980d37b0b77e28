#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tobiri {

/// One request line of the helper's IPC service, checked and decoded.
///
///     {"id": <id>, "method": "helperBuildWithReply:"}
///     {"id": <id>, "method": "enablePAC:reply:", "url": "<PAC URL>"}
///     {"id": <id>, "method": "restorePACWithReply:"}
///
/// The id is optional; when given it is a text, an integer, true, false or null, and the reply
/// echoes it exactly.
struct IpcRequest {
    enum class Method { helperBuild, enablePAC, restorePAC };
    Method method = Method::helperBuild;
    /// Echoed in the reply; null when the request had none.
    boost::json::value id;
    /// The PAC URL of `enablePAC`.
    std::string url;
};

/// Longest request line, its newline excluded.
inline constexpr std::size_t maxIpcLine = 4096;

/// The request on one line, or none for anything else: not JSON, too long, too deeply nested,
/// not an object, an id of another kind, an unknown method, a missing or non-text URL.
std::optional<IpcRequest> parseIpcRequest(std::string_view line);

/// The reply line to `helperBuildWithReply:`, newline included.
std::string ipcBuildReply(const boost::json::value& id, std::string_view build);

/// The reply line to the other two methods: no error text means success. Newline included.
std::string ipcResultReply(const boost::json::value& id, const std::optional<std::string>& error);

}  // namespace tobiri
