/*
 * Runs tables of cases through the rules that stand between the page and the desktop: which
 * commands exist and how their arguments are read, language names, where a link may lead, when
 * onboarding is due and how an address is handed to the browser. The last two groups meet at the
 * token: an address carrying one is recognised by its query, cut short for logs, and written to a
 * private forwarding page. Tests that touch settings or files run in a temporary home.
 */
#include "hollowmere_desktop/commands.hpp"
#include "hollowmere_desktop/locale.hpp"
#include "hollowmere_desktop/navigation.hpp"
#include "hollowmere_desktop/onboarding.hpp"
#include "hollowmere_desktop/opener.hpp"

#include "common/config/store.hpp"
#include "common/json.hpp"
#include "support/async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <set>

namespace hollowmere_desktop {
namespace {

using common::Json;

TEST(CommandTable, SeventyTwoExactNames) {
  std::set<std::string_view> names;
  for (const auto& spec : commands::table()) names.insert(spec.name);
  EXPECT_EQ(names.size(), commands::table().size()) << "no name twice";
  EXPECT_EQ(commands::table().size(), 72u);
  EXPECT_EQ(commands::table().front().name, "get_auth_token");
  EXPECT_EQ(commands::table().back().name, "get_settings");
  EXPECT_TRUE(commands::find("save_settings"));
  // Lookup neither folds case nor trims, so a name must match byte for byte.
  EXPECT_FALSE(commands::find("Save_Settings"));
  EXPECT_FALSE(commands::find("save_settings "));
}

TEST(CommandTable, ArgumentsAreReadByTheirCamelCaseKeys) {
  const auto& workspace = *commands::find("launcher_set_workspace");
  struct Case {
    const char* args;
    const char* answer;  // the accepted arguments, or the error text
  };
  // A null optional argument and an unknown key are both dropped from the accepted arguments. A
  // key in snake case counts as missing, and a value of the wrong type is reported with the key's
  // name.
  const Case cases[] = {
      {R"({"workspacePath":"/w"})", R"({"workspacePath":"/w"})"},
      {R"({"workspacePath":"/w","agentId":null})", R"({"workspacePath":"/w"})"},
      {R"({"workspacePath":"/w","agentId":"codex","other":1})", R"({"workspacePath":"/w","agentId":"codex"})"},
      {R"({"agentId":"codex"})", "command launcher_set_workspace missing required key workspacePath"},
      {R"({"workspace_path":"/w"})", "command launcher_set_workspace missing required key workspacePath"},
      {R"({"workspacePath":7})",
       "invalid args `workspacePath` for command `launcher_set_workspace`: expected a string"},
  };
  for (const auto& c : cases) {
    const auto read = commands::read_arguments(workspace, Json::parse(c.args));
    // Accepted arguments and error text become one string, so the order of the keys is compared
    // too: workspacePath comes before agentId.
    const std::string answer = read ? read->dump() : read.error().what();
    EXPECT_EQ(answer, c.answer) << c.args;
  }
  const auto& reorder = *commands::find("profiles_reorder");
  // List elements are checked one by one: the number 1 spoils the whole list, while an empty list
  // is fine.
  EXPECT_FALSE(commands::read_arguments(reorder, Json::parse(R"({"profileIds":["a",1]})")));
  EXPECT_TRUE(commands::read_arguments(reorder, Json::parse(R"({"profileIds":[]})")));
  const auto& save = *commands::find("save_settings");
  EXPECT_TRUE(commands::read_arguments(save, Json::parse(R"({"patch":{"any":"value"}})"))) << "JSON is any value";
  EXPECT_FALSE(commands::read_arguments(save, Json::parse(R"({"patch":null})"))) << "null is a missing key";
}

TEST(UiLocale, ParsesTrimmedAndFolded) {
  // " ZH_Hans " is trimmed, lowered and has its underscore read as a hyphen, giving "zh-hans".
  // Names are matched whole, so "zh-tw" is not taken for "zh".
  const std::pair<const char*, std::optional<UiLocale>> cases[] = {
      {" ZH_Hans ", UiLocale::SimplifiedChinese},
      {"zh", UiLocale::SimplifiedChinese},
      {"zh-CN", UiLocale::SimplifiedChinese},
      {"ZH_CN", UiLocale::SimplifiedChinese},
      {"zh-hans", UiLocale::SimplifiedChinese},
      {"EN-US", UiLocale::English},
      {"en_us", UiLocale::English},
      {"en", UiLocale::English},
      {"fr", std::nullopt},
      {"", std::nullopt},
      {"zh-tw", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_ui_locale(text), expected) << "'" << text << "'";
  EXPECT_EQ(stored_form(UiLocale::SimplifiedChinese), "zh-CN");
  EXPECT_EQ(stored_form(UiLocale::English), "en");
}

TEST(Navigation, OnlyTheProgramsOwnOriginsStay) {
  const std::optional<std::string> dev = "http://localhost:5181";
  using navigation::Verdict;
  struct Case {
    const char* uri;
    bool development;
    Verdict verdict;
  };
  const Case cases[] = {
      {"hollowmere://localhost/onboarding", false, Verdict::Allow},
      {"HOLLOWMERE://LOCALHOST/", false, Verdict::Allow},
      {"hollowmere://elsewhere/", false, Verdict::Refuse},
      {"http://localhost:5181/", true, Verdict::Allow},
      {"http://localhost:5181/", false, Verdict::OpenInBrowser},
      {"http://localhost:5182/", true, Verdict::OpenInBrowser},
      {"http://127.0.0.1:5181/", true, Verdict::OpenInBrowser},
      {"https://example.com/", false, Verdict::OpenInBrowser},
      {"ftp://example.com/", false, Verdict::Refuse},
      {"file:///etc/passwd", false, Verdict::Refuse},
      {"javascript:alert(1)", false, Verdict::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(navigation::judge(c.uri, c.development ? dev : std::nullopt), c.verdict) << c.uri;
  EXPECT_EQ(navigation::without_port("http://localhost:5181"), "http://localhost");
  // The opener's rule is the exact, case-sensitive scheme.
  for (const char* uri : {"HTTP://x", "http:/x", "ftp://x", ""}) EXPECT_FALSE(navigation::is_web_address(uri)) << uri;
  for (const char* uri : {"http://", "https://", "https://x"}) EXPECT_TRUE(navigation::is_web_address(uri)) << uri;
}

// Which addresses go through the forwarding page: a query parameter named
// "token", however it is placed or spelt in percent form.
TEST(Navigation, TokenQueriesAreFoundAndKeptOutOfLogs) {
  // The name must be "token" as a whole, after decoding (%74 is "t"), and inside the query: text
  // in the path or after "#" does not count. A name without a value does.
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:12358/hm/?token=abc", true},
      {"https://box.tail1.ts.net/?a=1&token=abc#x", true},
      {"https://box.tail1.ts.net/?%74oken=abc", true},
      {"https://x/?token", true},
      {"https://x/?tokens=1&mytoken=2", false},
      {"https://x/token=1", false},
      {"https://x/#?token=1", false},
      {"https://login.tailscale.com/f/funnel?node=nAbC123", false},
  };
  for (const auto& [uri, carries] : cases) EXPECT_EQ(navigation::carries_token(uri), carries) << uri;
  // A page's request may hold a NUL byte; a name is read up to it.
  EXPECT_TRUE(navigation::carries_token(std::string_view("https://x/?%74oken\0x=1", 22)));
  // Here the name ends at the NUL as "to", which is not a match. The lengths are given by hand
  // because a plain literal would be cut at that byte.
  EXPECT_FALSE(navigation::carries_token(std::string_view("https://x/?to\0ken=1", 19)));
  EXPECT_EQ(navigation::without_query("https://x/hm/?token=abc#f"), "https://x/hm/");
  // The text is cut at whichever comes first, "?" or "#", so a token behind the fragment mark goes
  // as well.
  EXPECT_EQ(navigation::without_query("https://x/a#f?token=1"), "https://x/a");
}

class Onboarding : public hm_test::TempHomeTest {};

// A string "true", a document that is not an object and one that breaks off halfway all count as
// not onboarded, so a damaged settings file shows onboarding again instead of failing.
TEST_F(Onboarding, DueUnlessOnboardedIsTheBooleanTrue) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"onboarded":true})", false},
      {R"({"onboarded":"true"})", true},
      {R"({"onboarded":false})", true},
      {R"({})", true},
      {R"([1,2])", true},
      {R"({"onboarded":)", true},
  };
  for (const auto& [document, due] : cases) {
    std::filesystem::create_directories(data());
    hm_test::write_file(common::config::settings_path(), document);
    EXPECT_EQ(onboarding::due(onboarding::read_settings_value()), due) << document;
  }
}

