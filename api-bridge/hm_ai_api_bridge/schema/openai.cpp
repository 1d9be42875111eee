/*
 * Turns JSON text into the chat completion and responses records, and writes several of them back
 * as JSON. A `read<T>` specialization passes the text and a reader function to `r::record`; the
 * reader walks the members of an object, fills the named fields and puts the others in `extra`,
 * and nested records go through further readers of the same form. `read_stream_chunk` and the two
 * event readers first try a hand-written scan, and when it declines they start again with a new
 * record and the record reader. Both routes have to keep the same unnamed members, which `Keep`
 * predicates choose. The writers emit named fields in a fixed order and `extra` last.
 */
#include "hm_ai_api_bridge/schema/openai.hpp"

#include "hm_ai_api_bridge/json/read.hpp"
#include "hm_ai_api_bridge/json/scan.hpp"

#include <array>

namespace hm_ai_api_bridge::schema::openai {

namespace {

namespace r = json::read;
using Od = r::od::value;
using json::scan::Scanner;

// Which members a record does not name are kept in its `extra`: null keeps
// all of them; otherwise those the predicate takes, and the others are
// checked as they would be when kept, then dropped.
using Keep = bool (*)(std::string_view key);

// Both branches read the value, so a dropped member still goes through the reader. A kept key that
// comes twice ends with its last value, because `insert_or_assign` replaces the earlier one.
void extra_member(Map& extra, std::string_view key, Od value, Keep keep) {
  if (!keep || keep(key)) extra.insert_or_assign(key, r::raw(value));
  else r::skip(value);
}

// ---- shared records ----

void read_image_url(Od v, std::optional<OpenAiImageUrl>& out) {
  if (r::take_null(v)) {
    out.reset();
    return;
  }
  // The short form: "a.png" gives a record whose url is a.png, with no detail and an empty
  // `extra`. The writer emits an object for it, so the short form comes back as {"url":"a.png"}.
  if (v.type() == r::od::json_type::string) {
    OpenAiImageUrl image;
    r::string(v, image.url);
    out = std::move(image);
    return;
  }
  if (v.type() != r::od::json_type::object) r::fail("image_url must be a string or object");
  static constexpr std::array<std::string_view, 3> names{"url", "image_url", "detail"};
  r::Members members(names);
  OpenAiImageUrl image;
  // Both candidates are held until the whole object has been read, since JSON members come in any
  // order and `image_url` may stand before `url`.
  std::optional<std::string> url;
  std::optional<std::string> fallback;
  std::optional<Raw> fallback_raw;
  r::object(v, "", [&](std::string_view key, Od value) {
    bool is_string = value.type() == r::od::json_type::string;
    switch (members.index(key)) {
      case 0:
        // A `url` that is no string leaves the local empty while the member still counts as seen.
        // So {"url":5,"image_url":"b"} fails below and does not fall back to b.
        if (is_string) url.emplace(std::string_view(value.get_string()));
        else r::raw(value);
        break;
      case 1:
        // The raw form is taken first because it may have to go into `extra`. The string is then
        // decoded from that raw text instead of reading the value a second time, and it is copied
        // before the temporary parse result ends with the statement.
        fallback_raw = r::raw(value);
        if (is_string) fallback = *json::Value::parse(fallback_raw->text).as_string();
        break;
      case 2:
        // A detail that is no string is dropped, kept nowhere.
        if (is_string) image.detail.emplace(std::string_view(value.get_string()));
        else r::raw(value);
        break;
      default:
        image.extra.insert_or_assign(key, r::raw(value));
    }
  });
  // Presence of `url` decides, not its type. {"url":"a","image_url":"b"} gives url a and keeps "b"
  // under `image_url` in `extra`; {"image_url":"b"} gives url b and adds nothing to `extra`, so it
  // is written back under the name `url`.
  if (members.seen(0)) {
    if (!url) r::fail("image_url object must include url");
    image.url = std::move(*url);
    if (fallback_raw) image.extra.insert_or_assign("image_url", std::move(*fallback_raw));
  } else {
    if (!fallback) r::fail("image_url object must include url");
    image.url = std::move(*fallback);
  }
  out = std::move(image);
}

void read_part(Od v, OpenAiContentPart& p) {
  // The case numbers in the switch are positions in this array, here and in the other readers.
  // Inserting or reordering a name means renumbering the cases, or values land in the wrong fields
  // without a compile error.
  static constexpr std::array<std::string_view, 8> names{"type",        "text",        "image_url", "input_text",
                                                         "output_text", "input_image", "file",      "refusal"};
  r::Members members(names);
  r::object(v, "struct OpenAiContentPart", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::string(value, p.type);
        break;
      case 1:
        r::opt_string(value, p.text);
        break;
      case 2:
        read_image_url(value, p.image_url);
        break;
      case 3:
        r::opt_string(value, p.input_text);
        break;
      case 4:
        r::opt_string(value, p.output_text);
        break;
      case 5:
        r::opt_raw(value, p.input_image);
        break;
      case 6:
        r::opt_raw(value, p.file);
        break;
      case 7:
        r::opt_string(value, p.refusal);
        break;
      default:
        p.extra.insert_or_assign(key, r::raw(value));
    }
  });
  // Checks that the member was present, not what it holds: an empty text does not trigger this
  // failure, a missing `type` does.
  if (!members.seen(0)) r::fail("missing field `type`");
}

