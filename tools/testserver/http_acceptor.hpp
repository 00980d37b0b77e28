#pragma once

#include "testserver/leg_acceptor.hpp"

#include <memory>

namespace vantu::testserver {

/// The acceptor of leg mode "http-chunked": the up leg is a chunked POST upload, the down leg
/// a GET answered with a 200 response head and a chunked body; with `gzip` both bodies are
/// gzip-encoded, as clients configured with gzip send and expect them. Requests that are not
/// legs get a 404 and count as rejected legs.
std::shared_ptr<LegAcceptor> NewHTTPChunkedAcceptor(bool gzip);

}  // namespace vantu::testserver
