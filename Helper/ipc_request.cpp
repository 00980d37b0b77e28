#include "ipc_request.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tobiri {

namespace json = boost::json;

namespace {

// Ids are echoed in replies, so they must come back exactly as sent: texts, integers, true,
// false and null do; a real number may not (1.5e310 reads as infinity, which no JSON text can
// carry, and others change in their last digit), and containers are no ids.
bool echoable(const json::value& v) {
    return v.is_string() || v.is_int64() || v.is_uint64() || v.is_bool() || v.is_null();
}

}  // namespace

std::optional<IpcRequest> parseIpcRequest(std::string_view line) {
    if (line.size() > maxIpcLine) {
        return std::nullopt;
    }
    json::parse_options options;
    options.max_depth = 8;
    boost::system::error_code ec;
    json::value parsed = json::parse(line, ec, {}, options);
    const auto* object = ec ? nullptr : parsed.if_object();
    const auto* method = object == nullptr ? nullptr : object->if_contains("method");
    if (method == nullptr || !method->is_string()) {
        return std::nullopt;
    }
    IpcRequest request;
    if (const json::value* id = object->if_contains("id")) {
        if (!echoable(*id)) {
            return std::nullopt;
        }
        request.id = *id;
    }
    const auto& name = method->get_string();
    if (name == "helperBuildWithReply:") {
        request.method = IpcRequest::Method::helperBuild;
    } else if (name == "restorePACWithReply:") {
        request.method = IpcRequest::Method::restorePAC;
    } else if (name == "enablePAC:reply:") {
        const auto* url = object->if_contains("url");
        if (url == nullptr || !url->is_string()) {
            return std::nullopt;
        }
        request.method = IpcRequest::Method::enablePAC;
        request.url = std::string(url->get_string());
    } else {
        return std::nullopt;
    }
    return request;
}

std::string ipcBuildReply(const json::value& id, std::string_view build) {
    return json::serialize(json::object{{"id", id}, {"reply", build}}) + "\n";
}

std::string ipcResultReply(const json::value& id, const std::optional<std::string>& error) {
    json::object out{{"id", id}};
    out["error"] = error ? json::value(*error) : json::value(nullptr);
    return json::serialize(out) + "\n";
}

}  // namespace tobiri
