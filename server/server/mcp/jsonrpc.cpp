#include "server/mcp/jsonrpc.hpp"

#include "common/json_text.hpp"

#include <utility>

namespace server::mcp::jsonrpc {

void read_record(const common::record::Value& v, JsonRpcRequest& out) {
  common::record::Fields fields("JsonRpcRequest");
  fields.req("jsonrpc", out.jsonrpc)
      .opt_by_name("id", out.id)
      .req("method", out.method)
      .opt("params", out.params)
      .read(v);
}

namespace {

Json envelope(const std::optional<Json>& id) {
  Json out = Json::object();
  out["jsonrpc"] = kVersion;
  out["id"] = id ? *id : Json(nullptr);
  return out;
}

Json text_content(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json content = Json::object();
  content["content"] = Json::array({std::move(item)});
  return content;
}

}  // namespace

Json jsonrpc_ok(const std::optional<Json>& id, Json result) {
  Json out = envelope(id);
  out["result"] = std::move(result);
  return out;
}

Json jsonrpc_err(const std::optional<Json>& id, std::int64_t code, std::string message) {
  Json out = envelope(id);
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  out["error"] = std::move(error);
  return out;
}

Json mcp_text(const std::optional<Json>& id, std::string text) { return jsonrpc_ok(id, text_content(std::move(text))); }

Json mcp_error_text(const std::optional<Json>& id, std::string text) {
  Json result = text_content(std::move(text));
  result["isError"] = true;
  return jsonrpc_ok(id, std::move(result));
}

std::optional<Json> id_of_body(std::string_view body) {
  Json value;
  try {
    value = common::json_text::to_json(common::json_text::parse(body));
  } catch (const common::Error&) {
    return std::nullopt;
  }
  const Json* id = nullptr;
  if (value.is_object() && value.contains("id")) id = &value["id"];
  if (value.is_array() && value.size() >= 2 && value[0].is_string()) id = &value[1];
  if (!id || id->is_null()) return std::nullopt;
  return *id;
}

}  // namespace server::mcp::jsonrpc
