/*
 * Checks the upload helpers directly, with fixed inputs and no running service. The tests cover
 * the name a file is stored under, the names and headers used for downloads, the media type rules,
 * and the table of addresses that remote downloads refuse. The table-driven tests print the input
 * on failure, so a broken row can be found.
 */
#include "server/uploads/names.hpp"
#include "server/uploads/remote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace server::uploads {
namespace {

// n counts pieces, not bytes: 85 of the three-byte character make 255 bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Two limits apply together, characters and bytes. With ".pdf", 83 three-byte characters give 249
// + 4 = 253 bytes, and one more would give 256. Spaces and dots are stripped from both ends, and a
// name with nothing left becomes "attachment". Percent sequences stay as given.
TEST(SafeFileName, KeepsTheLastComponentWithinLimits) {
  const std::string han = "\xe6\x8a\xa5";  // one character, three bytes
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"../../x/report.pdf", "report.pdf"},
      {"a\\b\\c.txt", "c.txt"},
      {"a:b.txt", "a_b.txt"},
      {"tab\there.txt", "tab_here.txt"},
      {"  ..hidden.txt.. ", "hidden.txt"},
      {"...", "attachment"},
      {"x/..", "attachment"},
      {" \u3000 ", "attachment"},
      {"", "attachment"},
      {"a b%41#c.txt", "a b%41#c.txt"},
      {repeat("a", 200), repeat("a", 160)},
      // Cut to 160 characters before the extension, which names the type.
      {repeat("a", 200) + ".pdf", repeat("a", 156) + ".pdf"},
      {repeat(han, 200) + ".pdf", repeat(han, 83) + ".pdf"},
      {"." + repeat("a", 200), repeat("a", 160)},
      {"a." + repeat("b", 200), "a." + repeat("b", 158)},
      // 96 three-byte characters and ".pdf" fit 160 characters but not 255
      // bytes: the stem is cut on a character boundary, the extension kept.
      {repeat(han, 96) + ".pdf", repeat(han, 83) + ".pdf"},
      // No usable extension: the end is cut.
      {repeat(han, 100), repeat(han, 85)},
      {"a." + repeat(han, 100), "a." + repeat(han, 84)},
  };
  for (const auto& c : cases) {
    const std::string stored = safe_file_name(c.given);
    EXPECT_EQ(stored, c.stored) << c.given;
    EXPECT_LE(stored.size(), kMaxNameBytes) << c.given;
  }
}

TEST(FileNames, ForDownloads) {
  // Each two-byte character becomes a single underscore, so replacement goes by character and not
  // by byte.
  EXPECT_EQ(ascii_file_name("r\xc3\xa9sum\xc3\xa9.pdf"), "r_sum_.pdf");
  EXPECT_EQ(ascii_file_name("a b.png"), "a_b.png");
  EXPECT_EQ(ascii_file_name(""), "download");
  EXPECT_EQ(file_name_from_uri("https://h/a/b%20c.txt?x=1"), "b c.txt");
  // Without a path the host serves as the name; below, a trailing slash is ignored.
  EXPECT_EQ(file_name_from_uri("https://example.com"), "example.com");
  EXPECT_EQ(file_name_from_uri("file:///tmp/x/"), "x");
  EXPECT_EQ(file_name_from_uri("?"), "download");
  EXPECT_EQ(content_disposition("r\xc3\xa9sum\xc3\xa9.pdf", "application/pdf", true),
            "attachment; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf");
  // The type is matched despite its capitals and parameter. The tilde is replaced in the plain
  // name and percent-encoded in the extended one.
  EXPECT_EQ(content_disposition("a b~.png", "Image/PNG; x=1", true),
            "inline; filename=\"a_b_.png\"; filename*=UTF-8''a%20b%7E.png");
  // The upload's URI decodes back to the path, whatever the name holds.
  const std::string path = "/d/.cache/web-uploads/id/a b%41#?\xc3\xa9.txt";
  // The literal "%41" is the telling part: unless its percent sign is encoded too, decoding would
  // turn it into "A".
  EXPECT_EQ(percent_decode(percent_encode_path(path)), path);
}

TEST(MediaTypes, UploadAndInlineRules) {
  EXPECT_EQ(mime_for_file_name("Report.PDF"), "application/pdf");
  EXPECT_EQ(mime_for_file_name("Makefile"), "text/plain; charset=utf-8");
  EXPECT_EQ(mime_for_file_name("archive."), std::nullopt);
  EXPECT_EQ(mime_for_file_name("setup.exe"), std::nullopt);
  // Surrounding spaces, case and parameters do not count in the comparison.
  EXPECT_TRUE(is_generic_upload_mime(" Binary/Octet-Stream ; q=1"));
  EXPECT_TRUE(is_allowed_upload_mime("text/plain; Charset=UTF-8"));
  EXPECT_TRUE(is_allowed_upload_mime("application/x-rar-compressed"));
  EXPECT_FALSE(is_allowed_upload_mime("audio/mpeg"));
  EXPECT_FALSE(is_allowed_upload_mime(" ; x"));
  // SVG can carry script, which a browser could run if the file were shown inline.
  EXPECT_FALSE(is_inline_mime("image/svg+xml"));
  // A line break in the value would end the header and begin another.
  EXPECT_FALSE(header_safe("text/plain\r\nx: y"));
  EXPECT_FALSE(header_safe("text/\xc3\xa9"));
}

TEST(RemoteAddresses, TheTableAndTheIpv4ThatIpv6FormsCarry) {
  const char* refused[] = {
      "0.0.0.0",        "10.1.2.3",       "100.64.0.1",      "100.127.255.255", "127.0.0.1",   "169.254.1.1",
      "172.16.0.1",     "172.31.255.255", "192.0.0.1",       "192.0.2.1",       "192.168.1.1", "198.18.0.1",
      "198.19.255.255", "224.0.0.1",      "239.255.255.255", "255.255.255.255", "::",          "::1",
      "ff02::1",        "fc00::1",        "fd12::1",         "fe80::1",         "febf::1",     "::ffff:192.168.1.1",
      "::127.0.0.1",    "64:ff9b::a00:1", "2002:7f00:1::",   "2002:c0a8:101::1"};
  // The same wrappers pass when they carry a public address: c633:6407 is 198.51.100.7.
  const char* passed[] = {
      "0.1.2.3",          "198.51.100.7",    "240.0.0.1", "100.128.0.1",         "172.32.0.1",
      "1.1.1.1",          "2001:db8::1",     "fec0::1",   "::ffff:198.51.100.7", "64:ff9b::c633:6407",
      "2002:c633:6407::", "64:ff9b:1::a00:1"};
  for (const char* text : refused) EXPECT_TRUE(remote_ip_is_disallowed(boost::asio::ip::make_address(text))) << text;
  for (const char* text : passed) EXPECT_FALSE(remote_ip_is_disallowed(boost::asio::ip::make_address(text))) << text;
}

}  // namespace
}  // namespace server::uploads
