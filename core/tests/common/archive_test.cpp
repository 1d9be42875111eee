#include "common/archive.hpp"

#include "common/install_callbacks.hpp"

#include "support/archive_builder.hpp"
#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using common::archive::ArchiveKind;
using hm_test::ArchiveBuilder;
using testing::HasSubstr;
using testing::StartsWith;

// ---------------------------------------------------------------------------
// Entry paths

TEST(ArchiveRoot, StripsTheTopFolderOnly) {
  struct Case {
    const char* entry;
    std::optional<const char*> expected;
  };
  const Case cases[] = {
      {"pkg-1.0/bin/node", "bin/node"},
      {"./bin/node", "bin/node"},
      {"./pkg/bin", "pkg/bin"},
      {"pkg/bin/", "bin"},
      {"pkg/./bin", "bin"},
      {"README", std::nullopt},
      {"pkg/", std::nullopt},
      {"./", std::nullopt},
      {"pkg/../x", std::nullopt},
      {"../pkg/x", std::nullopt},
      {"/abs/bin/node", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = common::archive::relative_after_archive_root(c.entry);
    if (c.expected) {
      ASSERT_TRUE(got) << c.entry;
      EXPECT_EQ(got->string(), *c.expected) << c.entry;
    } else {
      EXPECT_FALSE(got) << c.entry << " gave " << got->string();
    }
  }
}

// ---------------------------------------------------------------------------
// Staging, recreation and the swap

TEST(ArchiveDirs, StagingNameIsAHiddenSiblingWithAFreshUuid) {
  auto a = common::archive::staging_dir_for("/data/runtime/node", "node");
  auto b = common::archive::staging_dir_for("/data/runtime/node/", "node");
  EXPECT_EQ(a.parent_path(), fs::path("/data/runtime"));
  std::regex shape(R"(\.node\.node\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  EXPECT_TRUE(std::regex_match(a.filename().string(), shape)) << a;
  EXPECT_TRUE(std::regex_match(b.filename().string(), shape)) << b;
  EXPECT_NE(a, b);

  auto odd = common::archive::staging_dir_for(fs::path("/data/\xff\xfe"), "backup");
  EXPECT_THAT(odd.filename().string(), StartsWith(".download.backup."));

  EXPECT_EQ(hm_test::error_of([] { common::archive::staging_dir_for("/", "node"); }), "/ has no parent directory");
  EXPECT_EQ(hm_test::error_of([] { common::archive::staging_dir_for("", "node"); }), " has no parent directory");
}

class ArchiveFiles : public testing::Test {
 protected:
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  hm_test::TempDir dir_;
};

TEST_F(ArchiveFiles, RecreateDirEmptiesOrCreatesAndRefusesAFile) {
  common::archive::recreate_dir(path("new/deeper"));
  EXPECT_TRUE(fs::is_directory(path("new/deeper")));

  hm_test::write_file(path("full/a/b.txt"), "x");
  common::archive::recreate_dir(path("full"));
  EXPECT_TRUE(fs::is_directory(path("full")));
  EXPECT_TRUE(hm_test::entries(path("full")).empty());

  hm_test::write_file(path("plain"), "keep");
  EXPECT_THAT(hm_test::error_of([&] { common::archive::recreate_dir(path("plain")); }),
              StartsWith("removing " + path("plain").string() + ": "));
  EXPECT_EQ(hm_test::read_file(path("plain")), "keep");
}

TEST_F(ArchiveFiles, ReplaceWithoutTargetIsAPlainRename) {
  hm_test::write_file(path("stage/bin/node"), "new");
  common::archive::atomic_replace_dir(path("stage"), path("target"));
  EXPECT_EQ(hm_test::read_file(path("target/bin/node")), "new");
  EXPECT_EQ(hm_test::entries(dir_.path()), std::set<std::string>{"target"});
}

TEST_F(ArchiveFiles, ReplaceSwapsAndDropsTheBackup) {
  hm_test::write_file(path("target/old.txt"), "old");
  hm_test::write_file(path("stage/new.txt"), "new");
  common::archive::atomic_replace_dir(path("stage"), path("target"));
  EXPECT_EQ(hm_test::entries(path("target")), std::set<std::string>{"new.txt"});
  EXPECT_EQ(hm_test::entries(dir_.path()), std::set<std::string>{"target"});
}

TEST_F(ArchiveFiles, FailedSwapRestoresTheBackup) {
  // The second rename fails: the staged directory is not there.
  hm_test::write_file(path("target/old.txt"), "old");
  auto message = hm_test::error_of([&] { common::archive::atomic_replace_dir(path("missing"), path("target")); });
  EXPECT_THAT(message, StartsWith("moving " + path("missing").string() + " to " + path("target").string() + ": "));
  EXPECT_THAT(message, HasSubstr("No such file or directory"));
  EXPECT_EQ(hm_test::read_file(path("target/old.txt")), "old");
  EXPECT_EQ(hm_test::entries(dir_.path()), std::set<std::string>{"target"});
}

// ---------------------------------------------------------------------------
// Extraction

class Extract : public ArchiveFiles {
 protected:
  fs::path target() const { return path("out"); }
  void extract(const std::string& bytes, ArchiveKind kind) {
    hm_test::run_async(common::archive::extract_bytes_strip_root(bytes, target(), kind));
  }
};

TEST_F(Extract, TarFormatsDropTheTopFolderAndKeepModes) {
  for (auto [format, kind] : {std::pair{ArchiveBuilder::Format::TarGz, ArchiveKind::TarGz},
                              std::pair{ArchiveBuilder::Format::TarXz, ArchiveKind::TarXz}}) {
    fs::remove_all(target());
    auto bytes = ArchiveBuilder()
                     .dir("node-v1/")
                     .dir("node-v1/bin/")
                     .file("node-v1/bin/node", "#!/bin/sh\n", 04755)
                     .file("node-v1/lib/node_modules/npm/bin/npm-cli.js", "cli")
                     .symlink("node-v1/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js")
                     .hardlink("node-v1/bin/node2", "node-v1/bin/node")
                     .file("README", "top-level file, skipped")
                     .file("node-v1/../evil", "skipped")
                     .build(format);
    extract(bytes, kind);
    EXPECT_EQ(hm_test::entries(target()), (std::set<std::string>{"bin", "lib"}));
    EXPECT_EQ(hm_test::read_file(target() / "bin/node"), "#!/bin/sh\n");
    EXPECT_EQ(hm_test::mode_of(target() / "bin/node") & 0100, 0100u) << "the executable bit stays";
    EXPECT_EQ(hm_test::mode_of(target() / "bin/node") & 07000, 0u) << "no set-id bit";
    EXPECT_EQ(fs::read_symlink(target() / "bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
    EXPECT_EQ(hm_test::read_file(target() / "bin/npm"), "cli");
    EXPECT_EQ(fs::hard_link_count(target() / "bin/node"), 2u);
    EXPECT_FALSE(fs::exists(path("evil")));
    EXPECT_FALSE(fs::exists(target() / "README"));
  }
}

TEST_F(Extract, DotFirstComponentKeepsTheRealTopFolder) {
  auto bytes = ArchiveBuilder().file("./pkg/bin/tool", "t").build(ArchiveBuilder::Format::TarGz);
  extract(bytes, ArchiveKind::TarGz);
  EXPECT_EQ(hm_test::read_file(target() / "pkg/bin/tool"), "t");
}

TEST_F(Extract, ZipIgnoresStoredModesAndKeepsLinksAsText) {
  auto bytes = ArchiveBuilder()
                   .dir("repo-abc/")
                   .dir("repo-abc/empty/")
                   .file("repo-abc/run.sh", "echo hi\n", 0755)
                   .symlink("repo-abc/link", "../../outside")
                   .file("repo-abc/../escape.txt", "skipped")
                   .build(ArchiveBuilder::Format::Zip);
  ::umask(022);
  extract(bytes, ArchiveKind::Zip);
  EXPECT_EQ(hm_test::entries(target()), (std::set<std::string>{"empty", "link", "run.sh"}));
  EXPECT_TRUE(fs::is_directory(target() / "empty"));
  EXPECT_EQ(hm_test::mode_of(target() / "run.sh"), 0644u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target() / "link")));
  EXPECT_EQ(hm_test::read_file(target() / "link"), "../../outside");
  EXPECT_FALSE(fs::exists(path("escape.txt")));
}

TEST_F(Extract, LinksLeavingTheTargetAreRefusedAndNothingIsWrittenOutside) {
  struct Case {
    const char* name;
    ArchiveBuilder archive;
    const char* refused;  // the destination named in the error
    std::function<void()> before = {};
  };
  std::vector<Case> cases;
  cases.push_back({"relative escape", ArchiveBuilder().symlink("p/up", "../../outside").file("p/up/f", "x"), "up"});
  cases.push_back({"absolute link", ArchiveBuilder().symlink("p/etc", "/etc"), "etc"});
  cases.push_back({"through a link to the target itself",
                   ArchiveBuilder().symlink("p/self", ".").symlink("p/up", "self/../outside"), "up"});
  cases.push_back({"write through an inside link",
                   ArchiveBuilder().dir("p/sub/").symlink("p/alias", "sub").file("p/alias/f", "x"), "alias/f"});
  cases.push_back({"hard link out of the archive", ArchiveBuilder().hardlink("p/h", "../../outside/secret"), "h"});
  // "h" would be a second "a": checked while "b" is missing, then left alone
  // while "a" itself is replaced by a file.
  cases.push_back({"hard link to a symbolic link",
                   ArchiveBuilder()
                       .dir("p/d/")
                       .symlink("p/d/a", "b/../outside")
                       .hardlink("p/d/h", "p/d/a")
                       .file("p/d/a", "x")
                       .symlink("p/d/b", ".."),
                   "d/h"});
  cases.push_back(
      {"link already in the target, led outside by an entry", ArchiveBuilder().symlink("p/b", "."), "old", [&] {
         fs::create_directories(target());
         fs::create_symlink("b/../outside", target() / "old");
       }});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::remove_all(path("outside"));
    fs::create_directories(path("outside"));
    hm_test::write_file(path("outside/secret"), "s");
    if (c.before) c.before();
    auto bytes = c.archive.build(ArchiveBuilder::Format::TarGz);
    auto message = hm_test::error_of([&] { extract(bytes, ArchiveKind::TarGz); });
    auto canonical_target = fs::canonical(target());
    EXPECT_THAT(message, StartsWith("extracting " + (canonical_target / c.refused).string() + ": ")) << message;
    EXPECT_EQ(hm_test::entries(path("outside")), std::set<std::string>{"secret"});
    EXPECT_EQ(hm_test::read_file(path("outside/secret")), "s");
    for (const auto& entry : fs::recursive_directory_iterator(target())) {
      if (!entry.is_symlink()) continue;
      auto relative = fs::weakly_canonical(entry.path()).lexically_relative(canonical_target);
      EXPECT_FALSE(relative.empty() || *relative.begin() == "..") << entry.path() << " leads outside";
    }
  }
}

TEST_F(Extract, ParentResolvingOutsideThroughAnExistingLinkIsRefused) {
  fs::create_directories(target());
  fs::create_directories(path("outside"));
  fs::create_directory_symlink(path("outside"), target() / "lib");
  auto bytes = ArchiveBuilder().file("p/lib/x/evil.txt", "x").build(ArchiveBuilder::Format::TarXz);
  auto message = hm_test::error_of([&] { extract(bytes, ArchiveKind::TarXz); });
  EXPECT_THAT(message, StartsWith("extracting " + (fs::canonical(target()) / "lib/x/evil.txt").string() + ": "));
  EXPECT_TRUE(hm_test::entries(path("outside")).empty());
}

TEST_F(Extract, BrokenArchivesAndTargetsFailWithTheirStep) {
  EXPECT_THAT(hm_test::error_of([&] { extract("not an archive at all", ArchiveKind::TarGz); }),
              StartsWith("reading tar archive: "));
  EXPECT_THAT(hm_test::error_of([&] { extract("not an archive at all", ArchiveKind::Zip); }),
              StartsWith("reading zip archive: "));
  hm_test::write_file(path("file"), "x");
  auto bytes = ArchiveBuilder().file("p/a", "a").build(ArchiveBuilder::Format::TarGz);
  EXPECT_THAT(
      hm_test::error_of([&] {
        hm_test::run_async(common::archive::extract_bytes_strip_root(bytes, path("file/sub"), ArchiveKind::TarGz));
      }),
      StartsWith("creating " + path("file/sub").string() + ": "));
  // A file where a directory of the archive goes.
  auto clash = ArchiveBuilder().file("p/a", "a").file("p/a/b", "b").build(ArchiveBuilder::Format::TarGz);
  EXPECT_THAT(hm_test::error_of([&] { extract(clash, ArchiveKind::TarGz); }),
              StartsWith("creating " + (fs::canonical(target()) / "a").string() + ": "));
}

// ---------------------------------------------------------------------------
// GitHub addresses

constexpr const char* kRev = "0123456789abcdef0123456789ABCDEF01234567";

TEST(GithubUrls, OnlyPlainRepositoryUrlsWithAFullRevision) {
  struct Case {
    const char* url;
    const char* revision;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  using P = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"https://github.com/owner/repo", kRev, P{"owner", "repo"}},
      {"https://github.com/owner/repo.git", kRev, P{"owner", "repo"}},
      {"https://github.com/owner/repo.git.git", kRev, P{"owner", "repo"}},
      {"https://GitHub.COM/owner/repo", kRev, P{"owner", "repo"}},
      {"https://github.com:443/owner/repo", kRev, P{"owner", "repo"}},
      {"https://github.com:8443/owner/repo", kRev, std::nullopt},
      {"https://github.com/owner/repo?x=1", kRev, std::nullopt},
      {"https://github.com/owner/repo#readme", kRev, std::nullopt},
      {"https://github.com/owner/repo/", kRev, std::nullopt},
      {"https://github.com/owner", kRev, std::nullopt},
      {"https://user:pw@github.com/owner/repo", kRev, std::nullopt},
      {"http://github.com/owner/repo", kRev, std::nullopt},
      {"https://gitlab.com/owner/repo", kRev, std::nullopt},
      {"https://github.com/owner/.git", kRev, std::nullopt},
      {"https://github.com/owner/..", kRev, std::nullopt},
      {"not a url", kRev, std::nullopt},
      {"https://github.com/owner/repo", "0123456789abcdef0123456789abcdef0123456", std::nullopt},
      {"https://github.com/owner/repo", "0123456789abcdef0123456789abcdef012345678", std::nullopt},
      {"https://github.com/owner/repo", "g123456789abcdef0123456789abcdef01234567", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::archive::github_repository(c.url, c.revision), c.expected) << c.url << " @ " << c.revision;
  }
}

