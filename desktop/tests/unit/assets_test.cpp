/*
 * Checks how a requested path becomes one of the front end's files, first with the assets built
 * into the program and then with a small table packed here. Escapes are decoded, a few variants of
 * the path are tried, and a path that matches nothing gets the page shell, so addresses known only
 * to the page's own router still load.
 */
#include "hollowmere_desktop/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace hollowmere_desktop::assets {
namespace {

// The size goes in as the room available and comes back as the bytes written, so the buffer must
// be cut down to it before use.
std::vector<unsigned char> packed(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, PathsResolveLikeTheSinglePageApplicationNeeds) {
  const auto shell = resolve("/index.html");
  ASSERT_TRUE(shell);
  EXPECT_NE(shell->bytes.find("<title>Hollowmere</title>"), std::string::npos) << "decompressed whole";
  EXPECT_EQ(shell->content_type, "text/html");
  struct Case {
    const char* request;
    const char* found;
  };
  // The escapes stand for plain characters: %2D is "-", %62 is "b" and %2e is ".". A missing
  // script also gets the page shell, not a failure.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/onboarding", "/index.html"},
      {"/onboarding/", "/index.html"},
      {"/no/such/file.js", "/index.html"},
      {"/brand/hollowmere-mark.svg", "/brand/hollowmere-mark.svg"},
      {"/brand/hollowmere%2Dmark.svg", "/brand/hollowmere-mark.svg"},
      {"/%62rand/hollowmere-mark%2esvg", "/brand/hollowmere-mark.svg"},
      {"/index", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto asset = resolve(c.request);
    ASSERT_TRUE(asset) << c.request;
    EXPECT_EQ(asset->path, c.found) << c.request;
  }
  const auto mark = resolve("/brand/hollowmere%2Dmark.svg");
  EXPECT_EQ(mark->content_type, "image/svg+xml");
  EXPECT_TRUE(mark->bytes.starts_with("<svg")) << mark->bytes;
}

TEST(Assets, TableLookupOrderAndContentTypes) {
  // A table of our own shows the order: the path, then ".html", then
  // "/index.html", then the page shell.
  const auto a = packed("a"), b = packed("b"), c = packed("c");
  const AssetEntry table[] = {
      {"/docs.html", a, 1},
      {"/docs/index.html", b, 1},
      {"/guide/index.html", b, 1},
      {"/index.html", c, 1},
  };
  // Both "/docs.html" and "/docs/index.html" would match, so the answer "a" proves that ".html" is
  // tried first.
  EXPECT_EQ(resolve(table, "/docs")->bytes, "a");
  EXPECT_EQ(resolve(table, "/guide")->bytes, "b");
  EXPECT_EQ(resolve(table, "/elsewhere")->bytes, "c");
  EXPECT_FALSE(resolve(std::span<const AssetEntry>(), "/")) << "no page shell, nothing";

  const std::pair<const char*, const char*> types[] = {
      {"/a.html", "text/html"},
      {"/a.js", "text/javascript"},
      {"/a.css", "text/css"},
      {"/a.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/a.webp", "image/webp"},
      {"/a.ico", "image/vnd.microsoft.icon"},
      {"/a.bin", "application/octet-stream"},
  };
  // The ".bin" case covers the fallback for an extension without a type of its own.
  for (const auto& [path, type] : types) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace hollowmere_desktop::assets
