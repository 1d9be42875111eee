// The terminal attach socket on real terminal sessions, with the npm `ws`
// client as the viewer.

#include "server/streams/pty_attach.hpp"

#include "common/json.hpp"
#include "live_service.hpp"

#include <gtest/gtest.h>

namespace server::streams {
namespace {

using common::Json;
using hm_test::WsPeer;

class Attach : public hm_test::LiveService {
 protected:
  // A shell in "/": its prompt holds its folder, and a typed line that runs
  // past the terminal's width is redrawn by the line editor, cursor moves
  // between its words. What the cases wait for is the commands' output,
  // which the typed line does not spell ("first''_viewer" prints
  // first_viewer), so the echo may take any shape.
  std::string shell(const std::string& extra = {}) { return create_shell(R"(,"project_path":"/")" + extra); }

  // The frames of the attach: the scrollback when there is any, then the
  // run state as text. Gives the scrollback.
  static std::string attached(WsPeer& peer) {
    EXPECT_EQ(peer.next()["event"], "open");
    Json first = peer.next();
    std::string scrollback;
    if (first["binary"] == true) {
      scrollback = first["data"];
      first = peer.next();
    }
    EXPECT_EQ(first["binary"], false) << first.dump();
    EXPECT_EQ(Json::parse(first.value("data", "null")), Json::parse(R"({"type":"running","tool":"generic"})"));
    return scrollback;
  }