// Null becomes an empty optional and is not stored as a raw value. A null `content` and a missing
// one therefore look alike afterwards, and the message and item writers omit the member in both
// cases.
template <class Content, class List, class F>
void read_untagged(Od v, std::optional<Content>& out, F&& read_element) {
  if (r::take_null(v)) out.reset();
  else out = r::untagged<Content, List>(v, read_element);
}

// Shared by messages, deltas, responses items and the `instructions` of a responses request, so a
// change to the accepted forms reaches all four.
void read_content(Od v, std::optional<OpenAiContent>& out) {
  read_untagged<OpenAiContent, OpenAiContent::Parts>(v, out, read_part);
}

// Serves both chat and responses answers, which is why both pairs of token names are here. The
// pairs are stored apart and neither is derived from the other: a body with `input_tokens` alone
// leaves `prompt_tokens` empty.
void read_usage(Od v, OpenAiUsage& u) {
  static constexpr std::array<std::string_view, 5> names{"prompt_tokens", "completion_tokens", "total_tokens",
                                                         "input_tokens", "output_tokens"};
  r::Members members(names);
  r::object(v, "struct OpenAiUsage", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_u64(value, u.prompt_tokens);
        break;
      case 1:
        r::opt_u64(value, u.completion_tokens);
        break;
      case 2:
        r::opt_u64(value, u.total_tokens);
        break;
      case 3:
        r::opt_u64(value, u.input_tokens);
        break;
      case 4:
        r::opt_u64(value, u.output_tokens);
        break;
      default:
        u.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

// `summary` is taken as raw JSON, so this reader does not check its shape.
void read_reasoning(Od v, OpenAiReasoning& o) {
  static constexpr std::array<std::string_view, 2> names{"effort", "summary"};
  r::Members members(names);
  r::object(v, "struct OpenAiReasoning", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, o.effort);
        break;
      case 1:
        r::opt_raw(value, o.summary);
        break;
      default:
        o.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

// ---- chat completions ----

void read_function(Od v, ChatFunctionCall& f) {
  // `arguments` is read as a JSON string whose content is not parsed. A streamed piece such as
  // {"a": is thus kept as text even though it is not complete JSON by itself.
  static constexpr std::array<std::string_view, 2> names{"name", "arguments"};
  r::Members members(names);
  r::object(v, "struct ChatFunctionCall", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, f.name);
        break;
      case 1:
        r::opt_string(value, f.arguments);
        break;
      default:
        f.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

// Used for complete messages and for stream deltas. No member is required here, so a delta may
// carry just an index and a further piece of the function's arguments.
void read_tool_call(Od v, ChatToolCall& c) {
  static constexpr std::array<std::string_view, 4> names{"index", "id", "type", "function"};
  r::Members members(names);
  r::object(v, "struct ChatToolCall", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_u64(value, c.index);
        break;
      case 1:
        r::opt_string(value, c.id);
        break;
      case 2:
        r::opt_string(value, c.type);
        break;
      case 3:
        r::opt_record(value, c.function, read_function);
        break;
      default:
        c.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

void read_message(Od v, ChatMessage& m) {
  static constexpr std::array<std::string_view, 5> names{"role", "content", "name", "tool_call_id", "tool_calls"};
  r::Members members(names);
  r::object(v, "struct ChatMessage", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::string(value, m.role);
        break;
      case 1:
        read_content(value, m.content);
        break;
      case 2:
        r::opt_string(value, m.name);
        break;
      case 3:
        r::opt_string(value, m.tool_call_id);
        break;
      case 4:
        r::list(value, m.tool_calls, read_tool_call);
        break;
      default:
        m.extra.insert_or_assign(key, r::raw(value));
    }
  });
  // The role is required in a full message. `read_delta_keeping` has no such check, so a delta
  // without a role is accepted.
  if (!members.seen(0)) r::fail("missing field `role`");
}

// `keep` applies to the unnamed members of the delta itself. Tool calls inside it go through
// `read_tool_call`, which keeps its unnamed members whatever the predicate says.
void read_delta_keeping(Od v, ChatMessageDelta& d, Keep keep) {
  static constexpr std::array<std::string_view, 4> names{"role", "content", "tool_calls", "refusal"};
  r::Members members(names);
  r::object(v, "struct ChatMessageDelta", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, d.role);
        break;
      case 1:
        read_content(value, d.content);
        break;
      case 2:
        r::list(value, d.tool_calls, read_tool_call);
        break;
      case 3:
        r::opt_string(value, d.refusal);
        break;
      default:
        extra_member(d.extra, key, value, keep);
    }
  });
}

// Gives the two-parameter form that `r::record` is called with below; the null predicate keeps
// every unnamed member.
void read_delta(Od v, ChatMessageDelta& d) { read_delta_keeping(v, d, nullptr); }

// No member is required, not even `model` or `messages`, so a caller that needs them has to check.
// `max_tokens` and `max_completion_tokens` are stored separately, and one does not fill in for the
// other.
void read_request(Od v, ChatCompletionRequest& q) {
  static constexpr std::array<std::string_view, 9> names{"model",       "messages",   "tools",
                                                         "tool_choice", "stream",     "temperature",
                                                         "top_p",       "max_tokens", "max_completion_tokens"};
  r::Members members(names);
  r::object(v, "struct ChatCompletionRequest", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, q.model);
        break;
      case 1:
        r::list(value, q.messages, read_message);
        break;
      case 2:
        r::raw_list(value, q.tools);
        break;
      case 3:
        r::opt_raw(value, q.tool_choice);
        break;
      case 4:
        r::opt_bool(value, q.stream);
        break;
      case 5:
        r::opt_f64(value, q.temperature);
        break;
      case 6:
        r::opt_f64(value, q.top_p);
        break;
      case 7:
        r::opt_u64(value, q.max_tokens);
        break;
      case 8:
        r::opt_u64(value, q.max_completion_tokens);
        break;
      default:
        q.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

// One record covers a complete answer's choice, with `message`, and a chunk's choice, with
// `delta`; nothing here demands one or forbids both. `keep` governs the choice's own unnamed
// members and `keep_in_delta` those of its delta, while a `message` keeps all of its own.
void read_choice_keeping(Od v, ChatChoice& c, Keep keep, Keep keep_in_delta) {
  static constexpr std::array<std::string_view, 4> names{"index", "message", "delta", "finish_reason"};
  r::Members members(names);
  r::object(v, "struct ChatChoice", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_u64(value, c.index);
        break;
      case 1:
        r::opt_record(value, c.message, read_message);
        break;
      case 2:
        r::opt_record(value, c.delta, [&](Od dv, ChatMessageDelta& d) { read_delta_keeping(dv, d, keep_in_delta); });
        break;
      case 3:
        r::opt_string(value, c.finish_reason);
        break;
      default:
        extra_member(c.extra, key, value, keep);
    }
  });
}

