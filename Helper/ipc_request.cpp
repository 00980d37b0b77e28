#include "ipc_request.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>

namespace tobiri {

namespace json = boost::json;

namespace {

// Whether `v` can be written back as JSON: a number too large for a double reads as infinity,
// which no JSON text can carry, so such an id could not be echoed in a reply.
bool writable(const json::value& v) {
    if (const double* d = v.if_double()) {
        return std::isfinite(*d);
    }
    if (const auto* array = v.if_array()) {
        return std::all_of(array->begin(), array->end(), writable);
    }
    if (const auto* object = v.if_object()) {
        return std::all_of(object->begin(), object->end(),
                           [](const json::key_value_pair& kv) { return writable(kv.value()); });
    }
    return true;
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
        if (!writable(*id)) {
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
