/*
 * Checks how a release is found and verified, without installing one: parsing and comparing
 * versions, choosing an index entry, forming the download addresses, matching an archive against
 * its checksum list, and the Git counterparts. Version and choice rules are called directly with
 * literal data, while lookups that need the network run against a loopback server. Failures are
 * compared as text, and a call that succeeds where an error could occur shows up as "<no error>".
 */
#include "common/toolchain.hpp"

#include "common/crypto.hpp"

#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using common::toolchain::NodeIndexEntry;
using common::toolchain::NodeRelease;
using common::toolchain::NodeSource;
using common::toolchain::VersionTriplet;
using testing::StartsWith;

// A version is the first three runs of digits in the text, whatever stands around them, with
// missing parts counted as 0.
TEST(NodeVersions, TripletsAndMinimums) {
  struct Case {
    const char* text;
    std::optional<VersionTriplet> expected;
  };
  // For example, "v22.11.0-rc.1" gives 22, 11, 0 and drops the fourth run. In the row with the
  // huge number, the run that does not fit is skipped, so 4 and 5 move up and the last part
  // becomes 0.
  const Case cases[] = {
      {"v22.11.0", VersionTriplet{22, 11, 0}},
      {"  18  ", VersionTriplet{18, 0, 0}},
      {"node v20.1", VersionTriplet{20, 1, 0}},
      {"v22.11.0-rc.1", VersionTriplet{22, 11, 0}},
      {"vv1.2.3.4", VersionTriplet{1, 2, 3}},
      {"99999999999999999999999.4.5", VersionTriplet{4, 5, 0}},
      {"lts", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common::toolchain::parse_version_triplet(c.text), c.expected) << c.text;

  EXPECT_TRUE(common::toolchain::version_at_least("v18.19.1", "18.19"));
  // "18" is read as 18.0.0, which is below 18.0.1.
  EXPECT_FALSE(common::toolchain::version_at_least("18", "18.0.1"));
  EXPECT_FALSE(common::toolchain::version_at_least("unknown", "1"));
  // A minimum without digits is met here, whereas a version without digits, in the line above,
  // fails a real minimum.
  EXPECT_TRUE(common::toolchain::version_at_least("v1.0.0", "latest"));
}

// The lts value stays raw JSON because an index gives either false or a release name there.
NodeIndexEntry entry(std::string version, common::Json lts, std::vector<std::string> files = {"linux-x64"}) {
  return NodeIndexEntry{std::move(version), std::move(lts), std::move(files)};
}

TEST(NodeIndex, PicksTheNewestLtsListingTheBuild) {
  using common::Json;
  auto pick = [](std::vector<NodeIndexEntry> entries) {
    auto got = common::toolchain::latest_node_lts_entry(std::move(entries), "linux-x64");
    return got ? got->version : std::string("<none>");
  };
  // The newest LTS lacks the build; a newer current release is not LTS.
  EXPECT_EQ(pick({entry("v23.0.0", false), entry("v22.11.0", "Jod", {"win-x64"}), entry("v20.18.0", "Iron")}),
            "v20.18.0");
  // Both true and a name mark an entry as LTS; null and false do not, even on a higher version.
  EXPECT_EQ(pick({entry("v1.0.0", true), entry("v2.0.0", nullptr), entry("v3.0.0", false)}), "v1.0.0");
  EXPECT_EQ(pick({entry("v4.0.0", "")}), "v4.0.0");
  // Equal triplets: the later entry wins.
  EXPECT_EQ(pick({entry("v20.1.0", "Iron"), entry("20.1", "Iron")}), "20.1");
  // No digits ranks as 0.0.0.
  EXPECT_EQ(pick({entry("lts-next", "x")}), "lts-next");
  // 0.0.1 beats the 0.0.0 given to a version without digits.
  EXPECT_EQ(pick({entry("lts-next", "x"), entry("v0.0.1", "y")}), "v0.0.1");
  EXPECT_EQ(pick({entry("v22.0.0", false)}), "<none>");
}

class NodeSite : public testing::Test {
 protected:
  // The suffix varies how the distribution address ends, while the index address stays the same.
  NodeSource source(const std::string& dist_suffix = "") const {
    return NodeSource{server_.url("/dist/index.json"), server_.url("/dist") + dist_suffix};
  }
  NodeRelease release() { return hm_test::run_async(common::toolchain::latest_node_lts_release(source())); }
  hm_test::HttpServer server_;
};

TEST_F(NodeSite, ReleaseFromTheIndex) {
  // The date key is not part of an entry and must be ignored, and so must the blank after the
  // closing bracket.
  server_.serve("/dist/index.json",
                R"([{"version":"v23.1.0","lts":false,"files":["linux-x64"]},
                    {"version":"v22.11.0","date":"2024-10-29","lts":"Jod","files":["linux-x64","win-x64-zip"]}] )");
  // Any number of trailing slashes on the base must lead to the same addresses, with exactly one
  // slash before the version.
  for (const char* suffix : {"", "/", "///"}) {
    auto r = hm_test::run_async(common::toolchain::latest_node_lts_release(source(suffix)));
    EXPECT_EQ(r.version, "v22.11.0");
    EXPECT_EQ(r.archive_name, "node-v22.11.0-linux-x64.tar.xz");
    EXPECT_EQ(r.archive_url, server_.url("/dist/v22.11.0/node-v22.11.0-linux-x64.tar.xz"));
    EXPECT_EQ(r.shasums_url, server_.url("/dist/v22.11.0/SHASUMS256.txt"));
    EXPECT_EQ(r.archive_kind, common::archive::ArchiveKind::TarXz);
  }
}

