// The one translation unit that compiles Asio and Asio's TLS support.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
