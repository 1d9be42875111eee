// The chat socket's frame grammar: what each text frame becomes, its keys'
// aliases and limits, attachments and the content a message is recorded as.

#include "server/chat/input.hpp"

#include "common/config.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace server::web_server::ws_chat::input {
namespace {

namespace types = common::channels::types;

const RouteKey kRoute = RouteKey::make("web", "chat-1");

// Fixes the route and the sender, which come from the caller and not from the frame. Tests expect
// exactly these two back in the envelope.
std::optional<WebChatInput> parse(std::string_view text) { return parse_web_chat_input(kRoute, "web-user", text); }

// Unwraps two variants, the frame and then its channel input. `std::get` throws if either holds
// another kind, and the returned reference points into `input`, so the parsed value must outlive
// it.
const types::ChannelEnvelope& envelope(const WebChatInput& input) {
  return std::get<types::input::Message>(std::get<frame::Message>(input).input).envelope;
}

// Accepts the 36-character text form: 32 hex digits and four dashes.
bool is_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Checks both directions: a dash must stand at these four places and nowhere else.
    if (dash != (text[i] == '-')) return false;
    // `isxdigit` is undefined for negative values, which a plain `char` can hold, hence the cast.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  // Index 14 opens the third group and holds the version, 4 for a random UUID.
  return text[14] == '4';
}

TEST(ChatInputFrames, FramesThatYieldNothing) {
  // Valid JSON that is not an object, such as `42` or `"hello"`, is dropped and not taken as plain
  // text. Type names are case-sensitive. A message needs text or a usable attachment, and `..` is
  // not one. A blank `modeId` is still a string, so it ends the search and `mode_id` is not tried.
  // `Cancelled` is not the known outcome, and with no option id there is no answer to send.
  for (const char* text :
       {"   ", "", "42", R"("hello")", "[1,2]", R"({"text":"x"})", R"({"type":"Message","text":"x"})", R"({"type":7})",
        R"({"type":"message","text":"   "})", R"({"type":"message","attachments":[{"fileKey":".."}]})",
        R"({"type":"set_mode","modeId":"  ","mode_id":"plan"})",
        R"({"type":"set_config_option","configId":"x","value":true})", R"({"type":"set_config_option","value":"x"})",
        R"({"type":"permission_response"})", R"({"type":"permission_response","requestId":"r","outcome":"Cancelled"})",
        R"({"type":"resume_session"})", R"({"type":"resume_session","sessionId":"  "})", R"({"type":"unknown"})"}) {
    EXPECT_FALSE(parse(text).has_value()) << text;
  }
}

// A frame nested past the reader's limit is refused, not sent on as text.
TEST(ChatInputFrames, AFrameNestedTooDeepYieldsNothing) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The object adds a level of its own: 127 arrays inside it make 128, the first depth refused.
  // The bare arrays get one more to reach the same 128. The second depth shows that a frame far
  // past the limit is handled the same way.
  for (int depth : {127, 100'000}) {
    const std::string frame = R"({"type":"message","text":"hi","extra":)" + nested(depth) + "}";
    EXPECT_FALSE(parse(frame).has_value()) << depth;
    EXPECT_FALSE(parse(nested(depth + 1)).has_value()) << depth;
  }
  // 126 arrays plus the object make 127 levels, which pass. So the refusals above come from the
  // depth and not from the unknown key `extra`.
  EXPECT_TRUE(parse(R"({"type":"message","text":"hi","extra":)" + nested(126) + "}").has_value());
}

TEST(ChatInputFrames, PlainTextIsAMessageFromTheSender) {
  // Text that is not JSON is the message itself, trimmed. With no keys to read, the message id has
  // to be generated and every optional setting stays empty.
  auto parsed = parse("  hello  ");
  ASSERT_TRUE(parsed);
  const auto& e = envelope(*parsed);
  EXPECT_EQ(e.text, "hello");
  EXPECT_EQ(e.route, kRoute);
  EXPECT_EQ(e.sender_id, "web-user");
  EXPECT_TRUE(is_uuid(e.message_id)) << e.message_id;
  EXPECT_FALSE(e.cli_kind);
  const auto& m = std::get<frame::Message>(*parsed);
  EXPECT_FALSE(m.profile_id || m.session_workspace || m.mode || m.session_intent);
}