void read_choice(Od v, ChatChoice& c) { read_choice_keeping(v, c, nullptr, nullptr); }

// `keep`: the members kept of the body, its choices and their deltas.
void read_body(Od v, ChatCompletionBody& b, std::string_view expectation, const std::array<Keep, 3>& keep = {}) {
  static constexpr std::array<std::string_view, 4> names{"id", "model", "choices", "usage"};
  r::Members members(names);
  r::object(v, expectation, [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, b.id);
        break;
      case 1:
        r::opt_string(value, b.model);
        break;
      case 2:
        // The order in `keep` is body 0, choice 1, delta 2. The default argument is an array of
        // null pointers, so a caller that passes no predicates keeps all unnamed members on the
        // three levels.
        r::list(value, b.choices, [&](Od cv, ChatChoice& c) { read_choice_keeping(cv, c, keep[1], keep[2]); });
        break;
      case 3:
        r::opt_record(value, b.usage, read_usage);
        break;
      default:
        extra_member(b.extra, key, value, keep[0]);
    }
  });
}

// ---- responses ----

void read_item(Od v, ResponsesItem& i) {
  // No member is required, since items of different types share this one record. `arguments` is
  // raw JSON here, unlike the string field of `ChatFunctionCall`, so code that moves a value
  // between the two has to convert it.
  static constexpr std::array<std::string_view, 8> names{"id",      "type", "role",      "content",
                                                         "call_id", "name", "arguments", "output"};
  r::Members members(names);
  r::object(v, "struct ResponsesItem", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, i.id);
        break;
      case 1:
        r::opt_string(value, i.type);
        break;
      case 2:
        r::opt_string(value, i.role);
        break;
      case 3:
        read_content(value, i.content);
        break;
      case 4:
        r::opt_string(value, i.call_id);
        break;
      case 5:
        r::opt_string(value, i.name);
        break;
      case 6:
        r::opt_raw(value, i.arguments);
        break;
      case 7:
        r::opt_raw(value, i.output);
        break;
      default:
        i.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

void read_responses_request(Od v, ResponsesRequest& q) {
  static constexpr std::array<std::string_view, 10> names{
      "model",       "input", "instructions",      "tools",    "tool_choice", "stream",
      "temperature", "top_p", "max_output_tokens", "reasoning"};
  r::Members members(names);
  r::object(v, "struct ResponsesRequest", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, q.model);
        break;
      case 1:
        // The input is either one text or a list of items, or else what `r::untagged` makes of
        // another value; null leaves it empty.
        read_untagged<ResponsesInput, ResponsesInput::Items>(value, q.input, read_item);
        break;
      case 2:
        read_content(value, q.instructions);
        break;
      case 3:
        r::raw_list(value, q.tools);
        break;
      case 4:
        r::opt_raw(value, q.tool_choice);
        break;
      case 5:
        r::opt_bool(value, q.stream);
        break;
      case 6:
        r::opt_f64(value, q.temperature);
        break;
      case 7:
        r::opt_f64(value, q.top_p);
        break;
      case 8:
        r::opt_u64(value, q.max_output_tokens);
        break;
      case 9:
        r::opt_record(value, q.reasoning, read_reasoning);
        break;
      default:
        q.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

void read_responses_response(Od v, ResponsesResponse& a) {
  // Also reached from `read_stream_event` for an event's `response` member. Unnamed members of the
  // nested response are all kept there, because the event's predicate is not passed down.
  static constexpr std::array<std::string_view, 6> names{"id", "model", "status", "output", "usage", "error"};
  r::Members members(names);
  r::object(v, "struct ResponsesResponse", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, a.id);
        break;
      case 1:
        r::opt_string(value, a.model);
        break;
      case 2:
        r::opt_string(value, a.status);
        break;
      case 3:
        r::list(value, a.output, read_item);
        break;
      case 4:
        r::opt_record(value, a.usage, read_usage);
        break;
      case 5:
        r::opt_raw(value, a.error);
        break;
      default:
        a.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

// `keep`: the members no record names that are kept (null: all).
void read_stream_event(Od v, ResponsesStreamEvent& e, Keep keep = nullptr) {
  static constexpr std::array<std::string_view, 9> names{
      "type", "sequence_number", "item_id", "output_index", "content_index", "delta", "response", "item", "error"};
  r::Members members(names);
  r::object(v, "struct ResponsesStreamEvent", [&](std::string_view key, Od value) {
    // Declared inside the callback, so it starts empty for each member and the value of
    // `output_index` cannot carry over into `content_index`.
    std::optional<uint64_t> index;
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, e.type);
        break;
      case 1:
        r::opt_u64(value, e.sequence_number);
        break;
      case 2:
        r::opt_string(value, e.item_id);
        break;
      case 3:
        r::opt_u64(value, index, "usize");
        e.output_index = index;
        break;
      case 4:
        r::opt_u64(value, index, "usize");
        e.content_index = index;
        break;
      case 5:
        r::opt_raw(value, e.delta);
        break;
      case 6:
        r::opt_record(value, e.response, read_responses_response);
        break;
      case 7:
        r::opt_record(value, e.item, read_item);
        break;
      case 8:
        r::opt_raw(value, e.error);
        break;
      default:
        extra_member(e.extra, key, value, keep);
    }
  });
}

}  // namespace

