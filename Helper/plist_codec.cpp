/*
 * Picks the binary or XML reader or writer and replaces any error they report with one fixed text,
 * so the underlying cause does not reach the caller.
 */
#include "plist_codec.hpp"

#include "bplist_reader.hpp"
#include "bplist_writer.hpp"
#include "xml_plist.hpp"

#include <cstring>

namespace tobiri {

Result<Bytes> encodeBinaryPlist(const Value& value) {
    return encodePlist(value, PlistFormat::Binary);
}

Result<Bytes> encodePlist(const Value& value, PlistFormat format) {
    auto bytes = format == PlistFormat::Binary ? writeBinaryPlist(value) : writeXmlPlist(value);
    if (!bytes) {
        return fail("The data couldn't be written because it isn't in the correct format.");
    }
    return std::move(*bytes);
}

Result<Value> decodePlist(std::span<const std::uint8_t> bytes, PlistFormat* format) {
    // The size test runs first so that memcmp never reads past a short span; seven bytes or fewer,
    // even none, go to the XML reader.
    const bool binary = bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0;
    auto value = binary ? readBinaryPlist(bytes) : readXmlPlist(bytes);
    if (!value) {
        return fail(std::string(plistReadCorruptText));
    }
    if (format != nullptr) {
        *format = binary ? PlistFormat::Binary : PlistFormat::XML;
    }
    return std::move(*value);
}

}  // namespace tobiri
