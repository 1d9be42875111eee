#include "common/channels/prompt/system_text.hpp"

namespace common::channels::prompt {

void send_system_text_to_target(const plugin_host::PluginHost& host, const routing::ChannelTarget& target,
                                std::string text) {
  host.send_output(types::output::SystemText{target.route, std::move(text), target.platform_message_id});
}

namespace handler {

process::json_rpc::RpcError internal_error(const std::exception& error) {
  // A common::Error's what() is already its whole chain.
  return process::json_rpc::RpcError(-32603, error.what());
}

}  // namespace handler

}  // namespace common::channels::prompt
