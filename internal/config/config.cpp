#include "config/config.hpp"

#include "asiox/small_file.hpp"

#include <utility>

namespace vantu::config {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

result<std::string, asiox::DetailedError> readCredential(std::string_view value,
                                                         std::string_view file, std::size_t limit) {
    if (file.empty()) {
        return std::string(value);
    }
    if (!value.empty()) {
        return asiox::detailed(Error::ErrChooseKeySource);
    }
    auto content = asiox::readSmallFile(std::string(file), limit);
    if (!content) {
        if (content.error().code == asiox::Error::fileTooLarge) {
            return asiox::detailed(Error::ErrCredentialTooLarge);
        }
        return content.error();
    }
    return std::string(trimSpace(*content));
}

result<ClientKey, asiox::DetailedError> ReadClientKey(std::string_view value,
                                                      std::string_view file) {
    auto text = readCredential(value, file, credentialFileLimit);
    if (!text) {
        return text.error();
    }
    auto key = ParseClientKey(*text);
    if (!key) {
        return asiox::detailed(key.error());
    }
    return std::move(*key);
}

}  // namespace vantu::config
