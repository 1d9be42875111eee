/*
 * Runs the chat upload and download routes of a started service over HTTP and checks both the
 * answers and what lies on disk. An accepted upload answers with JSON whose id and name lead to
 * the stored file, at cache/id/name, and whose uri leads back to it through a download. The cache
 * folder does not exist before the first upload, so tests that plant something in it, or expect a
 * refusal about one file, upload first. Two tests change state of the whole process, the file mask
 * and the file size limit, and put it back before they check the results.
 */
#include "common/config.hpp"
#include "common/json.hpp"
#include "support/http_client.hpp"
#include "support/service.hpp"
#include "upload_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

namespace server::uploads {
namespace {

namespace fs = std::filesystem;
using hm_test::form;
using hm_test::Headers;
using hm_test::HttpClient;
using hm_test::HttpReply;

// Joins the running service with a client bound to it, so a test can call upload() and download()
// directly and then look into the cache folder itself.
class ChatFiles : public hm_test::ServiceTest, public hm_test::UploadClient {
 protected:
  ChatFiles() {
    // The service has to be started before bind(), which takes the port and the token of the
    // running daemon.
    start();
    bind(ServiceTest::port_, daemon_->token().value());
  }
  fs::path cache() const { return common::config::data_dir() / ".cache" / "web-uploads"; }
};

TEST_F(ChatFiles, UploadsAreCheckedNamedAndTyped) {
  // This is 20 * 1024 * 1024 bytes. A body of exactly this size is accepted, and one byte more is
  // answered with 413.
  const std::string limit(20'971'520, 'x');
  const std::string han = "\xe6\x8a\xa5";
  std::string chinese;
  // The name comes to 96 * 3 + 4 = 292 bytes. The stored one keeps 83 characters and the
  // extension, 83 * 3 + 4 = 253 bytes; an 84th would make 256, past the 255 bytes a file name may
  // have on common Linux file systems. The ASCII name of 200 letters is cut sooner, to 156 + 4 =
  // 160 characters.
  for (int i = 0; i < 96; ++i) chinese += han;
  chinese += ".pdf";
  struct Case {
    std::optional<std::string> filename;
    // Sent in the query, while content_type goes out as a header. A generic
    // application/octet-stream gives way to the type the extension implies, so "Report.PDF" is
    // stored as application/pdf; "setup.exe" implies no better type and is refused under the one
    // it was sent with.
    std::optional<std::string> mime;
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string text_or_name;  // the error text, or the stored name
    std::string stored_type;
  } cases[] = {
      {"big.txt", std::nullopt, std::nullopt, limit, 200, "big.txt", "text/plain; charset=utf-8"},
      {"big.txt", std::nullopt, std::nullopt, limit + "x", 413, "uploaded file exceeds 20 MB limit", ""},
      {"a.txt", std::nullopt, std::nullopt, "", 400, "uploaded file is empty", ""},
      {"../../x/report.pdf", std::nullopt, std::nullopt, "%PDF", 200, "report.pdf", "application/pdf"},
      {"Report.PDF", "application/octet-stream", std::nullopt, "%PDF", 200, "Report.PDF", "application/pdf"},
      {std::string(200, 'r') + ".pdf", "application/octet-stream", std::nullopt, "%PDF", 200,
       std::string(156, 'r') + ".pdf", "application/pdf"},
      {"setup.exe", std::nullopt, std::nullopt, "MZ", 415, "file type application/octet-stream is not allowed", ""},
      {"setup.exe", "binary/octet-stream", std::nullopt, "MZ", 415, "file type binary/octet-stream is not allowed", ""},
      {"song.mp3", std::nullopt, std::nullopt, "ID3", 415, "file type audio/mpeg is not allowed", ""},
      {chinese, std::nullopt, std::nullopt, "%PDF", 200, chinese.substr(chinese.size() - 4 - 83 * 3),
       "application/pdf"},
      {std::nullopt, std::nullopt, "image/png", "png", 200, "attachment", "image/png"},
      {"notes", "text/plain; Charset=UTF-8", std::nullopt, "hi", 200, "notes", "text/plain; Charset=UTF-8"},
      // A type that could not be a header value counts as absent, in the
      // query as in the header.
      {"a.md", "text/plain\r\nx-y: z", "text/\xc3\xa9", "#", 200, "a.md", "text/markdown; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Headers headers;
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    const HttpReply reply = upload(c.filename, c.mime, c.body, headers);
    const std::string label = c.filename.value_or("(none)");
    ASSERT_EQ(reply.status, c.status) << label << ": " << reply.body;
    // A refusal carries bare text, so it is compared whole and must not reach the JSON parser.
    if (c.status != 200) {
      EXPECT_EQ(reply.body, c.text_or_name) << label;
      continue;
    }
    const auto answer = common::Json::parse(reply.body);
    EXPECT_EQ(answer["name"], c.text_or_name) << label;
    EXPECT_EQ(answer["mime_type"], c.stored_type) << label;
    EXPECT_EQ(answer["size"], c.body.size()) << label;
    const std::string id = answer["id"];
    EXPECT_EQ(id.size(), 36u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    // Comparing vectors checks the order of the keys too, and an additional key fails as well.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "mime_type", "size", "uri"}));
    // The path uses the name after cleaning: "../../x/report.pdf" has to lie at id/report.pdf,
    // with none of its folders followed.
    const fs::path stored = cache() / id / c.text_or_name;
    EXPECT_EQ(hm_test::read_file(stored), c.body) << label;
  }
}

TEST_F(ChatFiles, StoredFileAndItsFoldersAreTheOwnersOnly) {
  // With no mask, anything made with default permissions would show.
  const mode_t old_mask = ::umask(0);
  // The parent is made here and opened to everyone, so privacy has to come from the modes of the
  // cache folder and what is below it.
  fs::create_directories(cache().parent_path());
  fs::permissions(cache().parent_path(), fs::perms::all);
  const HttpReply first = upload(std::string("a.txt"), std::nullopt, "one");
  // A cache left open by something else is closed again.
  fs::permissions(cache(), fs::perms::all);
  const HttpReply second = upload(std::string("b.txt"), std::nullopt, "two");
  ::umask(old_mask);
  // The asserts wait until the mask is back, because a failing ASSERT leaves the test at once and
  // the mask belongs to the whole process.
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  for (const auto& reply : {first, second}) {
    const auto answer = common::Json::parse(reply.body);
    const fs::path dir = cache() / answer["id"].get<std::string>();
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so one of those
    // being set would fail too.
    EXPECT_EQ(hm_test::mode_of(dir / answer["name"].get<std::string>()) & 07777, 0600u);
    EXPECT_EQ(hm_test::mode_of(dir) & 07777, 0700u);
  }
  EXPECT_EQ(hm_test::mode_of(cache()) & 07777, 0700u);
}

TEST_F(ChatFiles, AStoreThatFailsLeavesNothingBehind) {
  // An upload that succeeds creates the cache, so there is a folder to list before the failure and
  // again after it.
  ASSERT_EQ(upload(std::string("first.txt"), std::nullopt, "x").status, 200);
  const auto before = hm_test::entries(cache());
  // Files of this process stop growing at 1 MiB; the write fails with EFBIG.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write returns an error that the service can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowering the soft limit alone leaves the hard one in place, so the old value can be restored
  // without privileges.
  small.rlim_cur = 1024 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // At 2 MiB the body passes the upload size check and then crosses the 1 MiB file limit partway
  // through the store.
  const HttpReply reply = upload(std::string("big.txt"), std::nullopt, std::string(2 * 1024 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "failed to store upload: File too large");
  // Equal listings show that the failed upload left no entry of its own in the cache, and that the
  // first one is still there.
  EXPECT_EQ(hm_test::entries(cache()), before);
}

TEST_F(ChatFiles, ThePreviewMountAnswersTheOwnerOnly) {
  const std::string target = "/hm/preview/u/some-slug/chat/uploads?filename=a.txt";
  const std::string token = daemon_->token().value();
  // A page of another site is not the local dashboard.
  const Headers foreign = {{"Origin", "https://example.com"}};
  // The refused cookie is the token without its first character, so a near match is not enough;
  // the accepted one sits between two other cookies and has to be picked out. The announced length
  // of 70000000 is over the upload limit, yet the answer is 401 and not 413, so the owner check
  // comes before the size check.
  struct Case {
    Headers headers;
    int status;
  } cases[] = {
      {foreign, 401},
      {{{"Origin", "https://example.com"}, {"Cookie", "hm_owner=" + token.substr(1)}}, 401},
      {{{"Origin", "https://example.com"}, {"Authorization", "Bearer " + token}}, 200},
      {{{"Origin", "https://example.com"}, {"Cookie", "a=b; hm_owner=" + token + "; c=d"}}, 200},
      {{{"X-Forwarded-For", "203.0.113.9"}}, 401},
      // Any account of this machine sends this; it is nobody's proof.
      {{}, 401},
      {{{"Origin", "http://127.0.0.1:" + std::to_string(ServiceTest::port_)}}, 401},
      // Refused before its body is read: what it announces is never taken.
      {{{"Origin", "https://example.com"}, {"Content-Length", "70000000"}}, 401},
  };
  // The first cases are refused before anything has created the cache, so a folder that is not
  // there counts as an empty listing.
  auto stored = [&] { return fs::exists(cache()) ? hm_test::entries(cache()) : std::set<std::string>{}; };
  for (const auto& c : cases) {
    const auto before = stored();
    // A new connection for each case keeps the one that announces more body than it sends from
    // disturbing the next.
    HttpClient client(ServiceTest::port_);
    const HttpReply reply = client.request("POST", target, c.headers, "hello");
    if (c.status == 401) {
      EXPECT_EQ(stored(), before) << "a refused upload stored something";
    }
    EXPECT_EQ(reply.status, c.status) << (c.headers.empty() ? "" : c.headers.back().second);
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "");
    }
  }
  // The API mount needs the token whatever the page.
  HttpClient client(ServiceTest::port_);
  EXPECT_EQ(client.request("POST", "/hm/api/chat/uploads?filename=a.txt", {}, "hello").status, 401);
}

TEST_F(ChatFiles, AStoredUploadDownloadsByItsUri) {
  // This has to run before the first upload: with no cache folder the answer is about the cache,
  // not about the file asked for.
  EXPECT_EQ(download("uri=" + form("file://" + (cache() / "x").string())).body,
            "upload cache is unavailable: No such file or directory");
  // The length is given because the bytes hold a NUL, at which a plain C string would end.
  const std::string bytes("a\0b\xff", 4);
  const auto answer = common::Json::parse(upload(std::string("a b%41#c.txt"), std::nullopt, bytes).body);
  ASSERT_EQ(answer["name"], "a b%41#c.txt");
  const std::string uri = answer["uri"];
  EXPECT_EQ(uri.substr(0, 8), "file:///");
  // The percent sign of the name is itself escaped: "%41" becomes "%2541", so decoding once gives
  // "%41" back. Left as it was, it would decode to "A" and name another file.
  EXPECT_TRUE(uri.ends_with("/a%20b%2541%23c.txt")) << uri;
  for (const std::string& given : {uri, "  " + uri + " "}) {
    const HttpReply reply = download("uri=" + form(given));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, bytes);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    // The plain filename replaces the space, the percent sign and the hash with underscores; the
    // filename* form carries the exact name, percent-encoded.
    EXPECT_EQ(reply.header("content-disposition"),
              "attachment; filename=\"a_b_41_c.txt\"; filename*=UTF-8''a%20b%2541%23c.txt");
  }
  // An absolute path is taken as it is, not decoded.
  const std::string path = (cache() / answer["id"].get<std::string>() / "a b%41#c.txt").string();
  EXPECT_EQ(download("uri=" + form(path)).body, bytes);
  const HttpReply missing = download("uri=" + form((cache() / "nothing.txt").string()));
  EXPECT_EQ(missing.status, 404);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix check that
  // leaves the system's reason open.
  EXPECT_EQ(missing.body.rfind("failed to read file " + (cache() / "nothing.txt").string() + ": ", 0), 0u)
      << missing.body;
}

// A FIFO planted in the cache would hold a thread of the shared pool at its
// open for as long as no writer comes; it is refused at once instead.
TEST_F(ChatFiles, ADownloadOfAFifoInTheCacheIsRefusedAtOnce) {
  ASSERT_EQ(upload(std::string("a.txt"), std::nullopt, "x").status, 200);
  const fs::path fifo = cache() / "planted";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should the open wait for a writer after all, one comes after five seconds.
  std::atomic<bool> answered = false;
  std::thread rescue([&] {
    for (int i = 0; i < 50 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Opening the write end lets a reader stuck in its open go on, and closing it again gives that
    // reader end of file. The test then fails on its time check instead of hanging.
    if (!answered) ::close(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  });
  const auto start = std::chrono::steady_clock::now();
  const HttpReply reply = download("uri=" + form(fifo.string()));
  const auto took = std::chrono::steady_clock::now() - start;
  // Set after the time is taken, so the rescue thread's last sleep of up to 100 ms is not counted,
  // and before the join, so that the thread stops early.
  answered = true;
  rescue.join();
  EXPECT_EQ(reply.status, 404);
  // The message names the path with its links resolved, which can differ from the one asked for
  // when the temporary folder is reached through a link.
  EXPECT_EQ(reply.body, "failed to read file " + fs::canonical(fifo).string() + ": not a regular file");
  // Two seconds lie well below the five after which the rescue writer comes, so a download that
  // had to be rescued cannot pass.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(ChatFiles, DownloadsThatAreRefused) {
  ASSERT_EQ(upload(std::string("a.txt"), std::nullopt, "x").status, 200);
  // The link lies inside the cache by its path but leads out of it, so a check of the path's text
  // alone would let it through.
  fs::create_symlink("/etc/passwd", cache() / "link.txt");
  const std::string link = "file://" + (cache() / "link.txt").string();
  // Two steps up from the cache is the data folder: the path starts with the cache's own and still
  // ends outside.
  const std::string outside = "file://" + (cache() / ".." / "..").string();
  const std::string private_text = "remote file host resolves to a local or private address";
  struct Case {
    // Goes out as written, so values need form() in the table. "%20+%20" arrives as three spaces,
    // which count as no uri.
    std::string query;
    int status;
    std::string text;  // a prefix when it ends with "*"
  } cases[] = {
      {"uri=" + form("file:///etc/passwd"), 403, "file is outside the chat upload cache"},
      {"uri=" + form(link), 403, "file is outside the chat upload cache"},
      {"uri=" + form(outside), 403, "file is outside the chat upload cache"},
      {"uri=" + form("ftp://h/x"), 400, "unsupported file uri scheme"},
      {"uri=" + form("HTTP://h/x"), 400, "unsupported file uri scheme"},
      {"uri=%20+%20", 400, "missing file uri"},
      {"uri=" + form("http://localhost/"), 403, "remote file host resolves to a local address"},
      {"uri=" + form("http://LocalHost:8080/x"), 403, "remote file host resolves to a local address"},
      {"uri=" + form("http://127.0.0.1/"), 403, private_text},
      {"uri=" + form("http://10.1.2.3/"), 403, private_text},
      {"uri=" + form("http://[::1]/"), 403, private_text},
      {"uri=" + form("https://[::ffff:192.168.1.1]/"), 403, private_text},
      {"uri=" + form("http://[64:ff9b::a00:1]/"), 403, private_text},
      {"uri=" + form("http://[2002:7f00:1::]/"), 403, private_text},
      // Spellings the resolver reads as a loopback address.
      {"uri=" + form("http://2130706433/"), 403, private_text},
      {"uri=" + form("http://127.1:9/"), 403, private_text},
      {"uri=" + form("http://a b/"), 400, "invalid remote file uri: *"},
      {"uri=" + form("http:///x"), 400, "remote uri is missing a host"},
      {"uri=" + form("http://h.invalid/"), 502, "failed to resolve remote file host: *"},
      {"uri=" + form(link) + "&inline=yes", 400, "Failed to deserialize query string*"},
      {"uri=" + form(link) + "&uri=" + form(link), 400, "Failed to deserialize query string*"},
      {"name=a.txt", 400, "Failed to deserialize query string*"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = download(c.query);
    EXPECT_EQ(reply.status, c.status) << c.query << ": " << reply.body;
    if (c.text.ends_with("*")) {
      EXPECT_EQ(reply.body.rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.text) << c.query;
    }
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.query;
  }
}

TEST_F(ChatFiles, FileAnswerHeaders) {
  // The inline cases turn on the type. The PNG is shown inline when asked, but the SVG, a format
  // that can carry scripts, stays an attachment even with inline=true. Asked for as "Image/PNG;
  // q=1", the same SVG file does go inline, so the type asked for decides, with letter case and
  // parameters set aside.
  const auto png = common::Json::parse(upload(std::string("p.png"), std::nullopt, "png").body);
  const auto svg = common::Json::parse(upload(std::string("s.svg"), std::nullopt, "<svg/>").body);
  // Each accented letter is two bytes in UTF-8 but becomes a single underscore in the plain
  // filename, "r_sum_.pdf"; filename* keeps both bytes.
  const auto pdf = common::Json::parse(upload(std::string("r\xc3\xa9sum\xc3\xa9.pdf"), std::nullopt, "%PDF").body);
  struct Case {
    std::string query;
    std::string type;
    std::string disposition;
  } cases[] = {
      {"uri=" + form(pdf["uri"].get<std::string>()), "application/pdf",
       "attachment; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
      {"uri=" + form(png["uri"].get<std::string>()) + "&inline=true", "image/png",
       "inline; filename=\"p.png\"; filename*=UTF-8''p.png"},
      {"uri=" + form(png["uri"].get<std::string>()) + "&inline=false", "image/png",
       "attachment; filename=\"p.png\"; filename*=UTF-8''p.png"},
      {"uri=" + form(svg["uri"].get<std::string>()) + "&inline=true", "image/svg+xml",
       "attachment; filename=\"s.svg\"; filename*=UTF-8''s.svg"},
      // The name and type asked for win; the type goes out unchanged.
      {"uri=" + form(svg["uri"].get<std::string>()) + "&inline=true&name=x.bin&mime_type=+Image/PNG;+q=1+",
       "Image/PNG; q=1", "inline; filename=\"x.bin\"; filename*=UTF-8''x.bin"},
      // A blank name is "attachment", which has no type of its own.
      {"uri=" + form(svg["uri"].get<std::string>()) + "&name=+", "application/octet-stream",
       "attachment; filename=\"attachment\"; filename*=UTF-8''attachment"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = download(c.query);
    ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), c.type) << c.query;
    EXPECT_EQ(reply.header("content-disposition"), c.disposition) << c.query;
    // This header stops browsers from guessing a type from the content, which matters here because
    // a caller can choose the type sent out.
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << c.query;
  }
  const HttpReply bad =
      download("uri=" + form(png["uri"].get<std::string>()) + "&mime_type=" + form("text/plain\nx: y"));
  // An upload treats such a type as absent, but a download passes the type on unchanged, so a line
  // feed in it makes the answer fail to build.
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body.rfind("failed to build download response: ", 0), 0u) << bad.body;
}

}  // namespace
}  // namespace server::uploads
