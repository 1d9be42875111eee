#pragma once

// The images of one bridged request replaced by the resolver model's text,
// and the inspection tool that comes with them: when to resolve, the
// per-request resolver and registry, and the runtime the bridge keeps for
// the tool's rounds.

#include "common/json.hpp"
#include "common/result.hpp"
#include "hm_ai_api_bridge/service_side/registry.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"
#include "server/web_server/api_bridge/endpoint.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace server::web_server::api_bridge::images {

// The registry holding the request's resolver as input resolver and as
// tool, and whether the client asked for a stream.
class ImageToolRuntime {
 public:
  ImageToolRuntime(std::shared_ptr<hm_ai_api_bridge::service_side::ServiceSideCapabilityRegistry> registry, bool stream)
      : registry_(std::move(registry)), stream_(stream) {}

  // Offers the tool; the upstream request then goes without streaming.
  bool inject_tool(hm_ai_api_bridge::universal::model::UniversalRequest& request) const;

  // The tool calls of one whole answer run: true when results were appended
  // (send again), false when there was nothing to run; a failure is a 502
  // refusal.
  boost::asio::awaitable<common::Result<bool>> append_tool_results(
      hm_ai_api_bridge::universal::model::UniversalRequest& request,
      hm_ai_api_bridge::universal::model::UniversalResponse answer) const;

  bool stream() const { return stream_; }

 private:
  std::shared_ptr<hm_ai_api_bridge::service_side::ServiceSideCapabilityRegistry> registry_;
  bool stream_ = false;
};

bool is_enabled(const AppState& state);
bool request_needs_resolution(const AppState& state,
                              const hm_ai_api_bridge::universal::model::UniversalRequest& request);

// For the same-format road: whether the client's body, decoded, holds an
// image the resolver must replace (a body that does not decode holds none).
bool body_needs_resolution(const AppState& state, BridgeProtocol protocol, const common::Json& body);

// Nothing to do (none), or the runtime once every image is replaced; fails
// with the refusal to answer.
using ResolveOutcome = common::Result<std::optional<ImageToolRuntime>>;
boost::asio::awaitable<ResolveOutcome> resolve_request_images(
    const AppState& state, hm_ai_api_bridge::universal::model::UniversalRequest& request,
    std::optional<ActiveBridgeRecord> record);

}  // namespace server::web_server::api_bridge::images