TEST(GithubUrls, ArchiveAndRawFileAddresses) {
  EXPECT_EQ(common::archive::github_revision_archive_url("https://github.com/o/r.git", kRev),
            std::string("https://github.com/o/r/archive/") + kRev + ".zip");
  EXPECT_EQ(common::archive::github_revision_raw_file_url("https://github.com/o/r", kRev, "package.json"),
            std::string("https://raw.githubusercontent.com/o/r/") + kRev + "/package.json");
  EXPECT_FALSE(common::archive::github_revision_raw_file_url("https://github.com/o/r", kRev, "a/b.json"));
  EXPECT_FALSE(common::archive::github_revision_raw_file_url("https://github.com/o/r", kRev, ""));
  EXPECT_FALSE(common::archive::github_revision_archive_url("https://github.com/o/r/", kRev));
}

// ---------------------------------------------------------------------------
// Downloads against a loopback server

std::string download(const std::string& url, common::archive::DownloadLimits limits = {}) {
  return hm_test::run_async(common::archive::download_bytes(url, limits));
}

TEST(Download, ReturnsTheBodyAndNamesItself) {
  // Made before the server, which outlives them: its thread can still be in
  // the send of the body when the download has read the last byte.
  std::string agent;
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  hm_test::HttpServer server;
  server.handle("/file", [&](const hm_test::HttpServer::Request& r, hm_test::HttpServer::Connection& c) {
    agent = r.headers.at("user-agent");
    c.respond(200, body);
  });
  EXPECT_EQ(download(server.url("/file")), body);
  EXPECT_TRUE(std::regex_match(agent, std::regex(R"(Hollowmere/\d+\.\d+\.\d+)"))) << agent;
}