// The specialization is matched by its return type alone, as T appears in no parameter. Callers
// therefore have to name it, as in read<ChatMessage>(text).
template <>
ChatCompletionRequest read(std::string_view text) {
  return r::record<ChatCompletionRequest>(text, "struct ChatCompletionRequest", read_request);
}
template <>
ChatMessage read(std::string_view text) {
  return r::record<ChatMessage>(text, "struct ChatMessage", read_message);
}
template <>
ChatMessageDelta read(std::string_view text) {
  return r::record<ChatMessageDelta>(text, "struct ChatMessageDelta", read_delta);
}
template <>
ChatToolCall read(std::string_view text) {
  return r::record<ChatToolCall>(text, "struct ChatToolCall", read_tool_call);
}
template <>
ChatFunctionCall read(std::string_view text) {
  return r::record<ChatFunctionCall>(text, "struct ChatFunctionCall", read_function);
}
// Complete answers and chunks share `read_body`; both types have to be usable as a
// `ChatCompletionBody`, and just the name passed as the expectation differs.
template <>
ChatCompletionResponse read(std::string_view text) {
  return r::record<ChatCompletionResponse>(text, "struct ChatCompletionResponse",
                                           [](Od v, auto& out) { read_body(v, out, "struct ChatCompletionResponse"); });
}
// Keeps all unnamed members, so it does not try `FastChunk`, which skips most of them.
// `read_stream_chunk` is the reader that accepts the reduced set.
template <>
ChatCompletionChunk read(std::string_view text) {
  return r::record<ChatCompletionChunk>(text, "struct ChatCompletionChunk",
                                        [](Od v, auto& out) { read_body(v, out, "struct ChatCompletionChunk"); });
}
namespace {
// What the chat stream decoder reads of the members no record names.
constexpr std::array<Keep, 3> kStreamDecoderKeeps{
    [](std::string_view key) { return key == "error"; },
    [](std::string_view) { return false; },
    [](std::string_view key) { return key == "reasoning_content"; },
};

// The chunk of nearly every chat stream, read by hand (json::scan): a
// chunk of any other shape is read by the record reader.
class FastChunk {
 public:
  explicit FastChunk(std::string_view text) : s_(text) {}