TEST_F(NodeSite, IndexErrors) {
  struct Case {
    const char* body;
    const char* expected_start;
  };
  // The first four bodies fail in parsing: a wrong outer type, text after the list, a missing key
  // and a wrong type for files. The last one parses, but its LTS entry lacks the wanted build,
  // which has its own message.
  const Case cases[] = {
      {R"({"version":"v1"})", "parsing Node.js index: invalid type: map, expected a sequence"},
      {R"([{"version":"v1","lts":true,"files":["linux-x64"]}] x)", "parsing Node.js index: "},
      {R"([{"lts":true}])", "parsing Node.js index: missing field `version`"},
      {R"([{"version":"v1","files":"linux-x64"}])", "parsing Node.js index: invalid type"},
      {R"([{"version":"v1","lts":"Iron","files":["darwin-arm64"]}])", "no Node.js LTS archive found for linux-x64"},
  };
  for (const auto& c : cases) {
    server_.serve("/dist/index.json", c.body);
    EXPECT_THAT(hm_test::error_of([&] { release(); }), StartsWith(c.expected_start)) << c.body;
  }
  // An error status must be reported as a failed download, before the body is parsed.
  server_.serve("/dist/index.json", "", 500);
  EXPECT_EQ(hm_test::error_of([&] { release(); }),
            "downloading " + server_.url("/dist/index.json") + ": The requested URL returned error: 500");
}

TEST_F(NodeSite, ArchiveChecksums) {
  const std::string archive = "pretend archive bytes";
  const auto sum = common::crypto::sha256_hex(archive);
  // Filled in by hand, so no index is needed. The archive bytes are passed to the check directly,
  // and the checksum list is the one path served.
  NodeRelease r{"v22.11.0", "node-v22.11.0-linux-x64.tar.xz", server_.url("/a"), server_.url("/SHASUMS256.txt"),
                common::archive::ArchiveKind::TarXz};
  // Replaces the list on each call, so every check below sees just the rows it passes in.
  auto verify = [&](std::string shasums) {
    server_.serve("/SHASUMS256.txt", std::move(shasums));
    return hm_test::error_of([&] { hm_test::run_async(common::toolchain::verify_node_archive(r, archive)); });
  };
  std::string upper = sum;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other(64, '0');

  EXPECT_EQ(verify("aaaa  node-v22.11.0-darwin-x64.tar.gz\n" + sum + "  node-v22.11.0-linux-x64.tar.xz\n"),
            "<no error>");
  // A row without a file name is skipped, and Windows line ends are accepted.
  EXPECT_EQ(verify("lonely\r\n" + sum + "  node-v22.11.0-linux-x64.tar.xz\r\n"), "<no error>");
  // The first row with the right name decides; a correct sum in a later row does not rescue it.
  EXPECT_EQ(verify(other + "  node-v22.11.0-linux-x64.tar.xz\n" + sum + "  node-v22.11.0-linux-x64.tar.xz\n"),
            "checksum mismatch for node-v22.11.0-linux-x64.tar.xz: expected " + other + ", got " + sum);
  // The sums are compared as text, so the right digits in upper case count as a mismatch.
  EXPECT_EQ(verify(upper + "  node-v22.11.0-linux-x64.tar.xz\n"),
            "checksum mismatch for node-v22.11.0-linux-x64.tar.xz: expected " + upper + ", got " + sum);
  // The name must match in full: a row for the signature file is not taken for the archive's.
  EXPECT_EQ(verify(sum + "  node-v22.11.0-linux-x64.tar.xz.sig\n"),
            "checksum for node-v22.11.0-linux-x64.tar.xz not found");
  // Bytes that are not UTF-8 fail the reading of the list, although the archive's name does appear
  // in it.
  EXPECT_THAT(verify("\xff\xfe  node-v22.11.0-linux-x64.tar.xz\n"), StartsWith("reading Node.js SHASUMS256.txt: "));
}

}  // namespace

