// Signature records: anything found where a record should be is refused unless the team key
// signed it, and every record the signer writes (whatever its texts) verifies as written.
#include "linux_code_signing.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const tobiri::SigningKey& key() {
    static const tobiri::SigningKey k = tobiri::SigningKey::generate();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pub = key().publicKey();
    if (tobiri::verifySignatureRecord({data, size}, pub)) {
        std::abort();  // nobody but this process holds the key
    }
    (void)tobiri::verifySignatureRecord({data, size}, std::nullopt);

    // The input's bytes as the texts of a record: signing then verifying gives it back.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto cut = text.find('\n');
    tobiri::SignatureRecord record{text.substr(0, cut), std::nullopt,
                                   tobiri::Bytes(32, size > 0 ? data[0] : 0), size, size * 3};
    if (cut != std::string::npos) {
        record.team = text.substr(cut + 1);
    }
    auto bytes = tobiri::encodeSignatureRecord(record, key());
    if (!bytes) {
        return 0;  // texts that are not UTF-8 cannot be stored
    }
    const auto back = tobiri::verifySignatureRecord(*bytes, pub);
    if (!back || back->identifier != record.identifier || back->team != record.team ||
        back->digest != record.digest || back->entries != record.entries ||
        back->bytes != record.bytes) {
        std::abort();
    }
    return 0;
}