TEST(ChatInputFrames, MessageKeys) {
  // `permissionMode` and `modeId` disagree on purpose: `permissionMode` wins in a message. Text
  // and agent are padded to show that both are trimmed.
  auto parsed = parse(R"({"type":"message","text":" hi ","messageId":"","agent":" claude ","profileId":"p1",
    "sessionWorkspace":"/w","permissionMode":"plan","modeId":"default"})");
  ASSERT_TRUE(parsed);
  const auto& m = std::get<frame::Message>(*parsed);
  EXPECT_EQ(envelope(*parsed).text, "hi");
  // An empty id is still a string the client sent, so it is kept. Only a missing or non-string id
  // is replaced by a UUID, as with the number 5 further down.
  EXPECT_EQ(envelope(*parsed).message_id, "");
  EXPECT_EQ(envelope(*parsed).cli_kind, "claude");
  EXPECT_EQ(m.profile_id, "p1");
  EXPECT_EQ(m.session_workspace, "/w");
  EXPECT_EQ(m.mode, "plan");
  // What the later stages read of the message is read here, once.
  EXPECT_EQ(m.route, kRoute);
  EXPECT_EQ(m.agent, "claude");
  EXPECT_EQ(m.canonical_mode, "plan");
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = "hi";
  EXPECT_EQ(m.content, std::vector<Json>{text});

  auto numbered = parse(R"({"type":"message","text":"x","messageId":5,"modeId":"accept"})");
  ASSERT_TRUE(numbered);
  EXPECT_TRUE(is_uuid(envelope(*numbered).message_id));
  // `mode` keeps the client's own word while `canonical_mode` holds the name it maps to, so
  // `accept` shows up as `acceptEdits` only in the second.
  EXPECT_EQ(std::get<frame::Message>(*numbered).mode, "accept");
  EXPECT_EQ(std::get<frame::Message>(*numbered).canonical_mode, "acceptEdits");
  EXPECT_FALSE(std::get<frame::Message>(*numbered).agent);
}

TEST(ChatInputFrames, SessionIntentFollowsTheAction) {
  struct Case {
    const char* keys;
    std::optional<WebChatSessionIntent> intent;
  };
  // A session id alone means resume, and an action that is not a string, like 7, counts as absent.
  // `resume` without an id gives no intent. `new` ignores the id but keeps the workspace. `New`
  // and the empty string are strings that match no action, so they cancel the intent even though
  // an id is there; the message itself is still accepted.
  const Case cases[] = {
      {R"("sessionId":"s1")", intent::Resume{"s1", std::nullopt, "codex"}},
      {R"("sessionId":"s1","sessionAction":7)", intent::Resume{"s1", std::nullopt, "codex"}},
      {R"("sessionAction":"resume")", std::nullopt},
      {R"("sessionAction":"resume","sessionId":"s1","sessionWorkspace":"/w")", intent::Resume{"s1", "/w", "codex"}},
      {R"("sessionAction":"new")", intent::New{}},
      {R"("sessionAction":"new","sessionWorkspace":"/w","sessionId":"s1")", intent::New{"/w"}},
      {R"("sessionAction":"New","sessionId":"s1")", std::nullopt},
      {R"("sessionAction":"","sessionId":"s1")", std::nullopt},
  };
  for (const auto& c : cases) {
    // The agent is in every frame, because a resume intent carries it along while a new-session
    // intent does not.
    const std::string text = std::string(R"({"type":"message","text":"x","agent":"codex",)") + c.keys + "}";
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(std::get<frame::Message>(*parsed).session_intent, c.intent) << text;
  }
}

