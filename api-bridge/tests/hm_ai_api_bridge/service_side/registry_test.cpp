// The registry of service-side capabilities on the universal model: which
// blocks a resolver sees and with what text, where its text lands, which
// calls of an answer the service runs and which stay the client's.

#include "hm_ai_api_bridge/service_side/registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ss = hm_ai_api_bridge::service_side;
namespace model = hm_ai_api_bridge::universal::model;
using hm_ai_api_bridge::json::Raw;
using model::ContentBlock;

// Runs a coroutine to its end on the calling thread. When run returns no work is left, so the
// future is ready and get does not wait. An exception from the coroutine is rethrown by get, which
// the tests of failures depend on.
template <class T>
T run_registry(asio::awaitable<T> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

ContentBlock text(std::string t) { return model::block::Text{std::move(t)}; }
ContentBlock image(std::string data) {
  model::block::Image i;
  i.data = std::move(data);
  return i;
}

// Answers each image with "[<data> seen beside '<adjacent>']", or as told.
class RecordingResolver : public ss::ServiceSideInputResolver {
 public:
  std::vector<std::string> adjacent;
  std::string answer_override;
  std::string id() const override { return "recorder"; }
  ss::ServiceSideInputKind input_kind() const override { return ss::ServiceSideInputKind::Image; }
  // The input is taken by value and so lives in the coroutine's frame, which keeps the reference
  // below valid while the body runs.
  asio::awaitable<ss::ServiceSideInputResolution> resolve(ss::ServiceSideInput input) override {
    const auto& in = std::get<ss::ImageInput>(input);
    adjacent.push_back(in.adjacent_text);
    // An empty override means "not set", so a test that wants a blank answer has to use
    // whitespace.
    if (!answer_override.empty()) co_return ss::ServiceSideInputResolution{answer_override};
    // Data "1" gives "[1]", which lets a test see which image a replacement came from. The text
    // beside the image is only recorded.
    co_return ss::ServiceSideInputResolution{"[" + in.data.value_or("") + "]"};
  }
};

class NamedTool : public ss::ServiceSideTool {
 public:
  explicit NamedTool(std::string name, bool fail = false) : name_(std::move(name)), fail_(fail) {}
  int calls = 0;
  model::UniversalTool definition() const override {
    model::UniversalTool t;
    t.name = name_;
    return t;
  }
  asio::awaitable<ss::ServiceSideToolOutput> call(ss::ServiceSideToolCall call) override {
    // Counted before the possible throw, so that a failed call shows in the count too.
    ++calls;
    if (fail_) throw ss::ServiceSideError::capability_failed("tool", "broken");
    ss::ServiceSideToolOutput out;
    // The id in the answer ties each result to the call that produced it.
    out.content.push_back(text("ran " + call.id));
    co_return out;
  }

 private:
  std::string name_;
  bool fail_;
};

// Gives one entry for each block, also for those that are not text, so positions can be compared
// along with the texts.
std::vector<std::string> texts(const std::vector<ContentBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks)
    out.push_back(b.get<model::block::Text>() ? b.get<model::block::Text>()->text : "<other>");
  return out;
}

TEST(ServiceSideRegistry, ResolvesEveryImageWithTheTextBesideIt) {
  ss::ServiceSideCapabilityRegistry registry;
  auto resolver = std::make_shared<RecordingResolver>();
  registry.register_input_resolver(resolver);

  model::UniversalRequest request;
  request.instructions = {text("sys"), image("S")};
  model::item::Message message;
  // The empty text adds nothing to the text beside the images: they see "a\n\nb", with one
  // separator and not two.
  message.content = {text("a"), image("1"), text(""), image("2"), text("b")};
  model::block::ToolResult nested;
  // This list lies inside a tool result inside the message. Its image must see "inner" and none of
  // the outer texts.
  nested.content = {text("inner"), image("3")};
  message.content.emplace_back(nested);
  request.items.emplace_back(message);
  model::item::ToolCall call_item;  // never entered
  request.items.emplace_back(call_item);
  model::block::File file;
  file.data = "f";
  model::item::Message with_file;
  with_file.content = {ContentBlock(file)};
  request.items.emplace_back(with_file);

  // The request is edited in place, so the checks below read the blocks back from it and not from
  // the local variables used to build it.
  run_registry(registry.resolve_inputs(request));
  // Two images of one list share the text computed before either was
  // replaced; a nested result has its own.
  EXPECT_EQ(resolver->adjacent, (std::vector<std::string>{"sys", "a\n\nb", "a\n\nb", "inner"}));
  EXPECT_EQ(texts(request.instructions), (std::vector<std::string>{"sys", "[S]"}));
  const auto& content = request.items[0].get<model::item::Message>()->content;
  // Each image is replaced where it stood, the empty text stays, and the tool result remains a
  // block of its own at position 5.
  EXPECT_EQ(texts(content), (std::vector<std::string>{"a", "[1]", "", "[2]", "b", "<other>"}));
  EXPECT_EQ(texts(content[5].get<model::block::ToolResult>()->content), (std::vector<std::string>{"inner", "[3]"}));
  EXPECT_FALSE(ss::request_contains_service_side_input(request, ss::ServiceSideInputKind::Image));
  // No resolver owns files: they stay.
  EXPECT_TRUE(ss::request_contains_service_side_input(request, ss::ServiceSideInputKind::File));
}

