/*
 * Maps a wrapper name to a new shared wrapper, and reports an unrecognised name as an error value
 * instead of throwing.
 */
#include "obfs/obfs.hpp"

#include "obfs/http_chunked.hpp"
#include "obfs/passthrough.hpp"

namespace vantu::obfs {

boost::system::result<std::shared_ptr<Wrapper>, DetailedError> New(std::string_view name,
                                                                   Config cfg) {
    if (name.empty() || name == "none") {
        return std::shared_ptr<Wrapper>(std::make_shared<Passthrough>());
    }
    if (name == "http-chunked") {
        // Only this wrapper receives the settings; the plain one ignores `cfg`.
        return std::shared_ptr<Wrapper>(std::make_shared<HttpChunked>(std::move(cfg)));
    }
    return DetailedError{Error::ErrUnknownWrapper, "obfs: unknown wrapper " + std::string(name)};
}

}  // namespace vantu::obfs
