// The record opener fed arbitrary bytes. The first byte picks the mode:
// - even: the rest is a received direction (a 32-byte salt, then sealed records) that the
//   opener must take apart without crashing, stopping at the first refusal;
// - odd: the rest is plaintext that must survive sealing and opening unchanged.
#include "secureconn/aead.hpp"
#include "secureconn/errors.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace vantu::secureconn;

const std::vector<std::uint8_t> psk(32, 0x42);

void openStream(const std::uint8_t* data, std::size_t size) {
    if (size < vantu::proto::SaltLen) {
        return;
    }
    Salt salt{};
    std::memcpy(salt.data(), data, salt.size());
    auto opener = Opener::create(psk, salt, vantu::proto::RoleDown);
    if (!opener) {
        std::abort();
    }
    std::size_t pos = salt.size();
    std::vector<std::uint8_t> work;
    while (size - pos >= HeaderLen) {
        auto len =
            opener->openHeader(std::span<const std::uint8_t, HeaderLen>(data + pos, HeaderLen));
        if (!len) {
            return;
        }
        pos += HeaderLen;
        if (*len == 0 || *len > vantu::proto::MaxRecordPayload || size - pos < *len + TagLen) {
            if (*len == 0 || *len > vantu::proto::MaxRecordPayload) {
                std::abort();  // the opener never reports an impossible length
            }
            return;
        }
        work.assign(data + pos, data + pos + *len + TagLen);
        if (opener->openPayload(work)) {
            return;
        }
        pos += *len + TagLen;
    }
}

void roundTrip(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > vantu::proto::MaxRecordPayload) {
        return;
    }
    Salt salt{};
    salt.fill(7);
    auto sealer = Sealer::create(psk, salt, vantu::proto::RoleUp);
    auto opener = Opener::create(psk, salt, vantu::proto::RoleUp);
    std::vector<std::uint8_t> record(size + RecordOverhead);
    const std::span<const std::uint8_t> piece(data, size);
    auto n = sealer->seal(std::span(&piece, 1), record.data());
    if (!n || *n != record.size()) {
        std::abort();
    }
    auto len =
        opener->openHeader(std::span<const std::uint8_t, HeaderLen>(record.data(), HeaderLen));
    if (!len || *len != size) {
        std::abort();
    }
    std::span<std::uint8_t> sealed(record.data() + HeaderLen, size + TagLen);
    if (opener->openPayload(sealed) || std::memcmp(sealed.data(), data, size) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    if (data[0] % 2 == 0) {
        openStream(data + 1, size - 1);
    } else {
        roundTrip(data + 1, size - 1);
    }
    return 0;
}