  // False means that the text does not have the expected shape, not that it is bad JSON. By then
  // `out` may be partly filled, so the caller has to discard it and read the text again with the
  // record reader.
  bool read(ChatCompletionChunk& out) {
    if (!s_.begin()) return false;
    // One bit for each named member. A repeated name makes the scan decline, which leaves the
    // treatment of duplicates to the record reader.
    unsigned seen = 0;
    bool ok = s_.object([&](std::string_view key) {
      if (key == "id") return Scanner::once(seen, 0) && s_.opt_string(out.id);
      if (key == "model") return Scanner::once(seen, 1) && s_.opt_string(out.model);
      if (key == "choices") return Scanner::once(seen, 2) && choices(out.choices);
      // Just a null usage is taken here, and it leaves `out.usage` as it was, empty in a new
      // chunk. A chunk with token counts goes to the record reader.
      if (key == "usage") return Scanner::once(seen, 3) && s_.literal("null");
      if (key == "error") return false;  // kept by the decoder: read by the record reader
      // Skipping without storing matches the body entry of `kStreamDecoderKeeps`, which keeps
      // `error` alone. If that predicate takes a further name, this method has to store it or
      // decline too; the same holds for the choice and delta methods below.
      return s_.skip_scalar();
    });
    // Text left over after the closing brace also makes the scan decline.
    return ok && s_.at_end();
  }