TEST(ChatInputFrames, ControlFrames) {
  auto cancel = parse(R"({"type":"cancel"})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<frame::Cancel>(*cancel).input, ChannelInput(types::input::Cancel{kRoute}));

  // The number under `modeId` is skipped, so the next alias is read and trimmed. A blank string
  // there would have ended the search instead.
  auto mode = parse(R"({"type":"set_mode","modeId":3,"mode_id":" plan "})");
  ASSERT_TRUE(mode);
  EXPECT_EQ(std::get<frame::SetMode>(*mode).mode_id, "plan");
  // `permissionMode` is accepted here too, when neither of the other two names is present.
  auto mode_last = parse(R"({"type":"set_mode","permissionMode":"dontAsk"})");
  ASSERT_TRUE(mode_last);
  EXPECT_EQ(std::get<frame::SetMode>(*mode_last).mode_id, "dontAsk");

  auto option = parse(R"({"type":"set_config_option","config_id":"model","value":" fast "})");
  ASSERT_TRUE(option);
  EXPECT_EQ(std::get<frame::SetConfigOption>(*option).config_id, "model");
  EXPECT_EQ(std::get<frame::SetConfigOption>(*option).value, "fast");
}

TEST(ChatInputFrames, PermissionAnswers) {
  struct Case {
    const char* text;
    const char* request_id;
    const char* response;
  };
  // `cancelled` beats an option id sent with it. Any other outcome is ignored and the option id
  // decides, so `Cancelled` with ` a ` counts as a selection. Request and option ids are passed on
  // untrimmed, and an empty request id is allowed: they have to match what was issued, character
  // for character.
  const Case cases[] = {
      {R"({"type":"permission_response","requestId":" r1 ","outcome":"cancelled","optionId":"x"})", " r1 ",
       R"({"outcome":{"outcome":"cancelled"}})"},
      {R"({"type":"permission_response","requestId":"","optionId":"allow"})", "",
       R"({"outcome":{"outcome":"selected","optionId":"allow"}})"},
      {R"({"type":"permission_response","requestId":"r","outcome":"Cancelled","optionId":" a "})", "r",
       R"({"outcome":{"outcome":"selected","optionId":" a "}})"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    const auto& answer = std::get<frame::PermissionResponse>(*parsed);
    EXPECT_EQ(answer.request_id, c.request_id);
    EXPECT_EQ(answer.response, Json::parse(c.response)) << c.text;
  }
}

TEST(ChatInputFrames, ResumeFrameCacheTimeAndReplay) {
  struct Case {
    const char* extra;
    std::optional<std::uint64_t> cache;
    std::optional<bool> replay;
  };
  // Only a positive integer counts as a cache time, so zero, a negative, a fraction and a numeric
  // string all read as none. The largest unsigned 64-bit value must survive exactly, which a
  // signed integer or a double could not do. `replay` takes a real boolean only. A bad value drops
  // that field, never the whole frame.
  const Case cases[] = {
      {R"("cacheUpdatedAt":0)", std::nullopt, std::nullopt},
      {R"("cacheUpdatedAt":-5)", std::nullopt, std::nullopt},
      {R"("cacheUpdatedAt":1.5)", std::nullopt, std::nullopt},
      {R"("cacheUpdatedAt":"7")", std::nullopt, std::nullopt},
      {R"("cacheUpdatedAt":7,"replay":false)", 7, false},
      {R"("cacheUpdatedAt":18446744073709551615,"replay":"yes")", 18446744073709551615ull, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"type":"resume_session","sessionId":" s1 ","agent":"claude",)") +
                             R"("profileId":"p","sessionWorkspace":"/w",)" + c.extra + "}";
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << text;
    const auto& resume = std::get<frame::ResumeSession>(*parsed);
    EXPECT_EQ(resume.session_id, "s1");
    EXPECT_EQ(resume.agent, "claude");
    EXPECT_EQ(resume.profile_id, "p");
    EXPECT_EQ(resume.session_workspace, "/w");
    EXPECT_EQ(resume.cache_updated_at, c.cache) << text;
    EXPECT_EQ(resume.replay, c.replay) << text;
  }
}

TEST(ChatInputFrames, StringFieldTakesTheFirstStringAlias) {
  // `a` is not a string, so it is passed over and `b` is trimmed to `x`. `d` is a string, though
  // empty: it is the one chosen, and the result is none without a look at `e`. A missing key is
  // passed over like a number.
  const Json value = Json::parse(R"({"a":1,"b":"  x ","c":"y","d":"","e":"z"})");
  EXPECT_EQ(string_field(value, {"a", "b", "c"}), "x");
  EXPECT_EQ(string_field(value, {"d", "e"}), std::nullopt);
  EXPECT_EQ(string_field(value, {"missing", "e"}), "z");
  // A value that is not an object gives none instead of throwing.
  EXPECT_EQ(string_field(Json::array(), {"a"}), std::nullopt);
}

TEST(ChatInputFrames, AttachmentsAreFilteredAndDeduplicated) {
  // The text is a number and reads as empty, so the attachments alone keep this message alive. Of
  // ten entries four remain: the second `a.png` is a duplicate, four keys are empty, dots only or
  // contain a path separator, and one entry is not an object.
  auto parsed = parse(R"({"type":"message","text":7,"attachments":[
      {"fileKey":"a.png"},
      {"file_key":"a.png","name":"a.png","size":0},
      {"fileKey":"../etc/passwd"}, {"fileKey":"a\\b"}, {"fileKey":"."}, {"fileKey":""}, "not an object",
      {"url":"https://example.com/dir/b.txt","mimeType":"text/plain","size":12},
      {"uri":"file:///tmp/dir/","resource_type":"image/png","size":-1},
      {"fileKey":"c.bin","fileName":"C","size":9223372036854775808}
    ]})");
  ASSERT_TRUE(parsed);
  const auto& e = envelope(*parsed);
  EXPECT_EQ(e.text, "");
  ASSERT_EQ(e.attachments.size(), 4u);
  // Each attachment carries the id of its message, here a generated one. Without a name the key
  // serves as the name, and without a type the generic binary type is used.
  EXPECT_EQ(e.attachments[0], (Attachment{e.message_id, "a.png", "a.png", "application/octet-stream", std::nullopt}));
  // The name is what follows the last slash of the URL. The next entry ends in a slash, so its
  // name is empty, and its negative size is dropped while the attachment stays.
  EXPECT_EQ(e.attachments[1], (Attachment{e.message_id, "https://example.com/dir/b.txt", "b.txt", "text/plain", 12}));
  EXPECT_EQ(e.attachments[2], (Attachment{e.message_id, "file:///tmp/dir/", "", "image/png", std::nullopt}));
  // 9223372036854775808 is one more than a signed 64-bit integer can hold, so the size is dropped
  // and not wrapped to a negative number.
  EXPECT_EQ(e.attachments[3], (Attachment{e.message_id, "c.bin", "C", "application/octet-stream", std::nullopt}));
}