TEST(Download, FailuresNameTheStepAndMaskTheLogin) {
  hm_test::HttpServer server;
  server.serve("/gone", "no", 404);
  EXPECT_EQ(hm_test::error_of([&] { download(server.url("/gone")); }),
            "downloading " + server.url("/gone") + ": The requested URL returned error: 404");

  // The second login is a pasted token that ends the authority early for curl.
  for (std::string login : {"user:s3cret@", "user:s3c/ret+t0k=@"}) {
    auto with_login = "http://" + login + "127.0.0.1:" + std::to_string(server.port()) + "/gone";
    auto message = hm_test::error_of([&] { download(with_login); });
    EXPECT_THAT(message, StartsWith("downloading http://***@127.0.0.1:"));
    EXPECT_THAT(message, testing::Not(HasSubstr("s3c")));
    EXPECT_THAT(message, testing::Not(HasSubstr("t0k")));
  }

  int closed_port;
  {
    hm_test::HttpServer gone;
    closed_port = gone.port();
  }
  EXPECT_THAT(hm_test::error_of([&] { download("http://127.0.0.1:" + std::to_string(closed_port) + "/x"); }),
              StartsWith("downloading http://127.0.0.1:"));
  EXPECT_THAT(hm_test::error_of([&] { download("ftp://127.0.0.1/x"); }), StartsWith("downloading ftp://127.0.0.1/x: "));
}