 private:
  // An empty list succeeds at once. For [{..},{..}] the loop reads a choice, takes the comma,
  // reads the second and ends at the bracket. In [{..},] the comma leads to another `choice` call,
  // which finds no object, so the chunk is declined.
  bool choices(std::vector<ChatChoice>& out) {
    if (!s_.eat('[')) return false;
    out.clear();
    if (s_.eat(']')) return true;
    for (;;) {
      // The reference is valid until the next `emplace_back`, which may move the vector's storage;
      // it is used within this round alone.
      ChatChoice& c = out.emplace_back();
      if (!choice(c)) return false;
      if (s_.eat(',')) continue;
      return s_.eat(']');
    }
  }

  bool choice(ChatChoice& c) {
    unsigned seen = 0;
    return s_.object([&](std::string_view key) {
      if (key == "index") return Scanner::once(seen, 0) && s_.opt_u64(c.index);
      if (key == "message") return false;
      if (key == "delta") {
        // The bit numbers follow the positions in `read_choice_keeping`. Bit 1 has no use here
        // because a `message` has already ended the scan.
        if (!Scanner::once(seen, 2)) return false;
        // The first letter tells null from an object; `literal` then still has to match the whole
        // word, so a misspelt null is declined.
        if (s_.peek('n')) {
          c.delta.reset();
          return s_.literal("null");
        }
        return delta(c.delta.emplace());
      }
      if (key == "finish_reason") return Scanner::once(seen, 3) && s_.opt_string(c.finish_reason);
      return s_.skip_scalar();
    });
  }

  bool delta(ChatMessageDelta& d) {
    unsigned seen = 0;
    return s_.object([&](std::string_view key) {
      if (key == "role") return Scanner::once(seen, 0) && s_.opt_string(d.role);
      if (key == "content") {
        if (!Scanner::once(seen, 1)) return false;
        if (s_.peek('n')) {
          d.content.reset();
          return s_.literal("null");
        }
        std::string text;
        // Plain text is the one non-null form taken here. Content given as a list of parts fails
        // this call and is left to the record reader, which knows the other forms.
        if (!s_.string(&text)) return false;
        d.content = OpenAiContent{std::move(text)};
        return true;
      }
      // Declines on the name alone, whatever the value, so tool calls are read in one place,
      // `read_tool_call`.
      if (key == "tool_calls") return false;
      if (key == "refusal") return Scanner::once(seen, 3) && s_.opt_string(d.refusal);
      // The one unnamed member of a delta that the stream decoder keeps. It has no field in the
      // record, so it takes bit 4, after the four named ones.
      if (key == "reasoning_content") {
        if (!Scanner::once(seen, 4)) return false;
        if (s_.peek('n')) {
          // Null is stored and not dropped, so a reader of `extra` can still tell a null member
          // from a missing one. The record reader stores the member too.
          d.extra.insert_or_assign(key, Raw::null());
          return s_.literal("null");
        }
        std::string text;
        if (!s_.string(&text)) return false;
        // `extra` holds raw JSON, so the decoded text is turned back into a raw string value.
        d.extra.insert_or_assign(key, Raw::string(text));
        return true;
      }
      return s_.skip_scalar();
    });
  }

