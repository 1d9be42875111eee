/*
 * Checks which bytes a CircularBuffer still holds after its pushes, and that SessionId goes to
 * text and back without loss. The first buffer test keeps its own copy of the pushed stream and
 * compares dump() with the tail of it.
 */
#include "common/pty/session.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <set>

namespace {

using common::pty::session::CircularBuffer;
using common::pty::session::SessionId;

// Counting bytes make a lost or shifted byte visible as a wrong value: bytes(3, 5) is 5, 6, 7.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

TEST(CircularBuffer, KeepsTheNewestBytesUpToItsCapacity) {
  CircularBuffer empty;
  EXPECT_TRUE(empty.dump().empty());

  struct Case {
    const char* name;
    std::vector<std::size_t> pushes;
  };
  const Case cases[] = {
      {"below", {10, 20}},       {"exactly full", {16}},
      {"one over", {16, 1}},     {"one push larger than the capacity", {40}},
      {"many", {7, 7, 7, 7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CircularBuffer buffer(16);
    std::vector<std::uint8_t> all;
    std::uint8_t next = 0;
    for (auto n : c.pushes) {
      auto chunk = bytes(n, next);
      next = static_cast<std::uint8_t>(next + n);
      buffer.push(chunk);
      all.insert(all.end(), chunk.begin(), chunk.end());
    }
    // The last 16 bytes of the stream: five pushes of 7 make the values 0 to 34, of which 19 to 34
    // must stay. The min keeps the start inside `all` for a shorter stream.
    std::vector<std::uint8_t> want(all.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), 16)),
                                   all.end());
    EXPECT_EQ(buffer.dump(), want);
  }
}

TEST(CircularBuffer, SessionScrollbackIsTwoMebibytes) {
  CircularBuffer buffer;
  std::vector<std::uint8_t> first(CircularBuffer::kScrollback, 'a');
  buffer.push(first);
  // One byte past a full buffer must drop one old byte, so the size stays and 'z' comes last.
  buffer.push(std::vector<std::uint8_t>{'z'});
  auto held = buffer.dump();
  ASSERT_EQ(held.size(), 2'097'152u);
  EXPECT_EQ(held.front(), 'a');
  EXPECT_EQ(held.back(), 'z');
}

TEST(SessionId, RandomVersionFourInLowerCaseText) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = SessionId::random();
    auto text = id.text();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_TRUE(seen.insert(text).second);
    EXPECT_EQ(SessionId::parse(text), id);
  }
  // Upper case is accepted on reading, but text() gives lower case.
  auto upper = SessionId::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->text(), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  for (const char* bad : {"", "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4",
                          "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", "0a1b2c3d_4e5f-4a6b-8c7d-9e0f1a2b3c4d"})
    EXPECT_EQ(SessionId::parse(bad), std::nullopt) << bad;
}

}  // namespace
