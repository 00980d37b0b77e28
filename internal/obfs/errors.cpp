/*
 * Gives the obfs error values their category, which turns each number into the text that callers
 * see.
 */
#include "obfs/errors.hpp"

namespace vantu::obfs {
namespace {

class Category final : public asiox::ClassifiedCategory {
public:
    const char* name() const noexcept override { return "obfs"; }
    std::string message(int ev) const override {
        // Without a default label, compilers can warn about an enumerator that has no text; a
        // number outside the enum, such as 0, falls through to the last return.
        switch (static_cast<Error>(ev)) {
            case Error::ErrUnknownWrapper:
                return "obfs: unknown wrapper";
            case Error::ErrUnexpectedResponse:
                return "obfs: unexpected response";
            case Error::errLineTooLong:
                return "obfs: header line too long";
            case Error::errMalformedChunk:
                return "obfs: malformed chunked encoding";
            case Error::errGzipSetup:
                return "obfs: gzip: cannot set up the compressor";
            case Error::errGzipHeader:
                return "obfs: gzip: invalid header";
            case Error::errGzipData:
                return "obfs: gzip: corrupt input";
            case Error::errBadRequest:
                return "obfs: not a leg request";
        }
        return "obfs: unknown error";
    }
};

}  // namespace

const asiox::ClassifiedCategory& category() noexcept {
    // Error codes keep a pointer to their category, so all share this one instance, built on first
    // use.
    static const Category instance;
    return instance;
}

}  // namespace vantu::obfs
