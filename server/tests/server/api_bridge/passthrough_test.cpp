// The head a passed-through answer goes back with: the provider's headers in
// their order, less those of its connection and those no client may be sent.

#include "server/web_server/api_bridge/passthrough.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace passthrough = server::web_server::api_bridge::passthrough;
using HeaderList = server::http::client::HeaderList;

HeaderList passed_head(const HeaderList& headers) {
  const auto head = passthrough::response_head(headers, 200);
  HeaderList out;
  for (const auto& field : head) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

bool header_name_byte(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

TEST(PassthroughHead, NamesOfTokenBytesOnly) {
  for (int byte = 1; byte < 256; ++byte) {
    for (const std::string& around : {std::string("%"), std::string("x-%-y"), std::string("abcdefgh%")}) {
      std::string name = around;
      name[name.find('%')] = static_cast<char>(byte);
      const bool want = header_name_byte(byte);
      EXPECT_EQ(passed_head({{name, "v"}}).size(), want ? 1u : 0u) << "byte " << byte << " in " << around;
    }
  }
  EXPECT_TRUE(passed_head({{"", "v"}}).empty());
}

// Any byte but a control one (a tab is not) or DEL, wherever it stands in
// values of every length up to three words.
TEST(PassthroughHead, ValuesWithoutControlBytes) {
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string value(length, 'v');
        value[at] = static_cast<char>(byte);
        const bool want = byte == '\t' || (byte >= 0x20 && byte != 0x7f);
        EXPECT_EQ(passed_head({{"x-v", value}}).size(), want ? 1u : 0u)
            << "byte " << byte << " at " << at << " of " << length;
      }
    }
  }
  EXPECT_EQ(passed_head({{"x-v", ""}}).size(), 1u);
}

TEST(PassthroughHead, ConnectionHeadersGoTheRestStayInOrder) {
  const HeaderList upstream = {{"TE", "trailers"},
                               {"x-vendor", "one"},
                               {"Trailer", "x"},
                               {"UPGRADE", "h2c"},
                               {"Connection", "keep-alive"},
                               {"Keep-Alive", "timeout=5"},
                               {"Content-Length", "12"},
                               {"transfer-encoding", "chunked"},
                               {"Proxy-Authenticate", "Basic"},
                               {"proxy-AUTHORIZATION", "Basic x"},
                               {"tee", "1"},
                               {"connections", "2"},
                               {"keep-alive2", "3"},
                               {"x-vendor", "two"},
                               {"Content-Type", "application/json"}};
  // A name given twice keeps its values together, in their order.
  const HeaderList want = {{"x-vendor", "one"},  {"x-vendor", "two"},  {"tee", "1"},
                           {"connections", "2"}, {"keep-alive2", "3"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(passed_head(upstream), want);
}

}  // namespace
