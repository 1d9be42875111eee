/*
 * Checks the preview pages from both ends: over HTTP against a running service, and by calling the
 * helper functions behind the pages directly. The service shares the test's process, so a preview
 * registered through common::previews can be requested at once by its slug or its share id. Each
 * HTTP test varies the caller, with or without the forwarding header, owner cookie, token or share
 * grant, and compares status, headers and body. The registry outlives a single test, so both
 * fixtures empty it in TearDown. The tests without a fixture build their own entries and register
 * nothing.
 */
#include "common/previews.hpp"
#include "common/previews/store.hpp"
#include "server/preview/access.hpp"
#include "server/preview/bootstrap.hpp"
#include "server/preview/markdown.hpp"
#include "server/preview/server_proxy.hpp"
#include "server/preview/toolbar.hpp"
#include "support/http_client.hpp"
#include "support/service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

namespace server::preview {
namespace {

namespace fs = std::filesystem;
using common::previews::types::FilePreview;
using common::previews::types::PreviewEntry;
using common::previews::types::PreviewSnapshot;
using common::previews::types::ServerPreview;
using hm_test::Headers;
using hm_test::HttpClient;
using hm_test::HttpReply;

// A browser elsewhere, reaching the service through a tunnel.
const std::pair<std::string, std::string> kForwarded{"X-Forwarded-For", "203.0.113.7"};

// Keeps the order of the reply and repeats a name for each header that carries it, which
// expect_in_order relies on.
std::vector<std::string> names_of(const HttpReply& reply) {
  std::vector<std::string> names;
  for (const auto& [name, value] : reply.headers) names.push_back(name);
  return names;
}

// `want` appear in this order among the reply's headers.
void expect_in_order(const HttpReply& reply, const std::vector<std::string>& want) {
  // More than the order is checked. A wanted header that is missing leaves `seen` too short and
  // one sent twice makes it too long, so both fail. Other headers between the wanted ones are
  // skipped. Names are compared exactly, hence the lower case in all lists.
  std::vector<std::string> seen;
  for (const auto& name : names_of(reply))
    if (std::find(want.begin(), want.end(), name) != want.end()) seen.push_back(name);
  EXPECT_EQ(seen, want);
}

// Base of the tests that talk to the service. Requests carry no credential unless the test passes
// one, so every case spells out who is asking.
class PreviewPages : public hm_test::ServiceTest {
 protected:
  void SetUp() override {
    workspace_ = home() / "project";
    fs::create_directories(workspace_);
    // The stars let a test tell the markdown source from rendered text, because they would be gone
    // after rendering.
    hm_test::write_file(workspace_ / "notes.md", "# Notes\n\nSome *text* & more.\n");
    start();
    token_ = daemon_->token().value();
  }
  // The registry is the process's: leave it empty for the next test.
  void TearDown() override { common::previews::cleanup_registered_previews(); }

  // A new client for each request means that no connection or cookie carries over from an earlier
  // one. Redirects come back as replies and are not followed, so tests can check the 302 and its
  // location.
  HttpReply get(const std::string& target, const Headers& headers = {}) {
    HttpClient client(port_);
    return client.request("GET", target, headers);
  }
  // Posts as a visitor from afar without an owner cookie. The content type is a parameter so that
  // a test can send a body that is not a form.
  HttpReply post_code(const std::string& share_id, const std::string& body,
                      const std::string& type = "application/x-www-form-urlencoded") {
    HttpClient client(port_);
    return client.request("POST", "/hm/preview/s/" + share_id, {kForwarded, {"Content-Type", type}}, body);
  }
  Headers owner_from_afar() const { return {kForwarded, {"Cookie", "hm_owner=" + token_}}; }
  // The bootstrap test takes element 0 of this list as its cookie header, so the cookie has to
  // stay first.
  Headers owner_here() const { return {{"Cookie", "hm_owner=" + token_}}; }

