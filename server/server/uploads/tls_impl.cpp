// Asio's TLS layer, compiled once: only the remote chat file client uses it.
#include <boost/asio/ssl/impl/src.hpp>
