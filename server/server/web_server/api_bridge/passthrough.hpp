#pragma once

// The provider's answer handed to a client that speaks its format: the
// status, every header but the connection-level ones, and the body bytes as
// they came, streamed chunk by chunk or read whole, recorded for the bridge
// traffic recorder.

#include "server/http/client.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace server::web_server::api_bridge {
class UsageTap;
}

namespace server::web_server::api_bridge::passthrough {

// The upstream status when it lies in 100 to 999, else 502.
unsigned mapped_status(unsigned upstream);

// A head with the status and the upstream's headers in their order, without
// the connection-level ones and without any a client could not be sent (a
// bad name, a control byte in the value).
http::Response response_builder(const http::client::Response& upstream, unsigned status);
http::Response response_head(const http::client::HeaderList& headers, unsigned status);

// The body is pulled from upstream only as fast as the client takes it.
// `usage`, when given, sees the bytes of a successful answer.
http::Reply passthrough_response(http::client::Response upstream, std::optional<ActiveBridgeRecord> record,
                                 std::shared_ptr<UsageTap> usage = nullptr);

boost::asio::awaitable<http::Response> buffered_passthrough_response(http::client::Response upstream,
                                                                     const ActiveBridgeRecord* record,
                                                                     std::shared_ptr<UsageTap> usage = nullptr);

}  // namespace server::web_server::api_bridge::passthrough
