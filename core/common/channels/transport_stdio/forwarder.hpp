#pragma once

// One channel output, routed to a plug-in's generation, written to the
// plug-in as protocol traffic: an extension notification for replies, texts
// and session announcements, an extension request for a permission question
// whose answer goes back to the plug-in host. Agent output reaches plug-ins
// only inside thread replies, never as session updates.

#include "common/channels/plugin_host.hpp"
#include "common/channels/types.hpp"
#include "common/json.hpp"
#include "common/process/json_rpc.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common::channels::transport_stdio::forwarder {

using process::json_rpc::Connection;
using types::ChannelOutput;
using types::RouteKey;

// Whom an output is for, as the plug-in addresses it: instance, actor (the
// instance when the route has none), chat, then topic and reply-to when set.
Json route_target(const RouteKey& route, const std::optional<std::string>& reply_to);

// Forwards one output (coroutine arguments are taken by value: they must
// outlive every suspension). A failure is logged and comes back as an internal
// error (-32603) carrying its text; a permission question never fails.
boost::asio::awaitable<Result<void>> forward_output(std::shared_ptr<Connection> connection, std::string label,
                                                    plugin_host::PluginHost host, ChannelOutput output);

// The per-variant step behind forward_output.
boost::asio::awaitable<Result<void>> forward_output_to_plugin(std::shared_ptr<Connection> connection, std::string label,
                                                              plugin_host::PluginHost host, ChannelOutput output);

// `method` without its leading underscore, which this adds.
Result<void> send_ext_notification(Connection& connection, const std::string& label, std::string_view method,
                                   Json params);

// Hands a plug-in's answer to the host; a refusal is logged, never returned.
boost::asio::awaitable<void> complete_permission_request(plugin_host::PluginHost host, std::string label,
                                                         RouteKey route, std::string request_id, Json response);

// The protocol's RequestPermissionRequest and RequestPermissionResponse,
// re-encoded with only the members the protocol defines; the text says what
// does not fit.
Result<Json> parse_permission_request(const Json& request);
Result<Json> parse_permission_response(const Json& response);

}  // namespace common::channels::transport_stdio::forwarder
