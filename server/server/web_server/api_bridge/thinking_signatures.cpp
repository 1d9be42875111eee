/*
 * Keeps a process-wide memory of signed thinking and uses it to repair later requests. remember()
 * feeds it from finished stream blocks; restore() walks a request's items in order, fills in
 * whichever of text and signature is missing, and drops thinking it cannot complete. One mutex
 * guards all lookups and changes, so calls from different streams and requests may overlap.
 */
#include "server/web_server/api_bridge/thinking_signatures.hpp"

#include "common/logging.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace server::web_server::api_bridge::thinking_signatures {

namespace um = hm_ai_api_bridge::universal::model;
namespace ev = hm_ai_api_bridge::stream::event;

namespace {

auto thinking_signatures_logger() { return common::logging::get("server::web_server::api_bridge"); }

// Keyed by the text's hash; the text's length guards against most of what
// a collision would mix up.
struct Entry {
  std::size_t length = 0;
  std::string signature;
};

struct Store {
  std::mutex mutex;
  std::unordered_map<std::size_t, Entry> by_hash;
  // A responses client sends the signature back, not always the text it
  // signs: the text by its signature's hash.
  std::unordered_map<std::size_t, std::string> text_by_signature;
  // Text key and signature key of each newly added text, oldest in front, so that eviction can
  // erase from both maps.
  std::deque<std::pair<std::size_t, std::size_t>> order;
};

Store& store() {
  static Store s;
  return s;
}

std::size_t key_of(std::string_view thinking) { return std::hash<std::string_view>{}(thinking); }

void put(std::string_view thinking, std::string signature) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  const auto key = key_of(thinking);
  // Hashed before the signature is moved into its entry below.
  const auto signature_key = key_of(signature);
  s.text_by_signature.insert_or_assign(signature_key, std::string(thinking));
  auto [it, inserted] = s.by_hash.insert_or_assign(key, Entry{thinking.size(), std::move(signature)});
  (void)it;
  if (!inserted) return;
  s.order.emplace_back(key, signature_key);
  while (s.order.size() > kKept) {
    s.by_hash.erase(s.order.front().first);
    s.text_by_signature.erase(s.order.front().second);
    s.order.pop_front();
  }
}

}  // namespace

bool kept_for(BridgeProtocol upstream, BridgeProtocol client) {
  return upstream == BridgeProtocol::Anthropic && client != BridgeProtocol::Anthropic;
}

std::optional<std::string> find_text(std::string_view signature) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.text_by_signature.find(key_of(signature));
  if (it == s.text_by_signature.end()) return std::nullopt;
  // Copied out while the lock is still held, since another thread may evict or replace the entry
  // right after.
  return it->second;
}

void remember(const std::vector<hm_ai_api_bridge::stream::UniversalEvent>& events) {
  for (const auto& event : events) {
    const auto* stop = event.get<ev::ContentStop>();
    if (!stop || !stop->block) continue;
    const auto* r = stop->block->get<um::block::Reasoning>();
    // Half a pair is of no use to a later lookup, so a block lacking its text or its signature is
    // passed over.
    if (r && r->text && !r->text->empty() && r->encrypted && !r->encrypted->empty()) put(*r->text, *r->encrypted);
  }
}

std::optional<std::string> find(std::string_view thinking) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.by_hash.find(key_of(thinking));
  // A different length under the same hash means another text, and is treated as not found.
  if (it == s.by_hash.end() || it->second.length != thinking.size()) return std::nullopt;
  return it->second.signature;
}

void restore(um::UniversalRequest& request, std::string_view request_id) {
  std::size_t dropped = 0;
  // Completes the pair in place and tells whether it may be sent. A signature without text looks
  // up the text, a text without signature looks up the signature, and with neither it fails. A
  // pair that is already whole passes without a lookup.
  auto sign = [&](std::optional<std::string>& text, std::optional<std::string>& encrypted) {
    if (encrypted && !encrypted->empty()) {
      if (!text || text->empty()) text = find_text(*encrypted);
      return text.has_value();
    }
    if (!text || text->empty()) return false;
    encrypted = find(*text);
    return encrypted.has_value();
  };
  // A chat client's reasoning rides on its assistant message and again on
  // each of its calls: the thinking goes once, in front of the turn.
  auto reasoning_of = [](const hm_ai_api_bridge::json::Map& extensions) -> std::optional<std::string> {
    const auto* raw = extensions.find("reasoning_content");
    // This is raw JSON, quotes included: "" has size 2 and is empty, while null or an object does
    // not begin with a quote.
    if (!raw || raw->text.size() <= 2 || raw->text.front() != '"') return std::nullopt;
    return *hm_ai_api_bridge::json::Value::from(*raw).as_string();
  };
  std::optional<std::string> placed;
  std::vector<um::UniversalItem> items;
  items.reserve(request.items.size() + 1);
  auto place = [&](std::optional<std::string> text) {
    if (!text || text == placed) return;
    // Noted before signing, so a text repeated on a message and its two calls is placed once, or
    // counted as dropped once.
    placed = text;
    std::optional<std::string> encrypted;
    if (sign(text, encrypted)) items.emplace_back(um::item::Reasoning{std::nullopt, text, encrypted, {}});
    else ++dropped;
  };
  for (auto& item : request.items) {
    if (auto* m = item.get<um::item::Message>(); m && m->role == um::Role::Assistant) {
      // The message itself is pushed at the end of the loop, which puts the thinking in front of
      // it.
      place(reasoning_of(m->extensions));
      // The predicate also changes what it keeps: sign() fills in the block before it is judged.
      std::erase_if(m->content, [&](um::ContentBlock& b) {
        auto* r = b.get<um::block::Reasoning>();
        if (!r || sign(r->text, r->encrypted)) return false;
        ++dropped;
        return true;
      });
    } else if (auto* c = item.get<um::item::ToolCall>()) {
      place(reasoning_of(c->extensions));
    } else if (auto* r = item.get<um::item::Reasoning>()) {
      if (!sign(r->text, r->encrypted)) {
        ++dropped;
        continue;
      }
    } else {
      // Another kind of item, such as a user message, ends the run: the same thinking after it is
      // placed again.
      placed.reset();
    }
    items.push_back(std::move(item));
  }
  // The old items were moved from one by one, so the rebuilt list has to replace them.
  request.items = std::move(items);
  if (dropped)
    thinking_signatures_logger()->warn(
        "{}", common::logging::with_fields("API bridge left out thinking it holds no signature for",
                                           {common::logging::display("request_id", std::string(request_id)),
                                            common::logging::display("blocks", std::to_string(dropped))}));
}

}  // namespace server::web_server::api_bridge::thinking_signatures