TEST(OnboardingGate, ASignalBeforeTheWaitIsKeptAndUsedOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  onboarding::Gate gate;
  gate.signal();
  gate.signal();  // at most one is kept
  // This returns only because the earlier signal was kept, and it uses that signal up.
  hm_test::run_async([&]() -> boost::asio::awaitable<void> { co_await gate.wait(); }());
  // The second wait needs a signal of its own, given while it waits.
  bool signalled = false;
  hm_test::run_async([&]() -> boost::asio::awaitable<void> {
    // The lambda has a name because its coroutine reads the captures from the lambda object, which
    // must live until the coroutine is done.
    auto signal = [&]() -> boost::asio::awaitable<void> {
      signalled = true;
      gate.signal();
      co_return;
    };
    auto waiting = gate.wait();
    auto signalling = signal();
    // Neither coroutine runs before this line. The wait is started first, then the signal, and
    // both must finish.
    co_await (std::move(waiting) && std::move(signalling));
  }());
  EXPECT_TRUE(signalled);
}

TEST(Opener, ForwardingPageEscapesTheAddress) {
  const auto page = opener::redirect_page_text("http://127.0.0.1:12358/hm/?token=abc&x=\"</script>");
  EXPECT_NE(page.find("content=\"0;url=http://127.0.0.1:12358/hm/?token=abc&amp;x=&quot;&lt;/script&gt;\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(R"(location.replace("http://127.0.0.1:12358/hm/?token=abc&x=\"\u003c/script>"))"),
            std::string::npos)
      << page;
}

class OpenerFiles : public hm_test::TempHomeTest {};

TEST_F(OpenerFiles, ForwardingPageIsPrivate) {
  hm_test::TempDir runtime;
  // A runtime directory is expected to be open to its owner alone, mode 0700.
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  hm_test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  const auto page = opener::write_redirect_page("http://127.0.0.1:12358/hm/?token=t");
  EXPECT_EQ(page.parent_path(), runtime.path() / "hollowmere" / "open");
  // The page holds the token in full, so only the owner may read it or list its directory.
  EXPECT_EQ(hm_test::mode_of(page) & 0777, 0600u);
  EXPECT_EQ(hm_test::mode_of(page.parent_path()) & 0777, 0700u);
  EXPECT_NE(hm_test::read_file(page).find("token=t"), std::string::npos);
  EXPECT_NE(opener::write_redirect_page("http://x/"), page) << "one page per opening";
}

}  // namespace
}  // namespace hollowmere_desktop
