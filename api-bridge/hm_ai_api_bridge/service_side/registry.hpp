#pragma once

// Work of a bridged conversation that neither the client nor the upstream
// model can do, plugged into one request: input resolvers turn an image or
// file block into text before the request goes upstream; tools are offered
// to the upstream model and their calls answered by the service itself. All
// of it works on the universal model and knows nothing of images, caches or
// HTTP. A registry is built for one bridged request and used by its task only.

#include "common/error.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hm_ai_api_bridge::service_side {

namespace model = universal::model;

enum class ServiceSideInputKind { Image, File };
// "Image" or "File".
std::string_view kind_text(ServiceSideInputKind kind);

struct ImageInput {
  std::optional<std::string> media_type;
  std::optional<std::string> url;
  std::optional<std::string> data;
  json::Map extensions;
  std::string adjacent_text;
};

struct FileInput {
  std::optional<std::string> media_type;
  std::optional<std::string> filename;
  std::optional<std::string> url;
  std::optional<std::string> data;
  json::Map extensions;
  std::string adjacent_text;
};

using ServiceSideInput = std::variant<ImageInput, FileInput>;

struct ServiceSideInputResolution {
  std::string text;
};

struct ServiceSideToolCall {
  std::string id;
  std::string name;
  json::Raw arguments;
};

struct ServiceSideToolOutput {
  std::vector<model::ContentBlock> content;
  bool is_error = false;
};

struct ServiceSideToolExecution {
  std::vector<model::UniversalItem> result_items;
  std::vector<ServiceSideToolCall> client_calls;

  // The result items at the end of the request's items; client calls dropped.
  void append_results_to(model::UniversalRequest& request) &&;
};

// The one failure of the registry and its capabilities; what() and message()
// are the display text.
class ServiceSideError : public common::Error {
 public:
  enum class Kind { Registration, InputRejected, CapabilityFailed };

  static ServiceSideError registration(std::string message);
  static ServiceSideError input_rejected(std::string capability, std::string message);
  static ServiceSideError capability_failed(std::string capability, std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::string& capability() const noexcept { return capability_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  ServiceSideError(Kind kind, std::string capability, std::string detail, std::string display);
  Kind kind_;
  std::string capability_;
  std::string detail_;
};

// Both interfaces fail by throwing ServiceSideError.
class ServiceSideTool {
 public:
  virtual ~ServiceSideTool() = default;
  virtual model::UniversalTool definition() const = 0;
  virtual boost::asio::awaitable<ServiceSideToolOutput> call(ServiceSideToolCall call) = 0;
};

class ServiceSideInputResolver {
 public:
  virtual ~ServiceSideInputResolver() = default;
  virtual std::string id() const = 0;
  virtual ServiceSideInputKind input_kind() const = 0;
  virtual boost::asio::awaitable<ServiceSideInputResolution> resolve(ServiceSideInput input) = 0;
};

class ServiceSideCapabilityRegistry {
 public:
  // Both throw ServiceSideError (Registration) and then change nothing.
  void register_tool(std::shared_ptr<ServiceSideTool> tool);
  void register_input_resolver(std::shared_ptr<ServiceSideInputResolver> resolver);

  // Declarations of the registered tools the request does not name yet,
  // appended in name order; how many.
  std::size_t inject_tools(model::UniversalRequest& request) const;

  // Every input the registry has a resolver for, replaced by its text: the
  // system blocks, then each message and tool-result item. The first error
  // is thrown; blocks replaced before it stay replaced.
  boost::asio::awaitable<void> resolve_inputs(model::UniversalRequest& request) const;
  boost::asio::awaitable<void> resolve_blocks(std::vector<model::ContentBlock>& blocks) const;

  // The calls of registered tools executed one after another; the others
  // kept as client calls. A tool's error is thrown and drops all results.
  boost::asio::awaitable<ServiceSideToolExecution> execute_tool_calls(std::vector<ServiceSideToolCall> calls) const;

  bool has_tool(std::string_view name) const { return tools_.find(std::string(name)) != tools_.end(); }

 private:
  struct RegisteredTool {
    model::UniversalTool definition;
    std::shared_ptr<ServiceSideTool> tool;
  };
  std::map<ServiceSideInputKind, std::shared_ptr<ServiceSideInputResolver>> resolvers_;
  std::map<std::string, RegisteredTool, std::less<>> tools_;
};

// Every tool call of an answer, once per call id (the first one met wins).
std::vector<ServiceSideToolCall> collect_tool_calls(const model::UniversalResponse& answer);
void collect_block_tool_calls(const std::vector<model::ContentBlock>& blocks, std::vector<ServiceSideToolCall>& calls,
                              std::set<std::string>& seen);
void push_tool_call(std::vector<ServiceSideToolCall>& calls, std::set<std::string>& seen, const std::string& id,
                    const std::string& name, const json::Raw& arguments);

bool request_contains_service_side_input(const model::UniversalRequest& request, ServiceSideInputKind kind);
bool blocks_contain_input(const std::vector<model::ContentBlock>& blocks, ServiceSideInputKind kind);

// The texts of the list's text blocks joined with "\n" (empty ones too).
std::string adjacent_text(const std::vector<model::ContentBlock>& blocks);

}  // namespace hm_ai_api_bridge::service_side