namespace {

// Adds nothing to the base fixture; it gives the test below its own suite name and a temporary
// home.
class ManagedGitHome : public hm_test::TempHomeTest {};

TEST_F(ManagedGitHome, UnavailableHereWhateverIsOnDisk) {
  // A Git directory named by a manifest put there by other means.
  auto dir = data() / "runtime" / "git" / "versions" / "2.47.1";
  std::filesystem::create_directories(dir / "bin");
  hm_test::write_file(dir / "bin" / "git", "");
  common::toolchain::write_runtime_manifest(common::toolchain::git_manifest_path(), "2.47.1", dir);
  // The directory lookup goes by manifest and disk and does find this Git. The status below goes
  // by platform and reports nothing installed, so the two differ on purpose in this test.
  EXPECT_EQ(common::toolchain::managed_git_bin_dir(), dir / "bin");

  auto status = hm_test::run_async(common::toolchain::managed_git_status());
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.ready);
  EXPECT_FALSE(status.version);
  EXPECT_FALSE(status.path);
  EXPECT_EQ(status.message, "Managed Portable Git is only enabled on Windows for now");

  bool called = false;
  auto message = hm_test::error_of([&] {
    // Both callbacks set the same flag, and the assignment in the cancel check is deliberate. The
    // flag staying false shows that the refusal comes before any progress message or cancel query.
    hm_test::run_async(common::toolchain::ensure_windows_portable_git([&](std::string) { called = true; },
                                                                      [&] { return called = true; }));
  });
  EXPECT_EQ(message, "Managed Portable Git is only enabled on Windows for now");
  EXPECT_FALSE(called);
}

TEST(ManagedGit, ReleaseLookupAndAssetChoice) {
  hm_test::HttpServer api;
  // Serves the body at the path that the lookup appends to the given base address, then runs the
  // lookup.
  auto lookup = [&](std::string body) {
    api.serve("/repos/git-for-windows/git/releases/latest", std::move(body));
    return hm_test::run_async(common::toolchain::latest_stable_git_for_windows_release(api.url("/")));
  };
  // The first asset is not the portable build and the second is 32-bit. The third matches when
  // case is ignored and stands before the fourth, so u3 is expected.
  auto release = lookup(R"({"tag_name":"v2.47.1.windows.1","assets":[
      {"name":"Git-2.47.1-64-bit.exe","browser_download_url":"u1"},
      {"name":"PortableGit-2.47.1-32-bit.7z.exe","browser_download_url":"u2"},
      {"name":"PORTABLEGIT-2.47.1-64-BIT.7Z.EXE","browser_download_url":"u3"},
      {"name":"PortableGit-2.47.1-64-bit.7z.exe","browser_download_url":"u4"}]})");
  EXPECT_EQ(release.tag_name, "v2.47.1.windows.1");
  auto* asset = common::toolchain::select_portable_git_asset(release);
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->browser_download_url, "u3");
  // A release without an assets key is still accepted; it simply offers nothing to choose, which
  // gives a null pointer.
  EXPECT_EQ(common::toolchain::select_portable_git_asset(lookup(R"({"tag_name":"v1"})")), nullptr);

  // A prerelease is refused by the lookup itself, so the asset choice does not see it.
  EXPECT_EQ(hm_test::error_of([&] { lookup(R"({"tag_name":"v2.48.0-rc0.windows.1","prerelease":true})"); }),
            "Git for Windows release v2.48.0-rc0.windows.1 is not stable");
  EXPECT_THAT(hm_test::error_of([&] { lookup(R"({"draft":false})"); }),
              StartsWith("parsing Git for Windows release: missing field `tag_name`"));
}

}  // namespace