  // The one cursor all methods share: each goes on where the last one stopped and none rewinds. An
  // object therefore serves for a single `read` of a single text.
  Scanner s_;
};

// A responses stream event of texts, small integers and scalar or empty
// members, read by hand as FastChunk reads a chat chunk; one that carries
// a response, an item or an error is read by the record reader.
bool read_fast_event(std::string_view text, ResponsesStreamEvent& e, Keep keep) {
  Scanner s(text);
  if (!s.begin()) return false;
  // Bits 0 to 5 match the first six positions in `read_stream_event`; the last three names end the
  // scan below and need no bit.
  unsigned seen = 0;
  bool ok = s.object([&](std::string_view key) {
    if (key == "type") return Scanner::once(seen, 0) && s.opt_string(e.type);
    if (key == "sequence_number") return Scanner::once(seen, 1) && s.opt_u64(e.sequence_number);
    if (key == "item_id") return Scanner::once(seen, 2) && s.opt_string(e.item_id);
    if (key == "output_index") return Scanner::once(seen, 3) && s.opt_u64(e.output_index);
    if (key == "content_index") return Scanner::once(seen, 4) && s.opt_u64(e.content_index);
    if (key == "delta") {
      if (!Scanner::once(seen, 5)) return false;
      if (s.peek('n')) {
        e.delta.reset();
        return s.literal("null");
      }
      // The delta stays raw JSON, as in the record reader: a delta of "Hi" is stored with its
      // quotes, not as decoded text.
      return s.raw_value(e.delta.emplace());
    }
    // These members are nested records or errors, for which the scan has no code. They are refused
    // before their value is looked at, so even a null one takes the slower route.
    if (key == "response" || key == "item" || key == "error") return false;
    // A member that is not kept is read all the same, as the record reader
    // checks it.
    Raw value;
    if (!s.raw_value(value)) return false;
    if (!keep || keep(key)) e.extra.insert_or_assign(key, std::move(value));
    return true;
  });
  return ok && s.at_end();
}

}  // namespace

// The scanned record lives in its own block and is returned just on success, so a half-filled one
// cannot mix with the second reading. Whichever route is taken, `error` is kept in the body and
// `reasoning_content` in a delta, and other unnamed members at these levels are dropped. A
// declined scan is no error by itself; failures are reported by the record reader.
ChatCompletionChunk read_stream_chunk(std::string_view text) {
  {
    ChatCompletionChunk fast;
    if (FastChunk(text).read(fast)) return fast;
  }
  return r::record<ChatCompletionChunk>(text, "struct ChatCompletionChunk", [](Od v, ChatCompletionChunk& out) {
    read_body(v, out, "struct ChatCompletionChunk", kStreamDecoderKeeps);
  });
}
template <>
ChatChoice read(std::string_view text) {
  return r::record<ChatChoice>(text, "struct ChatChoice", read_choice);
}
template <>
OpenAiContentPart read(std::string_view text) {
  return r::record<OpenAiContentPart>(text, "struct OpenAiContentPart", read_part);
}
template <>
OpenAiUsage read(std::string_view text) {
  return r::record<OpenAiUsage>(text, "struct OpenAiUsage", read_usage);
}
template <>
OpenAiReasoning read(std::string_view text) {
  return r::record<OpenAiReasoning>(text, "struct OpenAiReasoning", read_reasoning);
}
template <>
ResponsesRequest read(std::string_view text) {
  return r::record<ResponsesRequest>(text, "struct ResponsesRequest", read_responses_request);
}
template <>
ResponsesItem read(std::string_view text) {
  return r::record<ResponsesItem>(text, "struct ResponsesItem", read_item);
}
template <>
ResponsesResponse read(std::string_view text) {
  return r::record<ResponsesResponse>(text, "struct ResponsesResponse", read_responses_response);
}
// Unlike the plain chunk reader, this one can try the scan first, because `read_fast_event` takes
// the predicate as an argument and null makes it keep all unnamed members, as the record reader
// does.
template <>
ResponsesStreamEvent read(std::string_view text) {
  {
    ResponsesStreamEvent fast;
    if (read_fast_event(text, fast, nullptr)) return fast;
  }
  return r::record<ResponsesStreamEvent>(text, "struct ResponsesStreamEvent",
                                         [](Od v, ResponsesStreamEvent& e) { read_stream_event(v, e); });
}

namespace {
// What the responses stream decoder reads of the members no record names.
bool kept_by_event_decoder(std::string_view key) { return key == "text" || key == "arguments"; }
}  // namespace