TEST(Download, BodiesOverTheCapFail) {
  hm_test::HttpServer server;
  server.serve("/big", std::string(5000, 'x'));
  // Without a length the cap is found while the body streams.
  server.handle("/chunked", [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 10 && c.send(std::string(1000, 'y')); ++i) {
    }
  });
  common::archive::DownloadLimits limits;
  limits.max_bytes = 4096;
  for (const char* p : {"/big", "/chunked"}) {
    EXPECT_EQ(hm_test::error_of([&] { download(server.url(p), limits); }),
              "reading " + server.url(p) + ": the response is larger than 4096 bytes");
  }
  limits.max_bytes = 5000;
  EXPECT_EQ(download(server.url("/big"), limits).size(), 5000u);
}

TEST(Download, StalledBodyEndsAtTheLowSpeedLimit) {
  hm_test::HttpServer server;
  server.handle("/stall", [](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
    c.wait_for_close(std::chrono::seconds(60));
  });
  // Far above what arrives, so the first second below it ends the transfer.
  common::archive::DownloadLimits limits;
  limits.low_speed_bytes = 1000;
  limits.low_speed_time = std::chrono::seconds(1);
  auto message = hm_test::error_of([&] { download(server.url("/stall"), limits); });
  EXPECT_THAT(message, StartsWith("reading " + server.url("/stall") + ": Operation too slow."));
}

