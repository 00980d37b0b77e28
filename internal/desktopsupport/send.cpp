/*
 * Uploads a report and maps the service's answer to a SendResult. Validity and serialized size are
 * checked before the request is made, and a receipt must match its pattern before its id is
 * returned.
 */
#include "desktopsupport/diagnostics.hpp"
#include "desktopsupport/patterns.hpp"

#include <boost/json/serialize.hpp>

namespace vantu::desktopsupport {

asio::awaitable<boost::system::result<SendResult>> SendReport(asiox::Context ctx,
                                                              DirectClient client,
                                                              std::string baseURL, Report report) {
    if (!report.valid()) {
        co_return Error::ErrInvalidReport;
    }
    Request post;
    post.Method = http::verb::post;
    post.URL = baseURL + std::string(diagnosticsPath);
    post.Header.emplace_back("Content-Type", "application/json");
    post.Body = json::serialize(toJSON(report));
    if (post.Body.size() > MaxReportBytes) {
        co_return Error::ErrInvalidReportSize;
    }
    const asiox::Context limited = ctx.withTimeout(sendTimeout);
    // Asks for one byte more than DecodeInput is allowed, so that an overlong answer can be told
    // from one that just fits.
    auto answer = co_await client.Do(limited, std::move(post), maxReceiptBytes + 1);
    if (!answer) {
        co_return answer.error();
    }
    SendResult result;
    // Being limited is a successful result with an empty id, not an error.
    if (answer->Status == 429) {
        result.limited = true;
        co_return result;
    }
    if (answer->Status != 200) {
        co_return Error::ErrReportRejected;
    }
    Receipt receipt;
    if (auto ec = DecodeInput(answer->Body, maxReceiptBytes, receipt)) {
        co_return ec;
    }
    if (!matchesReceipt(receipt.id)) {
        co_return Error::ErrInvalidReceipt;
    }
    result.id = std::move(receipt.id);
    co_return result;
}

}  // namespace vantu::desktopsupport