TEST(ServiceSideRegistry, BlankReplacementFailsTheResolution) {
  ss::ServiceSideCapabilityRegistry registry;
  auto resolver = std::make_shared<RecordingResolver>();
  // This is not empty for the resolver above, which therefore returns it, but the registry counts
  // whitespace as no text.
  resolver->answer_override = " \n\t";
  registry.register_input_resolver(resolver);
  std::vector<ContentBlock> blocks = {image("x")};
  try {
    run_registry(registry.resolve_blocks(blocks));
    FAIL() << "resolved";
  } catch (const ss::ServiceSideError& e) {
    EXPECT_EQ(e.kind(), ss::ServiceSideError::Kind::CapabilityFailed);
    // The name in the message is the resolver's id, so a failure can be traced to the capability
    // that caused it.
    EXPECT_STREQ(e.what(), "service-side capability 'recorder' failed: input resolver returned empty replacement text");
  }
}

TEST(ServiceSideRegistry, RegistrationRefusals) {
  ss::ServiceSideCapabilityRegistry registry;
  // Names are compared without outer spaces: this one blocks a later "x", and a name of spaces
  // alone counts as empty.
  registry.register_tool(std::make_shared<NamedTool>(" x "));
  // Gives the refusal's message, or "accepted" if nothing was thrown. Exceptions of another type
  // are not caught here and fail the test.
  const auto refused = [](auto&& f) {
    try {
      f();
    } catch (const ss::ServiceSideError& e) {
      EXPECT_EQ(e.kind(), ss::ServiceSideError::Kind::Registration);
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refused([&] { registry.register_tool(std::make_shared<NamedTool>("x")); }),
            "invalid service-side capability registration: host tool 'x' is already registered");
  EXPECT_EQ(refused([&] { registry.register_tool(std::make_shared<NamedTool>("  ")); }),
            "invalid service-side capability registration: host tool name cannot be empty");
  registry.register_input_resolver(std::make_shared<RecordingResolver>());
  // An input kind has one owner. A second resolver for images is refused even though it is a
  // different object.
  EXPECT_EQ(refused([&] { registry.register_input_resolver(std::make_shared<RecordingResolver>()); }),
            "invalid service-side capability registration: input kind Image is already owned by resolver 'recorder'");

  // The declaration keeps its name as the tool gave it; one the request
  // already holds is not added again.
  model::UniversalRequest request;
  // The result is the number of declarations added. It is 1 because the refused tools left nothing
  // behind in the registry.
  EXPECT_EQ(registry.inject_tools(request), 1u);
  EXPECT_EQ(request.tools.at(0).name, " x ");
  EXPECT_EQ(registry.inject_tools(request), 0u);
  EXPECT_EQ(request.tools.size(), 1u);
}

TEST(ServiceSideRegistry, CollectsCallsOnceAndRunsOnlyRegisteredTools) {
  model::UniversalResponse answer;
  model::item::Message message;
  model::block::ToolCall block_call;
  block_call.id = "c1";
  block_call.name = "host";
  // The arguments are set only on this first occurrence of c1, so the check after collecting shows
  // which of the two was kept.
  block_call.arguments = Raw::parse(R"({"a":1})");
  message.content = {text("thinking"), ContentBlock(block_call)};
  answer.items.emplace_back(message);
  model::item::ToolCall again;  // the same id as an item: collected once
  again.id = "c1";
  again.name = "host";
  answer.items.emplace_back(again);
  model::item::ToolCall client;
  client.id = "c2";
  client.name = "client_tool";
  answer.items.emplace_back(client);
  // It has the same tool name as c1 but an id of its own. Calls are told apart by id, so both are
  // collected and both run.
  model::item::ToolCall second;
  second.id = "c3";
  second.name = "host";
  answer.items.emplace_back(second);

  auto calls = ss::collect_tool_calls(answer);
  // c1, c2 and c3, in the order in which the answer first shows them.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].arguments.text, R"({"a":1})");

  ss::ServiceSideCapabilityRegistry registry;
  auto host = std::make_shared<NamedTool>("host");
  registry.register_tool(host);
  auto execution = run_registry(registry.execute_tool_calls(calls));
  // Results keep the order of the calls: c1, then c3. The call c2 between them has no registered
  // tool and is handed back for the client.
  ASSERT_EQ(execution.result_items.size(), 2u);
  EXPECT_EQ(execution.result_items[0].get<model::item::ToolResult>()->tool_call_id, "c1");
  EXPECT_EQ(texts(execution.result_items[1].get<model::item::ToolResult>()->content),
            (std::vector<std::string>{"ran c3"}));
  ASSERT_EQ(execution.client_calls.size(), 1u);
  EXPECT_EQ(execution.client_calls[0].name, "client_tool");

  model::UniversalRequest request;
  request.items.emplace_back(model::item::Message{});
  // The execution is given up here, so the checks of its results and client calls have to come
  // before this line. One message and two results make the three items; the client's call adds
  // none.
  std::move(execution).append_results_to(request);
  EXPECT_EQ(request.items.size(), 3u);

  // A failing tool ends the execution; later calls are not made.
  ss::ServiceSideCapabilityRegistry failing;
  auto broken = std::make_shared<NamedTool>("host", true);
  failing.register_tool(broken);
  EXPECT_THROW(run_registry(failing.execute_tool_calls(calls)), ss::ServiceSideError);
  // The list holds two calls for this tool, c1 and c3. A count of 1 shows that the throw at c1
  // kept c3 from being run.
  EXPECT_EQ(broken->calls, 1);
}

}  // namespace