  static int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  // Output of the terminal until `part` shows up in it `times` times.
  static std::string output_until(WsPeer& peer, const std::string& part, int times = 1) {
    std::string seen;
    while (count_of(seen, part) < times) {
      const Json event = peer.next();
      if (event["event"] != "message") {
        ADD_FAILURE() << "waiting for " << part << ", got " << event.dump() << " after " << seen;
        return seen;
      }
      EXPECT_TRUE(event["binary"].get<bool>()) << event.dump();
      seen += event["data"].get<std::string>();
    }
    return seen;
  }
};

TEST_F(Attach, ScrollbackStateOutputInputAndResize) {
  const std::string id = shell(R"(,"cols":80,"rows":24)");
  ASSERT_FALSE(id.empty());
  WsPeer peer(port_, with_token("/hm/ws?session_id=" + id));
  attached(peer);

  // What the command prints (its echo may be redrawn, see shell()).
  peer.send("echo hm''_ok\r");
  output_until(peer, "hm_ok\r\n");

  peer.send(R"({"type":"resize","cols":120,"rows":40})");
  peer.send("stty size\r", true);
  output_until(peer, "40 120");

  // Not a resize message: typed into the terminal, which echoes it.
  for (const std::string typed : {R"({"type":"Resize","cols":100,"rows":30})",
                                  R"({"type":"resize","cols":70000,"rows":30})", R"({"type":"resize","cols":100})"}) {
    peer.send(typed);
    output_until(peer, typed);
    peer.send("\x15");  // the line is dropped again
  }
  peer.send("stty size\r");
  output_until(peer, "40 120");
}

TEST_F(Attach, TheIdIsCheckedAfterTheUpgrade) {
  struct Case {
    std::string query;
    std::string answer;
  };
  const Case cases[] = {
      {"", "Missing or invalid session_id"},
      {"session_id=123", "Missing or invalid session_id"},
      {"session_id=0b6f4d8e-61a4-4a4f-9d5e-2f1c3c1d9a77", "Session not found"},
  };
  for (const auto& c : cases) {
    WsPeer peer(port_, with_token("/hm/ws?" + c.query));
    ASSERT_EQ(peer.next()["event"], "open") << c.query;
    EXPECT_EQ(peer.next_message(), c.answer) << c.query;
    EXPECT_EQ(peer.next()["event"], "close") << c.query;
  }
}

TEST_F(Attach, LeavingDoesNotEndTheSession) {
  const std::string id = shell();
  {
    WsPeer peer(port_, with_token("/hm/ws?session_id=" + id));
    attached(peer);
    peer.send("echo first''_viewer\r");
    output_until(peer, "first_viewer\r\n");
    peer.command({{"op", "close"}});
    // The shell's next prompt may still be on its way before the close.
    Json event;
    do event = peer.next();
    while (event["event"] == "message" && event["binary"] == true);
    EXPECT_EQ(event["event"], "close") << event.dump();
  }
  // The next viewer finds the session, its scrollback holding what the first saw.
  WsPeer peer(port_, with_token("/hm/ws?session_id=" + id));
  EXPECT_EQ(count_of(attached(peer), "first_viewer\r\n"), 1);
}

TEST_F(Attach, ADeletedSessionTellsItsViewersAndDropsThem) {
  const std::string id = shell();
  WsPeer first(port_, with_token("/hm/ws?session_id=" + id));
  WsPeer second(port_, with_token("/hm/ws?session_id=" + id));
  for (WsPeer* peer : {&first, &second}) attached(*peer);
  first.send("echo before''_delete\r");
  output_until(first, "before_delete\r\n");

  ASSERT_EQ(curl("DELETE", "/hm/api/sessions/" + id).status, 200);
  for (WsPeer* peer : {&first, &second}) {
    Json event;
    // What the terminal printed as it was hung up may still come first.
    do event = peer->next();
    while (event["event"] == "message" && event["binary"] == true);
    EXPECT_EQ(event, Json({{"event", "message"}, {"binary", false}, {"data", "Session deleted"}}));
    EXPECT_EQ(peer->next()["event"], "close");
  }
}

TEST(AttachQuery, ReadsTheIdAndRefusesARepeatedKey) {
  EXPECT_EQ(read_attach_query(std::nullopt).value().session_id, std::nullopt);
  EXPECT_EQ(read_attach_query("token=a&session_id=x%2By+z&other=1").value().session_id, "x+y z");
  for (const char* twice : {"session_id=a&session_id=b", "token=a&token=b"}) {
    auto read = read_attach_query(std::string(twice));
    ASSERT_FALSE(read.ok()) << twice;
    EXPECT_EQ(read.error().message().substr(0, 40), "Failed to deserialize query string: dupl");
  }
}

TEST(SessionIdText, TheUsualFormsOfAUuid) {
  const std::string canonical = "0b6f4d8e-61a4-4a4f-9d5e-2f1c3c1d9a77";
  for (const char* text : {"0b6f4d8e-61a4-4a4f-9d5e-2f1c3c1d9a77", "0B6F4D8E-61A4-4A4F-9D5E-2F1C3C1D9A77",
                           "0b6f4d8e61a44a4f9d5e2f1c3c1d9a77", "{0b6f4d8e-61a4-4a4f-9d5e-2f1c3c1d9a77}",
                           "urn:uuid:0b6f4d8e-61a4-4a4f-9d5e-2f1c3c1d9a77"}) {
    auto id = parse_session_id(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->text(), canonical);
  }
  for (const char* text :
       {"", "123", "not-a-uuid", "0b6f4d8e-61a4-4a4f-9d5e-2f1c3c1d9a7", "{0b6f4d8e61a44a4f9d5e2f1c3c1d9a77}",
        "0b6f4d8e-61a44a4f-9d5e-2f1c3c1d9a77x", "0b6f4d8g61a44a4f9d5e2f1c3c1d9a77"})
    EXPECT_FALSE(parse_session_id(text)) << text;
}

TEST(ResizeMessage, OnlyTheExactMessageResizes) {
  EXPECT_EQ(parse_resize(R"({"type":"resize","cols":120,"rows":40,"extra":1})"),
            (common::pty::runtime::PtySize{120, 40}));
  for (const char* text : {R"({"type":"Resize","cols":120,"rows":40})", R"({"type":"resize","cols":120})",
                           R"({"type":"resize","cols":70000,"rows":40})", R"({"type":"resize","cols":-1,"rows":40})",
                           R"({"type":"resize","cols":120,"rows":40} x)", "ls -la", ""})
    EXPECT_FALSE(parse_resize(text)) << text;
}

}  // namespace
}  // namespace server::streams
