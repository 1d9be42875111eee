/*
 * Plugs service-run work into a bridged conversation, before and after the upstream model is
 * asked. Registration fills two maps, one resolver per input kind and one tool per name, which the
 * const methods then only read. On the way up, declarations of the registered tools are added and
 * image and file blocks are swapped for text. On the way back, tool calls are gathered from the
 * answer and split into those run here, whose results can be appended to the request, and those
 * left to the client. Blocks can nest inside tool-result blocks, so the block walkers recurse.
 */
#include "hm_ai_api_bridge/service_side/registry.hpp"

#include "common/unicode.hpp"

#include <utility>

namespace hm_ai_api_bridge::service_side {

namespace asio = boost::asio;
namespace block = model::block;
namespace item = model::item;
using model::ContentBlock;

std::string_view kind_text(ServiceSideInputKind kind) { return kind == ServiceSideInputKind::Image ? "Image" : "File"; }

ServiceSideError::ServiceSideError(Kind kind, std::string capability, std::string detail, std::string display)
    : common::Error(std::move(display)), kind_(kind), capability_(std::move(capability)), detail_(std::move(detail)) {}

// No capability is named here, so capability() is empty. As in the other two factories, the
// display text is built first because the message is moved from in the return.
ServiceSideError ServiceSideError::registration(std::string message) {
  auto display = "invalid service-side capability registration: " + message;
  return ServiceSideError(Kind::Registration, {}, std::move(message), std::move(display));
}

ServiceSideError ServiceSideError::input_rejected(std::string capability, std::string message) {
  auto display = "service-side capability '" + capability + "' rejected input: " + message;
  return ServiceSideError(Kind::InputRejected, std::move(capability), std::move(message), std::move(display));
}

ServiceSideError ServiceSideError::capability_failed(std::string capability, std::string message) {
  auto display = "service-side capability '" + capability + "' failed: " + message;
  return ServiceSideError(Kind::CapabilityFailed, std::move(capability), std::move(message), std::move(display));
}

// Callable only on an rvalue, since it moves the results out. They go behind the existing items in
// the order the calls were executed.
void ServiceSideToolExecution::append_results_to(model::UniversalRequest& request) && {
  for (auto& result : result_items) request.items.push_back(std::move(result));
}

// The definition is asked for once and stored, so later injections offer this copy. The key is the
// trimmed name: " search " and "search" collide. Both checks stand before the emplace, which is
// what leaves the map untouched on a throw.
void ServiceSideCapabilityRegistry::register_tool(std::shared_ptr<ServiceSideTool> tool) {
  auto definition = tool->definition();
  std::string key(common::unicode::trim(definition.name));
  if (key.empty()) throw ServiceSideError::registration("host tool name cannot be empty");
  if (tools_.contains(key)) throw ServiceSideError::registration("host tool '" + key + "' is already registered");
  tools_.emplace(std::move(key), RegisteredTool{std::move(definition), std::move(tool)});
}

void ServiceSideCapabilityRegistry::register_input_resolver(std::shared_ptr<ServiceSideInputResolver> resolver) {
  if (common::unicode::trim(resolver->id()).empty())
    throw ServiceSideError::registration("input resolver id cannot be empty");
  const auto kind = resolver->input_kind();
  // A kind has one owner, so no order among resolvers is ever needed; the error names the one
  // already there.
  if (auto owner = resolvers_.find(kind); owner != resolvers_.end())
    throw ServiceSideError::registration("input kind " + std::string(kind_text(kind)) +
                                         " is already owned by resolver '" + owner->second->id() + "'");
  resolvers_.emplace(kind, std::move(resolver));
}

std::size_t ServiceSideCapabilityRegistry::inject_tools(model::UniversalRequest& request) const {
  // Holds copies of the names, not views: the push_back below may reallocate request.tools and
  // move the strings away.
  std::set<std::string, std::less<>> declared;
  for (const auto& tool : request.tools) declared.insert(tool.name);
  std::size_t added = 0;
  for (const auto& [key, registered] : tools_) {
    if (declared.contains(registered.definition.name)) continue;
    request.tools.push_back(registered.definition);
    ++added;
  }
  return added;
}

// Resolves strictly one list after another. Items that are neither messages nor tool results pass
// through untouched.
asio::awaitable<void> ServiceSideCapabilityRegistry::resolve_inputs(model::UniversalRequest& request) const {
  co_await resolve_blocks(request.instructions);
  for (auto& entry : request.items) {
    if (auto* message = entry.get<item::Message>()) co_await resolve_blocks(message->content);
    else if (auto* result = entry.get<item::ToolResult>()) co_await resolve_blocks(result->content);
  }
}

asio::awaitable<void> ServiceSideCapabilityRegistry::resolve_blocks(std::vector<ContentBlock>& blocks) const {
  // Every input of the list sees the text as the client wrote it, before
  // any replacement.
  const auto adjacent = adjacent_text(blocks);
  for (auto& entry : blocks) {
    // Stays empty for blocks that are no input, such as text. The fields are copied, not moved, so
    // the original block is still whole if no resolver is found or the resolver throws.
    std::optional<ServiceSideInput> input;
    if (const auto* image = entry.get<block::Image>()) {
      input = ImageInput{image->media_type, image->url, image->data, image->extensions, adjacent};
    } else if (const auto* file = entry.get<block::File>()) {
      input = FileInput{file->media_type, file->filename, file->url, file->data, file->extensions, adjacent};
    } else if (auto* result = entry.get<block::ToolResult>()) {
      // The nested list computes its own adjacent text: an image inside a tool result sees the
      // texts beside it there, not those of the outer list.
      co_await resolve_blocks(result->content);
      continue;
    }
    if (!input) continue;
    const auto kind =
        std::holds_alternative<ImageInput>(*input) ? ServiceSideInputKind::Image : ServiceSideInputKind::File;
    const auto found = resolvers_.find(kind);
    if (found == resolvers_.end()) continue;
    const auto resolver = found->second;
    auto resolution = co_await resolver->resolve(std::move(*input));
    // Trimming serves the check only; the text is stored with its outer whitespace. Whitespace
    // alone counts as a failure, so an input never vanishes silently from the request.
    if (common::unicode::trim(resolution.text).empty())
      throw ServiceSideError::capability_failed(resolver->id(), "input resolver returned empty replacement text");
    // Overwrites the element in place. The list keeps its length, so the loop's iterators stay
    // valid and the text takes the input's position.
    entry = ContentBlock(block::Text{std::move(resolution.text)});
  }
}

// Each call ends in exactly one of the two lists, both in call order. With only "a" registered,
// calls a, b, a give two result items and one client call.
asio::awaitable<ServiceSideToolExecution> ServiceSideCapabilityRegistry::execute_tool_calls(
    std::vector<ServiceSideToolCall> calls) const {
  ServiceSideToolExecution execution;
  for (auto& call : calls) {
    const auto found = tools_.find(call.name);
    if (found == tools_.end()) {
      execution.client_calls.push_back(std::move(call));
      continue;
    }
    const auto tool = found->second.tool;
    // Passes a copy, because call.id is still needed to tie the result to its call. A failure
    // reported through is_error becomes an ordinary result item, and the remaining calls still
    // run.
    auto output = co_await tool->call(call);
    item::ToolResult result;
    result.tool_call_id = call.id;
    result.content = std::move(output.content);
    result.is_error = output.is_error;
    execution.result_items.emplace_back(std::move(result));
  }
  co_return execution;
}

// insert() tests and records the id in one step. Ids a, b, a yield two calls, and the first a
// keeps its name and arguments even if the later one differs.
void push_tool_call(std::vector<ServiceSideToolCall>& calls, std::set<std::string>& seen, const std::string& id,
                    const std::string& name, const json::Raw& arguments) {
  if (!seen.insert(id).second) return;
  calls.push_back(ServiceSideToolCall{id, name, arguments});
}

void collect_block_tool_calls(const std::vector<ContentBlock>& blocks, std::vector<ServiceSideToolCall>& calls,
                              std::set<std::string>& seen) {
  for (const auto& entry : blocks) {
    if (const auto* call = entry.get<block::ToolCall>())
      push_tool_call(calls, seen, call->id, call->name, call->arguments);
    else if (const auto* result = entry.get<block::ToolResult>())
      collect_block_tool_calls(result->content, calls, seen);
  }
}

std::vector<ServiceSideToolCall> collect_tool_calls(const model::UniversalResponse& answer) {
  std::vector<ServiceSideToolCall> calls;
  // Shared by the whole answer, so a call that appears both as a block in a message and as an item
  // of its own is collected once.
  std::set<std::string> seen;
  for (const auto& entry : answer.items) {
    if (const auto* message = entry.get<item::Message>()) collect_block_tool_calls(message->content, calls, seen);
    else if (const auto* call = entry.get<item::ToolCall>())
      push_tool_call(calls, seen, call->id, call->name, call->arguments);
    else if (const auto* result = entry.get<item::ToolResult>()) collect_block_tool_calls(result->content, calls, seen);
  }
  return calls;
}

bool blocks_contain_input(const std::vector<ContentBlock>& blocks, ServiceSideInputKind kind) {
  for (const auto& entry : blocks) {
    if (entry.get<block::Image>() && kind == ServiceSideInputKind::Image) return true;
    if (entry.get<block::File>() && kind == ServiceSideInputKind::File) return true;
    if (const auto* result = entry.get<block::ToolResult>(); result && blocks_contain_input(result->content, kind))
      return true;
  }
  return false;
}

// Looks in the same places resolve_inputs walks, but asks no registry: true means an input of the
// kind is present, not that a resolver exists for it.
bool request_contains_service_side_input(const model::UniversalRequest& request, ServiceSideInputKind kind) {
  if (blocks_contain_input(request.instructions, kind)) return true;
  for (const auto& entry : request.items) {
    if (const auto* message = entry.get<item::Message>(); message && blocks_contain_input(message->content, kind))
      return true;
    if (const auto* result = entry.get<item::ToolResult>(); result && blocks_contain_input(result->content, kind))
      return true;
  }
  return false;
}

std::string adjacent_text(const std::vector<ContentBlock>& blocks) {
  std::string out;
  // A flag rather than a test for empty output, so that a leading empty text still gets its
  // separator: "" and "b" give "\nb". Blocks of other types add nothing: "a", an image, "b" give
  // "a\nb".
  bool first = true;
  for (const auto& entry : blocks) {
    const auto* text = entry.get<block::Text>();
    if (!text) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

}  // namespace hm_ai_api_bridge::service_side
