// The local check and the serialised base URL, judged by Node.js's WHATWG
// URL: every text of the table must read here as `new URL(text)` reads it.

#include "hm_client/local_endpoint.hpp"
#include "common/json.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using common::Json;
using hm_client::local_endpoint::LocalCheck;

const std::vector<std::string> kUrls = {
    "http://127.0.0.1:12358/hm",
    "http://127.0.0.1:12358/hm/",
    "HTTP://127.0.0.1:12358/hm",
    "http://127.1:12358/hm",
    "http://0x7f.1:12358/hm",
    "http://0x7F.0.0.1/hm",
    "http://2130706433:1/hm",
    "http://0177.0.0.1:1/hm",
    "http://127.0.0.1.:5/hm",
    "http://127.0.0.1/hm",
    "http://127.0.0.1:80/hm",
    "http://127.0.0.1:0080/hm",
    "http://127.0.0.1:/hm",
    "http://127.0.0.1:65535",
    "http://127.0.0.1:65536/hm",
    "http://127.0.0.1:12358\\@127.0.0.2:9/hm",
    "http://127.0.0.1:12358\\hm\\api",
    "http:\\\\127.0.0.1:12358\\hm",
    "http:127.0.0.1:12358/hm",
    "http://user:pw@127.0.0.1:12358/hm",
    "http://a@b@127.0.0.1:1/hm",
    "http://127.0.0.1@example.com:1/hm",
    "http://example.com@127.0.0.1:1/hm",
    "http://%31%32%37.0.0.1:1/hm",
    "http://127.0.0.1:1/a/./b/../hm/%2e%2E/x",
    "http://127.0.0.1:1/h m?q a#f g",
    "http://127.0.0.1:1/hm?'x'",
    "  http://127.0.0.1:1/\thm\n ",
    "https://127.0.0.1:12358/hm",
    "ws://127.0.0.1:12358/hm",
    "http://localhost:12358/hm",
    "http://LOCALHOST:12358/hm",
    "http://[::1]:12358/hm",
    "http://[0:0:0:0:0:ffff:7f00:1]:1/hm",
    "http://127.0.0.2:12358/hm",
    "http://127.0.0.256/hm",
    "http://1.2.3.4.5/hm",
    "http://127.0.0.1:1x/hm",
    "http://:1/hm",
    "http://user@/hm",
    "not a url",
    "",
    "127.0.0.1:12358",
    "hollowmere://127.0.0.1:1/hm",
    "mailto:x@127.0.0.1",
    "file:///tmp/x",
};

// What Node makes of each text: its href, and whether it is 127.0.0.1 over
// plain HTTP (with the port a request would go to).
Json node_verdicts() {
  const char* script = R"(
const urls = JSON.parse(process.argv[1]);
const out = urls.map((text) => {
  let u;
  try { u = new URL(text); } catch (e) { return null; }
  const local = u.protocol === 'http:' && u.hostname === '127.0.0.1';
  return { href: u.href, local, port: local ? Number(u.port || 80) : 0 };
});
process.stdout.write(JSON.stringify(out));
)";
  auto result = hm_test::run({hm_test::find_on_path("node")->string(), "-e", script, Json(kUrls).dump()});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  return Json::parse(result.out);
}

TEST(LocalEndpoint, ReadsUrlsAsNodesWhatwgUrlDoes) {
  if (!hm_test::find_on_path("node")) GTEST_SKIP() << "node is not installed";
  const Json verdicts = node_verdicts();
  ASSERT_EQ(verdicts.size(), kUrls.size());
  for (size_t i = 0; i < kUrls.size(); ++i) {
    const auto& text = kUrls[i];
    const Json& node = verdicts[i];
    const LocalCheck ours = hm_client::local_endpoint::local_server_port(text);
    if (node.is_null()) {
      EXPECT_EQ(ours.kind, LocalCheck::Kind::Unparsable) << text << " reads as " << ours.href;
      continue;
    }
    ASSERT_NE(ours.kind, LocalCheck::Kind::Unparsable) << text;
    EXPECT_EQ(ours.href, node["href"].get<std::string>()) << text;
    EXPECT_EQ(ours.kind == LocalCheck::Kind::Local, node["local"].get<bool>()) << text;
    if (ours.kind == LocalCheck::Kind::Local) {
      EXPECT_EQ(ours.port, node["port"].get<int>()) << text;
    }
  }
}

// The cases the endpoint rules hang on, without Node.
TEST(LocalEndpoint, LocalOnlyOnPlainHttpTo127001) {
  using Kind = LocalCheck::Kind;
  EXPECT_EQ(hm_client::local_endpoint::local_server_port("HTTP://127.1:12358/hm").port, 12358);
  EXPECT_EQ(hm_client::local_endpoint::local_server_port("http://127.0.0.1/hm").port, 80);
  EXPECT_EQ(hm_client::local_endpoint::local_server_port("http://localhost:12358/hm").kind, Kind::NotLocal);
  EXPECT_EQ(hm_client::local_endpoint::local_server_port("http://[::1]:12358/hm").kind, Kind::NotLocal);
  EXPECT_EQ(hm_client::local_endpoint::local_server_port("https://127.0.0.1:12358/hm").kind, Kind::NotLocal);
  EXPECT_EQ(hm_client::local_endpoint::local_server_port("not a url").kind, Kind::Unparsable);
}

}  // namespace
