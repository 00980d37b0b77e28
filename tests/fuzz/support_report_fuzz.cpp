// Reports come from the desktop application's standard input and are checked before upload.
#include "desktopsupport/json_io.hpp"
#include "desktopsupport/report.hpp"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ds = vantu::desktopsupport;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ds::Report report;
    if (ds::DecodeInput(text, ds::MaxReportBytes, report) || !report.valid()) {
        return 0;
    }
    // A valid report written out reads back as the same, still valid, report: what "send"
    // uploads is what it checked.
    const std::string encoded = boost::json::serialize(ds::toJSON(report));
    ds::Report again;
    if (ds::DecodeInput(encoded, encoded.size(), again) || !again.valid() ||
        boost::json::serialize(ds::toJSON(again)) != encoded) {
        std::abort();
    }
    return 0;
}