// The caller's own cancellation, delivered while the body streams.
TEST(Download, CancelWhileTheBodyStreams) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::atomic<bool> peer_closed{false};
  hm_test::HttpServer server;  // its handler uses the above: it goes first
  server.handle("/slow", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n");
    c.send(std::string(100, 'z'));
    boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    while (c.send(std::string(100, 'z')) && !c.peer_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    peer_closed = true;
  });
  std::exception_ptr error;
  boost::asio::co_spawn(
      io, common::archive::download_bytes(server.url("/slow")),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string) { error = e; }));
  io.run();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  // The transfer was abandoned: the server sees the connection close.
  EXPECT_TRUE(hm_test::eventually([&] { return peer_closed.load(); }));
}

// A transfer that ends right at a tick of the cancel check's poll must still
// come back: the server's answer time sweeps across the tick.
TEST(Download, AnswersAroundThePollTickAllComeBack) {
  constexpr auto kTick = std::chrono::milliseconds(20);
  hm_test::HttpServer server;
  std::atomic<int> delay_us{0};
  server.handle("/late", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us.load()));
    c.respond(200, "late");
  });
  int asked = 0;
  for (int us = 12000; us <= 22000; us += 250) {
    delay_us = us;
    boost::asio::io_context io;
    std::optional<std::string> body;
    auto checked = common::install_callbacks::with_cancel_check(
        common::archive::download_bytes(server.url("/late")),
        [&] {
          ++asked;
          return false;
        },
        kTick);
    boost::asio::co_spawn(io, std::move(checked), [&](std::exception_ptr e, std::string b) {
      if (!e) body = std::move(b);
    });
    // A safety net against a hang, far beyond the answer time.
    io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(body, "late") << "answered after " << us << " us";
  }
  EXPECT_GT(asked, 41) << "the check was polled";
}

}  // namespace