  fs::path workspace_;
  std::string token_;
};

TEST_F(PreviewPages, StrangersArePairedFirstAndKeepTheAddressTheyAskedFor) {
  // No preview `demo` is registered, yet the answer is the pairing redirect and not a 404:
  // ownership is checked before the slug is looked up. The whole target with its query goes into
  // `next` as one encoded value, so `?x=1` becomes `%3Fx%3D1` and stays part of the address to
  // return to.
  const HttpReply stranger = get("/hm/preview/u/demo?x=1", {kForwarded});
  EXPECT_EQ(stranger.status, 302);
  EXPECT_EQ(stranger.header("location"), "/hm/?next=%2Fhm%2Fpreview%2Fu%2Fdemo%3Fx%3D1");
  EXPECT_EQ(stranger.header("cache-control"), "no-store");

  const auto made = common::previews::ensure_file(workspace_ / "notes.md", workspace_, "Notes");
  // The content route sends to the page itself, without the query.
  const HttpReply content = get("/hm/preview/u/" + made.slug + "/content?x=1", {kForwarded});
  EXPECT_EQ(content.status, 302);
  EXPECT_EQ(content.header("location"), "/hm/?next=%2Fhm%2Fpreview%2Fu%2F" + made.slug);
}

TEST_F(PreviewPages, OnlyTheFirstReadableOwnerCookieMakesAnOwner) {
  const auto made = common::previews::ensure_file(workspace_ / "notes.md", workspace_, "Notes");
  const std::string page = "/hm/preview/u/" + made.slug;
  // Same length as the real token and different in one character. Choosing between `a` and `b`
  // guarantees a change whatever character stood there.
  std::string wrong = token_;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  // Spaces around the name and the value are dropped, but the name is case-sensitive. The first
  // `hm_owner` decides: a wrong value followed by the right one is still a stranger. A refused
  // page is a 302 to pairing, not a 401.
  struct Case {
    std::string cookie;
    int status;
  } cases[] = {
      {"hm_owner=" + token_, 200},
      {"a=1;  hm_owner  =  " + token_ + "  ; b=2", 200},
      {"HM_OWNER=" + token_, 302},
      {"hm_owner=" + wrong + "; hm_owner=" + token_, 302},
      {"hm_owner=" + token_.substr(1), 302},
      // A byte above 0x7E spoils the whole header.
      {"x=\xc3\xa9; hm_owner=" + token_, 302},
  };
  for (const auto& c : cases) {
    const HttpReply reply = get(page, {kForwarded, {"Cookie", c.cookie}});
    EXPECT_EQ(reply.status, c.status) << c.cookie;
  }

  const HttpReply owner = get(page, owner_from_afar());
  ASSERT_EQ(owner.status, 200);
  EXPECT_EQ(owner.body, "<!doctype html><title>dashboard</title>");
  expect_in_order(
      owner, {"content-type", "content-security-policy", "referrer-policy", "x-content-type-options", "cache-control"});
  EXPECT_EQ(owner.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(owner.header("cache-control"), "no-store");
  EXPECT_EQ(owner.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(owner.header("x-content-type-options"), "nosniff");
  // Far from this machine: no development server is framed directly, no cookie is cleared.
  EXPECT_NE(owner.header("content-security-policy")->find("frame-src 'self'; "), std::string::npos);
  EXPECT_TRUE(owner.all("set-cookie").empty());

  // The service token makes an owner as on every other route.
  EXPECT_EQ(get(page, {kForwarded, {"Authorization", "Bearer " + token_}}).status, 200);
}

// Every account of this machine reaches the loopback listener: there, as
// through a tunnel, only the token or the owner cookie makes the owner.
TEST_F(PreviewPages, OnThisMachineTheTokenOrTheOwnerCookieMakesTheOwnerNotLoopback) {
  const auto made = common::previews::ensure_file(workspace_ / "notes.md", workspace_, "Notes");
  const std::string page = "/hm/preview/u/" + made.slug;
  const std::string share = "/hm/preview/s/" + made.share.share_id;
  // Expected outcome per caller. The three numbers are the statuses of the page, its bootstrap and
  // its content. A stranger is redirected from page and content but gets a plain 401 from the
  // bootstrap. `share_shown` tells whether the share link shows the file without asking for the
  // code.
  struct Case {
    const char* who;
    Headers headers;
    std::string query;
    int page, bootstrap, content;
    bool share_shown;
  } cases[] = {
      {"no credential", {}, "", 302, 401, 302, false},
      {"the page of this service", {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}, "", 302, 401, 302, false},
      {"another cookie", {{"Cookie", "hm_preview=1"}}, "", 302, 401, 302, false},
      {"a wrong token", {{"Authorization", "Bearer x" + token_}}, "", 302, 401, 302, false},
      {"the owner cookie", owner_here(), "", 200, 200, 200, true},
      {"the bearer token", {{"Authorization", "Bearer " + token_}}, "", 200, 200, 200, true},
      // The page trades the token of its address for the cookie (below).
      {"the token in the query", {}, "?token=" + token_, 302, 200, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const HttpReply shown = get(page + c.query, c.headers);
    EXPECT_EQ(shown.status, c.page);
    // With the token in the query the 302 is the trade for a cookie, which leads back to the page
    // and not to pairing, so the location is compared only for cases without a query.
    if (c.page == 302 && c.query.empty()) {
      EXPECT_EQ(shown.header("location"), "/hm/?next=" + toolbar::url_encode_query(page));
    }
    EXPECT_EQ(get(page + "/bootstrap" + c.query, c.headers).status, c.bootstrap);
    const HttpReply content = get(page + "/content" + c.query, c.headers);
    EXPECT_EQ(content.status, c.content);
    EXPECT_EQ(content.body.find("Some *text*") != std::string::npos, c.content == 200);
    const HttpReply shared = get(share + c.query, c.headers);
    // The share link answers 200 both with the gate and with the file, so only the body can tell
    // the two apart.
    EXPECT_EQ(shared.status, 200);
    EXPECT_EQ(shared.body.find("Enter access code") == std::string::npos, c.share_shown) << shared.body;
    EXPECT_EQ(shared.body.find("Some *text*") != std::string::npos, c.share_shown);
  }

  // The token is cut out of the middle of the query and its neighbours keep their order. When it
  // was the sole parameter, the question mark goes too, as the request after this one shows.
  const HttpReply traded = get(page + "?a=1&token=" + token_ + "&b=2");
  EXPECT_EQ(traded.status, 302);
  EXPECT_EQ(traded.header("location"), page + "?a=1&b=2");
  EXPECT_EQ(traded.header("cache-control"), "no-store");
  // Browsers keep cookies by name and path, so an `hm_owner` stored for `/` would live on beside
  // the new one for `/hm/`. The first header deletes it and the second sets the new one; the
  // comparison fixes both their number and their order.
  EXPECT_EQ(traded.all("set-cookie"),
            (std::vector<std::string>{"hm_owner=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax",
                                      "hm_owner=" + token_ + "; Path=/hm/; Secure; HttpOnly; SameSite=Lax"}));
  EXPECT_EQ(get(page + "?token=" + token_).header("location"), page);
  // A wrong token in the address is no owner's and is traded for nothing.
  const HttpReply wrong = get(page + "?token=x" + token_);
  // The status is the same as for a successful trade. What sets the two apart is the location,
  // which leads to pairing, and the lack of any cookie.
  EXPECT_EQ(wrong.status, 302);
  EXPECT_TRUE(wrong.header("location")->starts_with("/hm/?next=")) << *wrong.header("location");
  EXPECT_TRUE(wrong.all("set-cookie").empty());
}

TEST_F(PreviewPages, TheBootstrapAnswersOwnersOnlyAndListsByWorkspacePath) {
  // A stranger gets 401 for a slug that does not exist, just as for a real one further down. Only
  // the owner learns from the 404 that it is unknown.
  EXPECT_EQ(get("/hm/preview/u/nope/bootstrap", {kForwarded}).status, 401);
  const HttpReply unknown = get("/hm/preview/u/nope/bootstrap", owner_from_afar());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Preview not found or expired.");
  EXPECT_EQ(unknown.header("cache-control"), "no-store");

  std::string slugs[3];
  // Chosen so that comparing paths and comparing strings give different orders. As strings,
  // `a/b-c` comes before `a/b/x` because `-` sorts before `/`. By path components `b` comes before
  // `b-c`, so everything below `a/b` is listed first. They are also registered in the reverse of
  // the expected order.
  const char* folders[] = {"a/b-c", "a/b/x", "a/b"};
  for (int i = 0; i < 3; ++i) {
    const fs::path folder = home() / folders[i];
    fs::create_directories(folder);
    hm_test::write_file(folder / "f.md", "x");
    slugs[i] = common::previews::ensure_file(folder / "f.md", folder, folders[i]).slug;
  }
  const auto server_port = hm_test::free_port();
  // Shares its workspace with the `a/b` file and is made after it, so it comes second in the list,
  // at index 1.
  const auto server = common::previews::ensure_server(server_port, home() / "a/b", "dev");

  EXPECT_EQ(get("/hm/preview/u/" + slugs[0] + "/bootstrap", {kForwarded}).status, 401);
  const HttpReply afar = get("/hm/preview/u/" + slugs[0] + "/bootstrap", owner_from_afar());
  ASSERT_EQ(afar.status, 200);
  EXPECT_EQ(afar.header("content-type"), "application/json");
  const auto body = common::Json::parse(afar.body);
  EXPECT_EQ(body["selectedSlug"], slugs[0]);
  std::vector<std::string> order;
  for (const auto& item : body["previews"]) order.push_back(item["title"]);
  EXPECT_EQ(order, (std::vector<std::string>{"a/b", "dev", "a/b/x", "a/b-c"}));
  EXPECT_EQ(body["previews"][1]["src"], "/hm/preview/u/" + server.slug + "/content");
  EXPECT_EQ(body["previews"][1]["kind"], "server");

  // On this machine the development server is framed from its own origin.
  const HttpReply here = get("/hm/preview/u/" + slugs[0] + "/bootstrap", {{"Host", "[::1]:12358"}, owner_here()[0]});
  ASSERT_EQ(here.status, 200);
  const auto local = common::Json::parse(here.body);
  EXPECT_EQ(local["previews"][1]["src"], "http://[::1]:" + std::to_string(server_port) + "/");
  // A file has no origin of its own, so its source stays the service's content route even on this
  // machine.
  EXPECT_EQ(local["previews"][0]["src"], "/hm/preview/u/" + slugs[2] + "/content");
}

// The owner cookie stays: the page's frame and chat need it.
TEST_F(PreviewPages, TheLocalOwnerWithoutTheAppGetsTheErrorAndThePreviewCookiesCleared) {
  const auto made = common::previews::ensure_file(workspace_ / "notes.md", workspace_, "Notes");
  // Removed once the service is already running, so the failure arises while the request is
  // answered and not at start.
  fs::remove(web_dist_ / "index.html");
  const HttpReply reply = get("/hm/preview/u/" + made.slug, owner_here());
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with("Failed to load Preview app: ")) << reply.body;
  EXPECT_EQ(reply.all("set-cookie"),
            (std::vector<std::string>{"hm_preview=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
                                      "hm_preview_server=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax"}));
  EXPECT_EQ(reply.header("cache-control"), "no-store");
}

TEST_F(PreviewPages, ServerPreviewsGoThroughTheProxyCookieFromAfarAndDirectlyHere) {
  // The test starts no server on this port. Neither answer below depends on one, since the content
  // route replies with a redirect or a refusal by itself.
  const auto server = common::previews::ensure_server(hm_test::free_port(), workspace_, "dev");
  const std::string content = "/hm/preview/u/" + server.slug + "/content";
  const HttpReply afar = get(content, owner_from_afar());
  EXPECT_EQ(afar.status, 302);
  // The redirect goes to the root of the service, where the address no longer names a preview. The
  // cookie set with it, valid for `/`, carries the slug and a signature of 64 hex digits instead.
  EXPECT_EQ(afar.header("location"), "/");
  const std::string cookie = afar.header("set-cookie").value_or("");
  const std::regex form("hm_preview_server=(" + server.slug +
                        "\\.[0-9a-f]{64}); Path=/; Secure; HttpOnly; SameSite=Lax");
  // The match holds iterators into `cookie`, so that string has to be a named variable that
  // outlives it. The gate test keeps its policy and its cookie in variables for the same reason.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(cookie, match, form)) << cookie;
  web_server::auth::AuthState state;
  // The signature depends on the slug and the service token, so checking the cookie outside the
  // service needs the same token. The slug is then found because the registry belongs to this
  // process.
  state.token = std::make_shared<const common::auth::token::AuthToken>(token_);
  const auto verified = server_proxy::verified_server_entry(match[1].str(), state);
  ASSERT_TRUE(verified);
  EXPECT_FALSE(verified->shared);

  const HttpReply here = get(content, owner_here());
  EXPECT_EQ(here.status, 400);
  EXPECT_EQ(here.body, "Live server previews load directly from their local origin.");
}

TEST_F(PreviewPages, AFileOverTheLimitIsRefusedWithItsReason) {
  {
    // The enclosing block closes the stream, so the file has its full size on disk before it is
    // registered and requested.
    std::ofstream big(workspace_ / "big.md", std::ios::binary);
    // Seeking to the limit and writing one byte there gives a file of exactly one byte more than
    // allowed, without writing all the bytes before it.
    big.seekp(static_cast<std::streamoff>(markdown::kMaxFileBytes));
    big.put('x');
  }
  // Registering the file succeeds in spite of its size; the limit applies when the content is
  // requested.
  const auto made = common::previews::ensure_file(workspace_ / "big.md", workspace_, "Big");
  const HttpReply reply = get("/hm/preview/u/" + made.slug + "/content", owner_here());
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Failed to read file: file is larger than 32 MiB");
  EXPECT_EQ(reply.header("cache-control"), "no-store");

  // The lone byte 0xE9 opens a three-byte UTF-8 sequence that never follows, so the text is not
  // valid UTF-8. The request fails instead of showing a replacement character.
  hm_test::write_file(workspace_ / "latin1.md", "caf\xe9");
  const auto latin1 = common::previews::ensure_file(workspace_ / "latin1.md", workspace_, "Latin-1");
  EXPECT_EQ(get("/hm/preview/u/" + latin1.slug + "/content", owner_here()).status, 500);
}

// A checkout after registration that turns the previewed file, or a folder
// on its path, into a link to a file elsewhere: the owner and a share's
// holder are shown an error, never what the link leads to, and the file
// shows again once it is back.
TEST_F(PreviewPages, ALinkSwappedInAfterRegistrationIsNeverFollowed) {
  const fs::path docs = workspace_ / "docs";
  hm_test::write_file(docs / "guide.md", "# Guide\n");
  const fs::path elsewhere = home() / "elsewhere";
  hm_test::write_file(elsewhere / "guide.md", "PRIVATE KEY 4711\n");
  // The workspace is the root and `docs` lies between it and the file, which gives the cases below
  // three places to swap: the file, its folder and the workspace itself.
  const auto made = common::previews::ensure_file(docs / "guide.md", workspace_, "Guide");
  const auto shown = [&](const std::string& target) {
    // The share link is asked for as the owner on this machine, who needs no code for a file, so
    // the request reaches the file and does not end at the gate.
    return get(target, target.starts_with("/hm/preview/s/") ? owner_here() : owner_from_afar());
  };
  const std::string owner_content = "/hm/preview/u/" + made.slug + "/content";
  const std::string share = "/hm/preview/s/" + made.share.share_id;
  // `undo` has to restore the tree exactly, because the swaps run one after the other on the same
  // registration and each starts from the original files.
  struct Swap {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
  } swaps[] = {
      {"the file",
       [&] {
         fs::rename(docs / "guide.md", docs / "guide.md.kept");
         fs::create_symlink(elsewhere / "guide.md", docs / "guide.md");
       },
       [&] {
         // Removing a symlink deletes the link and leaves its target alone, so the file elsewhere
         // is still there for the next case. The same holds for the two folder links below.
         fs::remove(docs / "guide.md");
         fs::rename(docs / "guide.md.kept", docs / "guide.md");
       }},
      {"its folder",
       [&] {
         fs::rename(docs, workspace_ / "docs.kept");
         fs::create_directory_symlink(elsewhere, docs);
       },
       [&] {
         fs::remove(docs);
         fs::rename(workspace_ / "docs.kept", docs);
       }},
      {"the workspace",
       [&] {
         fs::rename(workspace_, home() / "project.kept");
         fs::create_directories(home() / "decoy");
         // The decoy needs its own `docs` link so that the registered path, workspace then
         // `docs/guide.md`, still leads to an existing file. Without it the request would fail
         // merely because nothing is there.
         fs::create_directory_symlink(elsewhere, home() / "decoy" / "docs");
         fs::create_directory_symlink(home() / "decoy", workspace_);
       },
       [&] {
         fs::remove(workspace_);
         fs::remove_all(home() / "decoy");
         fs::rename(home() / "project.kept", workspace_);
       }},
  };
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.what);
    swap.make();
    for (const auto& target : {owner_content, share}) {
      const HttpReply reply = shown(target);
      // Checked apart from the status, so that an error page quoting the file would fail as well.
      EXPECT_EQ(reply.body.find("PRIVATE KEY"), std::string::npos) << target << ": " << reply.body;
      EXPECT_EQ(reply.status, 500) << target;
    }
    swap.undo();
    EXPECT_NE(shown(owner_content).body.find("# Guide"), std::string::npos);
  }
}

TEST_F(PreviewPages, TheGateTrimsTheCodeAndCountsEveryUnreadableForm) {
  const auto made = common::previews::ensure_file(workspace_ / "notes.md", workspace_, "Notes");
  const std::string& id = made.share.share_id;
  const HttpReply gate = get("/hm/preview/s/" + id, {kForwarded});
  // The first view of the gate is a 200. The same page after a wrong code is a 401.
  EXPECT_EQ(gate.status, 200);
  expect_in_order(
      gate, {"content-type", "content-security-policy", "referrer-policy", "x-content-type-options", "cache-control"});
  // The policy's nonce is the script's.
  std::smatch nonce;
  const std::string policy = gate.header("content-security-policy").value_or("");
  ASSERT_TRUE(std::regex_search(policy, nonce, std::regex("'nonce-([0-9a-f]{32})'")));
  EXPECT_NE(gate.body.find("<script nonce=\"" + nonce[1].str() + "\">"), std::string::npos);
  // A second request must bring a new nonce, so the first one may not appear in its policy.
  EXPECT_EQ(get("/hm/preview/s/" + id, {kForwarded}).header("content-security-policy")->find(nonce[1].str()),
            std::string::npos);

  const std::string code = made.share.share_code;
  // In a form body `+` stands for a space, so this sends the code with a space after its third
  // character. Only the ends are trimmed, so it counts as wrong.
  const std::string spaced = code.substr(0, 3) + "+" + code.substr(3);
  // A space inside the code, a JSON body with the correct code and a form that gives the code
  // twice all get the same answer as a wrong code, the gate with its error and status 401.
  for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
           {"code=" + spaced, "application/x-www-form-urlencoded"},
           {"{\"code\":\"" + code + "\"}", "application/json"},
           {"code=" + code + "&code=" + code, "application/x-www-form-urlencoded"}}) {
    const HttpReply wrong = post_code(id, body, type);
    EXPECT_EQ(wrong.status, 401) << body;
    EXPECT_NE(wrong.body.find("That access code is incorrect. Check the shared message and try again."),
              std::string::npos);
    EXPECT_NE(wrong.body.find("aria-invalid=\"true\""), std::string::npos);
  }
  // Each `+` at the ends decodes to a space and is trimmed, and the unknown field is ignored. The
  // code is still accepted after the three refusals above.
  const HttpReply right = post_code(id, "code=+" + code + "+&other=1");
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.header("location"), "/hm/preview/s/" + id);
  EXPECT_EQ(right.header("cache-control"), "no-store");
  const std::regex cookie("hm_preview_share_" + id + "=([0-9a-f]{64}); Path=/hm/preview/s/" + id +
                          "; Max-Age=(\\d+); Secure; HttpOnly; SameSite=Lax");
  std::smatch set;
  const std::string given = right.header("set-cookie").value_or("");
  ASSERT_TRUE(std::regex_match(given, set, cookie)) << given;
  // Only a lower bound, so that the seconds the test itself takes do not make it fail.
  EXPECT_GE(std::stoi(set[2].str()), 590);

  // The grant opens the page; another value shows the gate and deletes the cookie.
  const HttpReply shown =
      get("/hm/preview/s/" + id, {kForwarded, {"Cookie", "hm_preview_share_" + id + "=" + set[1].str()}});
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("id=\"markdown-source\""), std::string::npos);
  EXPECT_NE(shown.header("content-security-policy")->find("frame-ancestors 'none'"), std::string::npos);
  const HttpReply stale = get("/hm/preview/s/" + id, {kForwarded, {"Cookie", "hm_preview_share_" + id + "=00"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_NE(stale.body.find("Enter access code"), std::string::npos);
  EXPECT_EQ(stale.all("set-cookie"), (std::vector<std::string>{"hm_preview_share_" + id + "=; Path=/hm/preview/s/" +
                                                               id + "; Max-Age=0; Secure; HttpOnly; SameSite=Lax"}));

  // An unknown share is a plain 404 even for a stranger; share links do not send anyone to
  // pairing.
  EXPECT_EQ(get("/hm/preview/s/unknown", {kForwarded}).status, 404);
  EXPECT_EQ(post_code("unknown", "code=" + code).body, "Preview not found or expired.");
}

TEST_F(PreviewPages, TheOwnerSeesASharedFileWithoutACodeButNotAServer) {
  const auto file = common::previews::ensure_file(workspace_ / "notes.md", workspace_, "Notes");
  const auto server = common::previews::ensure_server(hm_test::free_port(), workspace_, "dev");
  EXPECT_NE(get("/hm/preview/s/" + file.share.share_id, owner_here()).body.find("id=\"markdown-source\""),
            std::string::npos);
  // For a server the owner cookie does not replace the code: the same owner on the same machine
  // still meets the gate.
  EXPECT_NE(get("/hm/preview/s/" + server.share.share_id, owner_here()).body.find("Enter access code"),
            std::string::npos);
}

// Returns an empty string when the file cannot be opened, so the asset loop asserts that it got
// something before comparing.
std::string pinned(const std::string& file) {
  std::ifstream in(hm_test::source_path("server/assets/node_modules") / file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(PreviewPages, TheAssetsAreThePinnedFilesWithTheirCachePolicies) {
  struct Case {
    std::string path;
    std::string file;  // pinned, empty for the service's own
    std::string type;
    std::string cache;
    std::vector<std::string> order;
  };
  // Lists the headers whose order is checked. Other headers may stand between them, so leaving one
  // out here does not forbid it.
  const std::vector<std::string> same_origin = {"content-type", "cache-control", "cross-origin-resource-policy",
                                                "x-content-type-options"};
  const std::string year = "public, max-age=31536000, immutable";
  const Case cases[] = {
      {"marked-15.0.12.min.js", "marked/marked.min.js", "text/javascript; charset=utf-8", year, same_origin},
      {"dompurify-3.4.12.min.js", "dompurify/dist/purify.min.js", "text/javascript; charset=utf-8", year, same_origin},
      {"github-markdown-light-5.9.0.css", "github-markdown-css/github-markdown-light.css", "text/css; charset=utf-8",
       year, same_origin},
      {"theme-0.7.25.css", "", "text/css; charset=utf-8", "no-cache", same_origin},
      {"review-bridge-0.7.25.js",
       "",
       "text/javascript; charset=utf-8",
       "no-cache",
       {"content-type", "cache-control", "access-control-allow-origin", "cross-origin-resource-policy",
        "x-content-type-options"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpReply reply = get("/hm/preview/assets/" + c.path, {kForwarded});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), c.type);
    EXPECT_EQ(reply.header("cache-control"), c.cache);
    expect_in_order(reply, c.order);
    // Every asset carries this header exactly once, including those whose list does not name it.
    // Its position is checked for the review bridge alone.
    EXPECT_EQ(reply.all("access-control-allow-origin").size(), 1u);
    if (!c.file.empty()) {
      const std::string file = pinned(c.file);
      ASSERT_FALSE(file.empty());
      // Comparing inside EXPECT_TRUE keeps two whole minified files out of the message when they
      // differ.
      EXPECT_TRUE(reply.body == file) << "the served bytes differ from the pinned " << c.file;
    }
  }
  const HttpReply bridge = get("/hm/preview/assets/review-bridge-0.7.25.js");
  // This value lets pages of another origin load the script. The bridge also contains the complete
  // pinned html2canvas file.
  EXPECT_EQ(bridge.header("cross-origin-resource-policy"), "cross-origin");
  EXPECT_NE(bridge.body.find(pinned("html2canvas-pro/dist/html2canvas-pro.min.js")), std::string::npos);
  EXPECT_TRUE(get("/hm/preview/assets/theme-0.7.25.css")
                  .body.starts_with("/* Shared color and radius tokens for Web, Desktop, and Preview surfaces. */"));

  EXPECT_EQ(get("/hm/preview/assets/dompurify-3.4.12.min.js.map").status, 404);
  EXPECT_EQ(get("/hm/preview/assets/x.map").status, 404);
}

// The parts that need no service.

PreviewEntry entry_expiring_in(std::chrono::milliseconds left, PreviewEntry entry = {}) {
  // A negative `left` gives an entry that has already expired. The clock runs on after this call,
  // so tests that expect whole seconds leave themselves a margin.
  entry.share_expires_at = common::Clock::now() + left;
  return entry;
}

TEST(PreviewHelpers, EncodingAndTheCountdown) {
  EXPECT_EQ(toolbar::url_encode_query("/hm/preview/u/a b"), "%2Fhm%2Fpreview%2Fu%2Fa%20b");
  EXPECT_EQ(toolbar::url_encode_query("\xc3\xa9-._~"), "%C3%A9-._~");
  EXPECT_EQ(toolbar::url_encode_query(""), "");

  // 61,500 ms are 61 whole seconds, shown as 1:01; the half second is dropped. A remaining time of
  // 0 still shows a badge with 0:00, whereas no time at all leaves the badge out.
  const std::string running = toolbar::toolbar_and_timer("T", "", "", 61'500, std::string_view("n1"));
  EXPECT_NE(running.find("<span class=\"badge\" id=\"timer\">1:01</span>"), std::string::npos);
  EXPECT_NE(running.find("<script nonce=\"n1\">"), std::string::npos);
  EXPECT_NE(toolbar::toolbar_and_timer("T", "", "", 0, std::nullopt).find(">0:00<"), std::string::npos);
  const std::string bare = toolbar::toolbar_and_timer("T", "", "", std::nullopt, std::nullopt);
  EXPECT_EQ(bare.find("badge"), std::string::npos);
  EXPECT_EQ(bare.find("subtitle"), std::string::npos);

  EXPECT_FALSE(toolbar::remaining_millis(PreviewEntry{}));
  // The result is unsigned, so a time in the past has to be held at 0; a plain subtraction would
  // wrap round to a huge number.
  EXPECT_EQ(toolbar::remaining_millis(entry_expiring_in(std::chrono::milliseconds(-5))), 0u);
}

TEST(PreviewHelpers, TheScriptLiteralCanNeverCloseItsElement) {
  EXPECT_EQ(markdown::json_for_html_script("</script>&\"\\\n\r\t\b\f\x01\xc3\xa9"),
            "\"\\u003c/script\\u003e\\u0026\\\"\\\\\\n\\r\\t\\b\\f\\u0001\xc3\xa9\"");
  EXPECT_EQ(markdown::json_for_html_script(""), "\"\"");
}

TEST(PreviewHelpers, ShareLifetimesAreWholeSecondsAndNeverZero) {
  // Rounded down: 2500 ms give 2 as long as less than half a second passes before the call.
  // Rounding 400 ms down would give 0, and Max-Age=0 tells a browser to delete the cookie, so the
  // result is raised to 1. Expired entries and those without an expiry get 1 too.
  EXPECT_EQ(access::share_max_age(entry_expiring_in(std::chrono::milliseconds(2500))), 2u);
  EXPECT_EQ(access::share_max_age(entry_expiring_in(std::chrono::milliseconds(400))), 1u);
  EXPECT_EQ(access::share_max_age(entry_expiring_in(std::chrono::milliseconds(-1000))), 1u);
  EXPECT_EQ(access::share_max_age(PreviewEntry{}), 1u);

  PreviewEntry server = entry_expiring_in(std::chrono::milliseconds(2500));
  server.kind = ServerPreview{5173};
  server.title = "<a & \"b\">";
  // The cookie value is `share:`, the share id and the grant, the form that verified_server_entry
  // reads for shares. The page frames `/`, and the title is escaped both as text and inside the
  // attribute.
  const http::Response page = server_proxy::share_server_content_response("sid", "g", server);
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(std::string(page[http::Field::set_cookie]),
            "hm_preview_server=share:sid:g; Path=/; Max-Age=2; Secure; HttpOnly; SameSite=Lax");
  EXPECT_NE(page.body().find("<title>Preview \xe2\x80\x94 &lt;a &amp; &quot;b&quot;&gt;</title>"), std::string::npos);
  EXPECT_NE(page.body().find("<iframe src=\"/\" title=\"&lt;a &amp; &quot;b&quot;&gt;\"></iframe>"), std::string::npos);
  EXPECT_EQ(page.body().find("<script"), std::string::npos);
  server.kind = FilePreview{};
  // The same entry turned into a file is refused, since this page exists for servers only.
  EXPECT_EQ(server_proxy::share_server_content_response("sid", "g", server).result_int(), 400);
}

TEST(PreviewHelpers, TheLoopbackHostIsReadFromTheHostHeader) {
  struct Case {
    std::optional<std::string> host;
    std::string want;
  } cases[] = {
      {"LOCALHOST:5173", "localhost"},
      {"[::1]:12358", "[::1]"},
      {"::1", "[::1]"},
      {"127.0.0.1:12358", "127.0.0.1"},
      {"localhost.example", "127.0.0.1"},
      {"localhost:", "localhost"},
      {std::nullopt, "127.0.0.1"},
      {"", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    http::Fields fields;
    if (c.host) fields.set(http::Field::host, *c.host);
    EXPECT_EQ(server_proxy::preview_server_host(fields), c.want) << c.host.value_or("(none)");
  }
}

// Checks the proxy cookie without starting a service; it needs just a temporary home for the files
// and the registry of this process.
class ServerCookie : public hm_test::TempHomeTest {
 protected:
  void TearDown() override { common::previews::cleanup_registered_previews(); }
  static web_server::auth::AuthState auth_with(std::string token) {
    web_server::auth::AuthState auth;
    auth.token = std::make_shared<const common::auth::token::AuthToken>(std::move(token));
    return auth;
  }
  // Builds the value an owner's cookie carries: the slug, a dot and the signature in hex. Passing
  // another slug or token gives a well-formed value that fails for exactly that reason.
  static std::string owner_value(const std::string& slug, const std::string& token) {
    return slug + "." + common::crypto::hex_encode(server_proxy::routing_signature(slug, token));
  }
};

TEST_F(ServerCookie, EveryBadValueIsRejectedAlike) {
  const auto auth = auth_with(std::string(64, 'a'));
  const auto server = common::previews::ensure_server(hm_test::free_port(), home(), "dev");
  hm_test::write_file(home() / "f.md", "x");
  const auto file = common::previews::ensure_file(home() / "f.md", home(), "f");
  const std::string good = owner_value(server.slug, std::string(64, 'a'));
  std::string upper = good;
  // The signature is the last 64 characters. Only those are changed, so the slug still matches and
  // the test shows that hex digits are accepted in either case.
  for (auto i = upper.size() - 64; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));

  EXPECT_TRUE(server_proxy::verified_server_entry(good, auth));
  EXPECT_TRUE(server_proxy::verified_server_entry(upper, auth));
  // In turn: a signature one digit short and one too long, another token's signature, a correctly
  // signed file, a correctly signed slug that is not registered, no separator, a share without a
  // grant, a share with a wrong grant, and a share that belongs to a file. A valid signature alone
  // is therefore not enough; the slug must also name a registered server.
  const std::string rejected[] = {
      good.substr(0, good.size() - 1),
      good + "0",
      owner_value(server.slug, std::string(64, 'b')),
      owner_value(file.slug, std::string(64, 'a')),
      owner_value("gone", std::string(64, 'a')),
      "no-dot",
      "share:" + server.share.share_id,
      "share:" + server.share.share_id + ":" + std::string(64, '0'),
      "share:" + file.share.share_id + ":x",
  };
  for (const auto& value : rejected) EXPECT_FALSE(server_proxy::verified_server_entry(value, auth)) << value;

  auto granted = common::previews::verify_share_code(server.share.share_id, server.share.share_code);
  // Stops the test here if the code was refused, because std::get would otherwise throw on the
  // other alternative.
  ASSERT_TRUE(std::holds_alternative<common::previews::types::ShareAccess>(granted));
  const std::string share_value =
      "share:" + server.share.share_id + ":" + std::get<common::previews::types::ShareAccess>(granted).grant;
  const auto shared = server_proxy::verified_server_entry(share_value, auth);
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->shared);
  {
    // Moves the expiry into the past directly in the registry instead of waiting for it. The block
    // releases the lock before the next verification. The value accepted a moment ago is then
    // refused, so the expiry is checked at each use and not just when the grant is given.
    auto& registry = common::previews::store::registry();
    std::lock_guard lock(registry.lock);
    for (auto& [key, session] : registry.sessions)
      if (session.share && session.share->share_id == server.share.share_id)
        session.share->expires_at = common::Clock::now() - std::chrono::seconds(1);
  }
  EXPECT_FALSE(server_proxy::verified_server_entry(share_value, auth));

  const http::Response invalid = server_proxy::invalid_cookie_response();
  EXPECT_EQ(invalid.result_int(), 302);
  EXPECT_EQ(std::string(invalid[http::Field::location]), "/hm/");
  // Browsers delete a cookie only if name and path match the stored one, so this repeats the
  // `Path=/` under which the cookie was set.
  EXPECT_EQ(std::string(invalid[http::Field::set_cookie]),
            "hm_preview_server=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax");
}

TEST(PreviewHelpers, TheBootstrapKeepsTheRegistryOrderForEqualTimes) {
  auto snapshot = [](std::string slug, std::string workspace, std::uint64_t at) {
    PreviewSnapshot s;
    s.slug = std::move(slug);
    s.workspace = std::move(workspace);
    s.created_at_ms = at;
    s.kind = FilePreview{};
    return s;
  };
  // All share one workspace, so the creation time decides: `late` moves from first to last.
  // `first` and `second` have equal times and must stay as given, which calls for a stable sort.
  const std::vector<PreviewSnapshot> snapshots = {snapshot("late", "/w", 2), snapshot("first", "/w", 1),
                                                  snapshot("second", "/w", 1)};
  // The selected slug `x` matches none of the snapshots, and the list is built all the same. A
  // local host is passed too, yet the file's source remains the content route.
  const auto built = bootstrap::owner_preview_bootstrap("x", snapshots, std::string("localhost"));
  std::vector<std::string> order;
  for (const auto& item : built.previews) order.push_back(item.slug);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "late"}));
  EXPECT_EQ(built.previews[0].src, "/hm/preview/u/first/content");
}

}  // namespace
}  // namespace server::preview
