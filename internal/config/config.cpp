/*
 * Reduces the two sources of a client key, a literal value or a file, to one text and parses it.
 * ReadClientKey passes both to readCredential, hands the text to ParseClientKey and wraps a parse
 * failure as a DetailedError.
 */
#include "config/config.hpp"

#include "asiox/small_file.hpp"
#include "textx/space.hpp"

#include <utility>

namespace vantu::config {

result<std::string, asiox::DetailedError> readCredential(std::string_view value,
                                                         std::string_view file, std::size_t limit) {
    // The value is not trimmed, unlike file content. With both arguments empty the result is an
    // empty text, which ParseClientKey rejects as ErrInvalidKey.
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
    return std::string(textx::trimSpace(*content));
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
