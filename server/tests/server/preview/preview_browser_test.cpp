/*
 * Checks preview pages by letting a Node script drive a real Chromium against the running service.
 * Each test prepares its pages, starts the service, registers previews in this process and hands
 * addresses, slugs and codes to the script as environment variables. The script prints what it saw
 * as JSON on its last line, and the test judges that afterwards. Previews must be registered
 * before the script runs, because their slugs and share ids go into its environment. During the
 * first test the script also calls back into a small control server owned by the test.
 */
#include "common/previews.hpp"
#include "common/previews/store.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>

namespace server::preview {
namespace {

namespace fs = std::filesystem;
using common::Json;

// Binary mode keeps the bytes as they are in the source tree. A file that cannot be opened gives
// an empty string.
std::string fixture(const std::string& name) {
  std::ifstream in(hm_test::source_path("server/tests/server/preview/owner_app") / name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a browser driver saw: the JSON of its last line.
Json last_line_json(std::string out) {
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The trailing newlines had to go first, or this would find the last of them and leave nothing
  // to parse. "log\n{}\n" becomes "log\n{}" and yields "{}"; output of a single line is parsed
  // whole.
  const auto line = out.rfind('\n');
  return Json::parse(line == std::string::npos ? out : out.substr(line + 1));
}

class PreviewPagesInChromium : public hm_test::ServiceTest {
 protected:
  // The registry is reached through free functions and does not belong to the fixture, so previews
  // left in it would still be there for the next test.
  void TearDown() override { common::previews::cleanup_registered_previews(); }
};

// The whole way a preview travels, in a real browser: the owner app stand-in
// (the dashboard's index.html) framing the owner's markdown page and talking
// to the review bridge, and a browser elsewhere (behind a TLS proxy that adds
// X-Forwarded-For) passing the access-code gate.
TEST_F(PreviewPagesInChromium, OwnerAppBridgeGateAndSharedPages) {
  const auto chromium = hm_test::find_on_path("chromium");
  const fs::path driver = hm_test::source_path("tests/peers/preview_pages_browser.mjs");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  if (!fs::is_directory(hm_test::source_path("tests/peers/node_modules/playwright-core")))
    GTEST_SKIP() << "the test peers are not installed (scripts/setup.sh)";

  // Both go under assets, where the foreign page below frames bridge-host.html by its /hm/assets/
  // address.
  for (const char* name : {"owner.js", "bridge-host.html"})
    hm_test::write_file(web_dist_ / "assets" / name, fixture(name));
  hm_test::write_file(web_dist_ / "index.html", fixture("index.html"));
  hm_test::write_file(web_dist_ / "brand" / "hollowmere-mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  start();

  const fs::path workspace = home() / "project";
  hm_test::write_file(workspace / "sample.md", fixture("sample.md"));
  hm_test::write_file(workspace / "soon.md", "# Soon gone\n");
  // The title carries angle brackets and quotes, so a page that inserted it unescaped would come
  // out broken.
  const auto file = common::previews::ensure_file(workspace / "sample.md", workspace, "Sample <\"notes\">");
  // A preview of its own, so that running down its share leaves the sample's share and timer
  // alone.
  const auto soon = common::previews::ensure_file(workspace / "soon.md", workspace, "Soon");
  // Nothing is started on this port. The checks on the server preview look at the frame and its
  // cookie, not at content from behind it.
  const auto server = common::previews::ensure_server(hm_test::free_port(), workspace, "dev");

  hm_test::HttpServer control;
  // Lets the script choose the moment: the four seconds count from its request, not from the start
  // of a walk whose length varies.
  control.handle("/expire-soon", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    auto& registry = common::previews::store::registry();
    {
      // The service works on the same registry, so the change is made under its lock. The inner
      // block releases it before the response is sent.
      std::lock_guard lock(registry.lock);
      for (auto& [key, session] : registry.sessions)
        if (session.share && session.share->share_id == soon.share.share_id)
          session.share->expires_at = common::Clock::now() + std::chrono::seconds(4);
    }
    c.respond(200, "", "text/plain");
  });

  // A page of another origin framing a document with the bridge: its init is not the owner's.
  const std::string foreign_page =
      "<!doctype html><iframe id=\"f\" src=\"http://127.0.0.1:" + std::to_string(port_) +
      "/hm/assets/bridge-host.html\"></iframe><script>window.got = [];"
      "addEventListener('message', (e) => { if (e.source === f.contentWindow) got.push(e.data); });"
      "window.send = (m) => f.contentWindow.postMessage(m, '*');</script>";
  // An origin includes the port, so a page from the control server is foreign to the service even
  // on the same host.
  control.handle("/foreign", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.respond(200, foreign_page, "text/html");
  });

  const auto node = hm_test::find_on_path("node");
  ASSERT_TRUE(node);
  // Running through env sets the variables for the script alone and leaves the environment of this
  // process, in which the service runs, untouched.
  const std::vector<std::string> argv = {
      "/usr/bin/env",
      "HM_BASE=http://127.0.0.1:" + std::to_string(port_),
      "HM_TOKEN=" + daemon_->token().value(),
      "HM_CHROMIUM=" + chromium->string(),
      "HM_FILE_SLUG=" + file.slug,
      "HM_FILE_SHARE=" + file.share.share_id,
      "HM_FILE_CODE=" + file.share.share_code,
      "HM_SERVER_SHARE=" + server.share.share_id,
      "HM_SERVER_CODE=" + server.share.share_code,
      "HM_SOON_SHARE=" + soon.share.share_id,
      "HM_SOON_CODE=" + soon.share.share_code,
      "HM_CONTROL=" + control.url("/expire-soon"),
      "HM_FOREIGN=" + control.url("/foreign"),
      node->string(),
      driver.string(),
  };
  // Waits until the script has ended. The control handlers are called meanwhile and capture by
  // reference, so `soon` and foreign_page must outlive this call.
  const hm_test::RunResult run = hm_test::run(argv);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const Json seen = last_line_json(run.out);
  SCOPED_TRACE(seen.dump(2));
  // Every part of the walk reported.
  for (const char* key : {"ownerFacts",     "sharedFacts",    "ownerCsp",
                          "sharedCsp",      "ownerBlocked",   "sharedBlocked",
                          "ready",          "textPick",       "eightPixels",
                          "rightAfterWait", "ownerAddress",   "ownerCookies",
                          "serverFrame",    "serverCookie",   "soonBefore",
                          "soonAfter",      "gateErrors",     "wrongSeconds",
                          "foreignOrigin",  "pageGlobalKept", "pageGlobalAfterCapture"})
    ASSERT_TRUE(seen.contains(key) && !seen[key].is_null()) << key << " is missing: " << run.out;

  // The hostile sample, rendered for the owner and for a share holder alike.
  for (const char* mode : {"ownerFacts", "sharedFacts"}) {
    SCOPED_TRACE(mode);
    const Json& facts = seen[mode];
    EXPECT_EQ(facts["images"], 0);
    EXPECT_EQ(facts["altAsText"], true);
    // The list must hold this one address and no other. The javascript: link is dropped as a link,
    // while its text stays readable.
    EXPECT_EQ(facts["links"], Json::array({"https://example.com/page"}));
    EXPECT_EQ(facts["javascriptLinkText"], true);
    EXPECT_EQ(facts["scriptsInContent"], 0);
    // The sample has a literal closing script tag as inline code. It must arrive as text and not
    // end an element of the page.
    EXPECT_EQ(facts["inlineCode"], "</script>");
    EXPECT_EQ(facts["checkboxes"], Json::parse(R"([{"type":"checkbox","disabled":true,"checked":true},
                                                  {"type":"checkbox","disabled":true,"checked":false}])"));
    // Alignment and width are filtered by value, not dropped as a whole: centre and 50% survive,
    // justify and the wide width come back null.
    EXPECT_TRUE(facts["justifyAlign"].is_null());
    EXPECT_EQ(facts["centreAlign"], "center");
    EXPECT_TRUE(facts["wideWidth"].is_null());
    EXPECT_EQ(facts["halfWidth"], "50%");
    EXPECT_EQ(facts["html2canvasGlobal"], false);
  }
  // The token of the window's address became the owner cookie and left the address.
  EXPECT_EQ(seen["ownerAddress"], "http://127.0.0.1:" + std::to_string(port_) + "/hm/preview/u/" + file.slug);
  EXPECT_EQ(seen["ownerCookies"], Json::array({"hm_owner /hm/ true"}));
  EXPECT_EQ(seen["ownerSourceEscaped"], true);
  EXPECT_EQ(seen["ownerErrors"], Json::array());
  EXPECT_EQ(seen["sharedErrors"], Json::array());
  // The sample's onerror attribute: Chromium reports it blocked by the page's
  // policy already while DOMPurify parses it; nothing else is blocked.
  EXPECT_EQ(seen["ownerBlocked"], Json::array({"script-src-attr"}));
  EXPECT_EQ(seen["sharedBlocked"], Json::array({"script-src-attr"}));
  // The two modes are opposites. The owner's page is framed by the owner app on the same origin,
  // so it has the bridge and allows 'self'. The shared page stands alone, so it has the toolbar
  // and may not be framed at all.
  EXPECT_EQ(seen["ownerFacts"]["hasBridge"], true);
  EXPECT_EQ(seen["ownerFacts"]["hasToolbar"], false);
  EXPECT_NE(seen["ownerCsp"].get<std::string>().find("frame-ancestors 'self'"), std::string::npos);
  EXPECT_EQ(seen["sharedFacts"]["hasBridge"], false);
  EXPECT_EQ(seen["sharedFacts"]["hasToolbar"], true);
  EXPECT_NE(seen["sharedCsp"].get<std::string>().find("frame-ancestors 'none'"), std::string::npos);
  // The script may read the timer at once or a little later, so both 10:00 and any value below ten
  // minutes pass. The next check needs a second reading that differs, which shows that the clock
  // runs.
  EXPECT_TRUE(std::regex_match(seen["sharedFacts"]["timer"].get<std::string>(), std::regex("10:00|[0-9]:[0-5]\\d")));
  EXPECT_NE(seen["sharedTimerLater"], seen["sharedFacts"]["timer"]);

  // The bridge speaks only to its owner, once greeted.
  EXPECT_EQ(seen["messagesBeforeInit"], Json::array({"hello"}));
  // Counts ready messages: none after an init from the wrong sender. After the owner's init there
  // is one, and a greeting on a second channel must not add another, so c1 stays the channel.
  EXPECT_EQ(seen["readyAfterForeignInit"], 0);
  EXPECT_EQ(seen["ready"]["origin"], "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(seen["ready"]["channelId"], "c1");
  EXPECT_EQ(seen["ready"]["capabilities"], Json::array({"text", "element", "region", "markers"}));
  EXPECT_EQ(seen["readyAfterSecondChannel"], 1);
  EXPECT_EQ(seen["foreignOrigin"], Json::array({"hello"}));
  EXPECT_EQ(seen["textPick"]["kind"], "text");
  EXPECT_EQ(seen["textPick"]["text"], "first code line second code line");
  // The selection covers two lines of the markdown source, 4 and 5, and its text is joined by a
  // space. The default 0 turns an absent number into a failed comparison.
  EXPECT_EQ(seen["textPick"].value("startLine", 0), 4);
  EXPECT_EQ(seen["textPick"].value("endLine", 0), 5);
  EXPECT_EQ(seen["textPick"]["heading"], "Review sample");
  EXPECT_EQ(seen["textPick"]["channelId"], "c1");
  // The smallest region is 8 pixels: a drag of 7 counts as a cancel, a drag of 8 gives a picture.
  EXPECT_EQ(seen["sevenPixels"], "cancel");
  EXPECT_EQ(seen["eightPixels"]["type"], "anchor-picked");
  EXPECT_EQ(seen["eightPixels"]["kind"], "region");
  EXPECT_EQ(seen["eightPixels"]["text"], "Screenshot region 8 \u00d7 8");
  EXPECT_EQ(seen["eightPixels"]["png"], true);
  // Taking the picture must not overwrite a global that the page set itself. The facts above check
  // the reverse, that html2canvas leaves no global behind.
  EXPECT_EQ(seen["pageGlobalKept"], "the page's own");
  EXPECT_EQ(seen["pageGlobalAfterCapture"], "the page's own");
  EXPECT_EQ(seen["regionErrors"], Json::array());
  EXPECT_EQ(seen["topLevelMessages"], 0);

  // The gate's attempt budget, seen from elsewhere.
  // Ten wrong codes at once, and one more for each attempt given back while
  // the flood went on (one every 6 s, the first of them as soon as the flood
  // starts); then the refusal.
  const auto& wrong = seen["wrongStatuses"];
  // If the flood took 13 s, 13 / 6 gives 2 attempts back. The upper limit is then 14 answers: ten
  // from the budget, one given back at the start, these two, and the refusal. The lower limit of
  // 11 is ten wrong codes and the refusal.
  const auto given_back = static_cast<std::size_t>(seen["wrongSeconds"].get<double>() / 6.0);
  ASSERT_GE(wrong.size(), 11u) << wrong.dump();
  EXPECT_LE(wrong.size(), 12u + given_back) << wrong.dump() << " in " << seen["wrongSeconds"] << " s";
  EXPECT_EQ(wrong.back(), 429) << wrong.dump();
  // With the last answer known to be 429, a count of size - 1 means that every answer before it
  // was 401.
  EXPECT_EQ(std::count(wrong.begin(), wrong.end(), 401), static_cast<std::ptrdiff_t>(wrong.size() - 1)) << wrong.dump();
  // One attempt comes back every 6 s, so the wait that is announced cannot be longer than that.
  EXPECT_GE(seen["retryAfter"], 1);
  EXPECT_LE(seen["retryAfter"], 6);
  // While the limit holds, the right code is refused like a wrong one, so the answer gives no hint
  // about the code.
  EXPECT_EQ(seen["rightWhileLimited"], 429);
  EXPECT_EQ(seen["rightAfterWait"]["status"], 303);
  EXPECT_EQ(seen["rightAfterWait"]["location"], "/hm/preview/s/" + file.share.share_id);
  ASSERT_EQ(seen["rightAfterWait"]["cookie"].size(), 1u);
  // Id and path tie the cookie to this one share, so it is not sent along to another. Max-Age
  // depends on the time left and is matched as any number.
  EXPECT_TRUE(
      std::regex_match(seen["rightAfterWait"]["cookie"][0].get<std::string>(),
                       std::regex("hm_preview_share_" + file.share.share_id + "=[0-9a-f]{64}; Path=/hm/preview/s/" +
                                  file.share.share_id + "; Max-Age=\\d+; Secure; HttpOnly; SameSite=Lax")));

  // A shared server preview is a frame of "/" with the proxy's share cookie.
  EXPECT_EQ(seen["serverFrame"]["frames"], 1);
  EXPECT_EQ(seen["serverFrame"]["src"], "/");
  EXPECT_EQ(seen["serverFrame"]["scripts"], 0);
  EXPECT_TRUE(std::regex_match(seen["serverCookie"]["value"].get<std::string>(),
                               std::regex("share:" + server.share.share_id + ":[0-9a-f]{64}")));
  // The framed page starts at "/" and may ask for any path on the host, so this cookie needs the
  // root path, unlike the share page's cookie above.
  EXPECT_EQ(seen["serverCookie"]["path"], "/");
  EXPECT_EQ(seen["serverCookie"]["secure"], true);
  EXPECT_EQ(seen["serverCookie"]["httpOnly"], true);

  // Near its expiry the gate counts down, then gives up; a late code finds nothing.
  EXPECT_TRUE(
      std::regex_match(seen["soonBefore"]["text"].get<std::string>(), std::regex("Access code expires in 0:0[1-4]")));
  EXPECT_EQ(seen["soonBefore"]["button"], false);
  EXPECT_EQ(seen["soonAfter"]["input"], true);
  EXPECT_EQ(seen["soonAfter"]["button"], true);
  // 404 and not 401: after its expiry the share itself is gone, so there is nothing to compare the
  // code with.
  EXPECT_EQ(seen["lateCode"], 404);
  EXPECT_EQ(seen["gateErrors"], Json::array());
}

// A real `vite` development server behind a server preview, its owner's
// browser elsewhere (through the TLS front): the page loads, vite's HMR
// socket ("vite-hmr") connects through the service, and a style change
// arrives over it without a reload.
TEST_F(PreviewPagesInChromium, AViteServersPageAndItsHmrSocketThroughTheService) {
  const auto chromium = hm_test::find_on_path("chromium");
  const auto node = hm_test::find_on_path("node");
  const fs::path vite = hm_test::source_path("desktop/frontend/node_modules/vite/bin/vite.js");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  if (!node || !fs::exists(vite) || !fs::is_directory(hm_test::source_path("tests/peers/node_modules/playwright-core")))
    GTEST_SKIP() << "node, the front end's vite or the test peers are missing (scripts/setup.sh)";
  start();

  const fs::path root = home() / "site";
  hm_test::write_file(root / "index.html",
                      "<!doctype html><html><head><title>vite preview</title></head><body>"
                      "<p id=\"probe\">probe</p><script type=\"module\" src=\"/main.js\"></script></body></html>\n");
  // The style is imported from a module, so vite can replace it in place. That is what lets the
  // colour change without a reload.
  hm_test::write_file(root / "main.js", "import './style.css';\n");
  hm_test::write_file(root / "style.css", "#probe { color: rgb(255, 0, 0); }\n");
  const std::uint16_t vite_port = hm_test::free_port();
  int vite_out = -1;
  // --strictPort makes vite fail if the port has been taken meanwhile. Otherwise it would move to
  // the next one, and the preview would point at the wrong port.
  const pid_t vite_pid =
      hm_test::spawn({node->string(), vite.string(), root.string(), "--port", std::to_string(vite_port), "--strictPort",
                      "--host", "127.0.0.1", "--clearScreen", "false"},
                     &vite_out);
  // A failed ASSERT returns from the test at once, so cleanup at the end of the body would be
  // skipped. The destructor runs on every way out from here on.
  struct Stop {
    pid_t pid;
    int fd;
    ~Stop() {
      ::kill(pid, SIGKILL);
      // Collects the killed child, so no zombie process is left behind.
      hm_test::wait_exit(pid);
      if (fd >= 0) ::close(fd);
    }
  } stop{vite_pid, vite_out};
  std::string line;
  // Keeps vite's output for the failure message. The port is tried before each read, so the loop
  // ends as soon as vite accepts connections; if read_line gives up first, the assertion below
  // reports what was said.
  std::string said;
  while (!hm_test::accepts(vite_port) && hm_test::read_line(vite_out, line, 30000)) said += line + "\n";
  ASSERT_TRUE(hm_test::accepts(vite_port)) << "vite did not start: " << said;

  const auto preview = common::previews::ensure_server(vite_port, root, "vite");
  // HM_ROOT tells the script where the site lies. The test does not touch style.css again, so the
  // change of colour comes from the script's side.
  const hm_test::RunResult run = hm_test::run({
      "/usr/bin/env",
      "HM_BASE=http://127.0.0.1:" + std::to_string(port_),
      "HM_CHROMIUM=" + chromium->string(),
      "HM_OWNER=" + daemon_->token().value(),
      "HM_SLUG=" + preview.slug,
      "HM_ROOT=" + root.string(),
      node->string(),
      hm_test::source_path("tests/peers/preview_vite_browser.mjs").string(),
  });
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const Json seen = last_line_json(run.out);
  SCOPED_TRACE(seen.dump(2));
  // The script can exit with 0 and still report a failure under this key. The message is evaluated
  // only when the assertion fails, so the key is read only when it exists.
  ASSERT_FALSE(seen.contains("failure")) << seen["failure"];
  EXPECT_EQ(seen["title"], "vite preview");
  // The address is that of the TLS front. Vite itself listens on plain http at 127.0.0.1.
  EXPECT_TRUE(seen["url"].get<std::string>().starts_with("https://localhost:"));
  EXPECT_EQ(seen["connected"], true);
  // The HMR socket went through the front, so through the service's proxy.
  bool hmr_socket = false;
  // One matching socket is enough. Received frames are required because a socket that opened but
  // carried nothing would not prove the way through.
  for (const auto& socket : seen["sockets"])
    if (socket["url"].get<std::string>().starts_with("wss://localhost:") && socket["framesReceived"].get<int>() > 0)
      hmr_socket = true;
  EXPECT_TRUE(hmr_socket);
  // Red is the colour written above, blue the changed one. The kept value was placed in the page
  // before the change, and a reload would have lost it.
  EXPECT_EQ(seen["colourBefore"], "rgb(255, 0, 0)");
  EXPECT_EQ(seen["colourAfter"], "rgb(0, 0, 255)");
  EXPECT_EQ(seen["kept"], "before the change");
  EXPECT_EQ(seen["errors"], Json::array());
}

}  // namespace
}  // namespace server::preview