// The same predicate goes to both routes; with different ones, the content of `extra` would depend
// on the shape of the event. For {"type":"t","text":"Hi","n":1} `extra` holds `text` and not `n`.
ResponsesStreamEvent read_decoded_stream_event(std::string_view text) {
  {
    ResponsesStreamEvent fast;
    if (read_fast_event(text, fast, kept_by_event_decoder)) return fast;
  }
  return r::record<ResponsesStreamEvent>(text, "struct ResponsesStreamEvent", [](Od v, ResponsesStreamEvent& e) {
    read_stream_event(v, e, kept_by_event_decoder);
  });
}

// The root itself may be null, a text or an object. Null gives an empty result, the other two a
// filled one, and an object without a usable url fails.
std::optional<OpenAiImageUrl> deserialize_openai_image_url(std::string_view text) {
  std::optional<OpenAiImageUrl> out;
  r::any_document(text, [&](Od root) { read_image_url(root, out); });
  return out;
}

// ---- writers ----

void write(json::Writer& w, const OpenAiImageUrl& image_url) {
  w.begin_object();
  // The url is written even when empty, as the record has no state for a missing one. If both
  // names were read, `image_url` comes out again through `extra`.
  w.key("url").string(image_url.url);
  w.opt_string("detail", image_url.detail);
  w.members(image_url.extra);
  w.end_object();
}

void write(json::Writer& w, const OpenAiContentPart& part) {
  w.begin_object();
  w.key("type").string(part.type);
  w.opt_string("text", part.text);
  if (part.image_url) {
    w.key("image_url");
    write(w, *part.image_url);
  }
  w.opt_string("input_text", part.input_text);
  w.opt_string("output_text", part.output_text);
  w.opt_raw("input_image", part.input_image);
  w.opt_raw("file", part.file);
  w.opt_string("refusal", part.refusal);
  w.members(part.extra);
  w.end_object();
}

void write(json::Writer& w, const OpenAiContent& content) {
  if (const auto* text = content.text()) {
    w.string(*text);
  } else if (const auto* parts = content.parts()) {
    // An empty list is written as [], not left out, since the caller has already written the key.
    w.begin_array();
    for (const auto& p : *parts) write(w, p);
    w.end_array();
  } else if (const auto* other = content.other()) {
    w.raw(*other);
  } else {
    // Reached when none of the three forms is there. Something has to be written, or the key put
    // out by the caller would have no value.
    w.null();
  }
}

void write(json::Writer& w, const ChatFunctionCall& function) {
  w.begin_object();
  w.opt_string("name", function.name);
  w.opt_string("arguments", function.arguments);
  w.members(function.extra);
  w.end_object();
}

void write(json::Writer& w, const ChatToolCall& call) {
  w.begin_object();
  // Tests whether an index is present, not its value, so index 0 is written.
  if (call.index) w.key("index").u64(*call.index);
  w.opt_string("id", call.id);
  w.opt_string("type", call.type);
  if (call.function) {
    w.key("function");
    write(w, *call.function);
  }
  w.members(call.extra);
  w.end_object();
}

void write(json::Writer& w, const ChatMessage& message) {
  w.begin_object();
  w.key("role").string(message.role);
  if (message.content) {
    w.key("content");
    write(w, *message.content);
  }
  w.opt_string("name", message.name);
  w.opt_string("tool_call_id", message.tool_call_id);
  // An empty list and a missing one are the same in the record, so a message read with
  // "tool_calls":[] is written without that member.
  if (!message.tool_calls.empty()) {
    w.key("tool_calls").begin_array();
    for (const auto& call : message.tool_calls) write(w, call);
    w.end_array();
  }
  w.members(message.extra);
  w.end_object();
}

void write(json::Writer& w, const ResponsesItem& item) {
  w.begin_object();
  w.opt_string("id", item.id);
  w.opt_string("type", item.type);
  w.opt_string("role", item.role);
  // The key is written inside the check because the content writer emits just the value; an item
  // without content gets neither.
  if (item.content) {
    w.key("content");
    write(w, *item.content);
  }
  w.opt_string("call_id", item.call_id);
  w.opt_string("name", item.name);
  w.opt_raw("arguments", item.arguments);
  w.opt_raw("output", item.output);
  w.members(item.extra);
  w.end_object();
}

}  // namespace hm_ai_api_bridge::schema::openai