// Needs the temporary home because a plain file key is recorded as a path below the data
// directory.
class RecordedContent : public hm_test::TempHomeTest {};

TEST_F(RecordedContent, TextThenOneResourceLinkPerUsableAttachment) {
  auto parsed = parse(R"({"type":"message","text":"look","messageId":"m1","attachments":[
      {"fileKey":"shot.png","mimeType":"image/png"},
      {"fileKey":"https://example.com/x","name":"x","mimeType":" ","size":3}]})");
  ASSERT_TRUE(parsed);
  const auto content = web_user_message_content(std::get<frame::Message>(*parsed).input);
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0], Json::parse(R"({"type":"text","text":"look"})"));
  // A plain key becomes a file URI in the cache folder, while a key that is already a URL is
  // recorded unchanged, as the third block shows.
  const std::string cached = "file://" + (common::config::data_dir() / ".cache" / "shot.png").string();
  // Comparing the dumped text checks the order of the keys as well, and that no `size` key appears
  // when the size is unknown.
  EXPECT_EQ(content[1].dump(), Json::parse(R"({"type":"resource_link","name":"shot.png","title":"shot.png","uri":")" +
                                           cached + R"(","mimeType":"image/png"})")
                                   .dump());
  // A blank MIME type in the frame is none, which the parser records as the default type.
  EXPECT_EQ(content[2].dump(), R"({"type":"resource_link","name":"x","title":"x","uri":"https://example.com/x",)"
                               R"("mimeType":"application/octet-stream","size":3})");
  // An attachment that truly has no type gets a link without one.
  Attachment untyped{"m1", "https://example.com/y", "y", " ", std::nullopt};
  EXPECT_EQ(web_attachment_content_block(untyped)->dump(),
            R"({"type":"resource_link","name":"y","title":"y","uri":"https://example.com/y"})");

  // Built by hand, past the parser's filter: the block builder checks the key again itself and
  // returns nothing for one that climbs out of the cache folder.
  Attachment unsafe{"m1", "../x", "x", "text/plain", std::nullopt};
  EXPECT_FALSE(web_attachment_content_block(unsafe));
  // Only messages have content to record; any other input, such as this cancel, gives an empty
  // list.
  EXPECT_TRUE(web_user_message_content(ChannelInput(types::input::Cancel{kRoute})).empty());
}

TEST(ChatSessionModes, CanonicalNames) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;
  };
  // Surrounding blanks are trimmed and short or dashed spellings map to one canonical name.
  // Matching is case-sensitive, so `Plan` is unknown, and a space is no substitute for the dash in
  // `bypass-permissions`.
  const Case cases[] = {
      {" accept ", "acceptEdits"},
      {"accept_edits", "acceptEdits"},
      {"acceptEdits", "acceptEdits"},
      {"bypass", "bypassPermissions"},
      {"bypass-permissions", "bypassPermissions"},
      {"dontask", "dontAsk"},
      {"dont-ask", "dontAsk"},
      {"plan", "plan"},
      {"default", "default"},
      {"Plan", std::nullopt},
      {"bypass permissions", std::nullopt},
      {"turbo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_web_session_mode(c.text), c.canonical) << c.text;
}

}  // namespace
}  // namespace server::web_server::ws_chat::input
