/*
 * Pins which names count as secret and how their values are masked in query strings and in free
 * text. The same name rule decides in both maskers, and everything around a masked value must come
 * back unchanged.
 */
#include "common/secrets.hpp"

#include <gtest/gtest.h>

namespace {

using common::secrets::is_secret_name;
using common::secrets::masked_query;
using common::secrets::masked_text;

// A name is secret when it contains one of the words anywhere, whatever the case, so "monkey"
// matches through "key".
TEST(Secrets, OneRuleForEveryName) {
  for (const char* name :
       {"apiKey", "api_key", "x-api-key", "X-Goog-Api-Key", "Authorization", "auth_token", "TOKEN", "client_secret",
        "Password", "credentials", "bearer", "tunnel_token", "monkey", "KEY", "xAuTh", "kkey", "tokentoken"})
    EXPECT_TRUE(is_secret_name(name)) << name;
  // Near misses: words one letter short, and spellings broken up by dashes or a digit.
  for (const char* name : {"base_url", "model", "chat_id", "allowed_sender_ids", "Content-Type", "enabled", "", "ke",
                           "tok", "toke", "aut", "secre", "passwor", "credentia", "beare", "k-e-y", "t0ken"})
    EXPECT_FALSE(is_secret_name(name)) << name;
}

TEST(Secrets, QueryValuesUnderSecretNamesOfAnySpellingAreMasked) {
  // The name is decoded for the check but written back as it came: "%74oken" is "token". A name
  // without "=" has no value to mask.
  const struct {
    const char* query;
    const char* masked;
  } cases[] = {
      {"token=abc", "token=***"},
      {"a=1&Token=abc&b=2", "a=1&Token=***&b=2"},
      {"%74oken=abc", "%74oken=***"},
      {"key=AIza&alt=sse", "key=***&alt=sse"},
      {"access+token=x", "access+token=***"},
      {"token", "token"},
      {"", ""},
      {"a=1&&b=2", "a=1&&b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_query(c.query), c.masked) << c.query;
}

TEST(Secrets, TextsLoseLoginsAndSecretQueryValuesOfTheirUrls) {
  EXPECT_EQ(masked_text("base_url=https://user:pw@api.example/v1?key=k1#frag and more"),
            "base_url=https://***@api.example/v1?key=***#frag and more");
  EXPECT_EQ(masked_text("see http://127.0.0.1:1/hm/?Token=t1 then http://x.example/?token=t2&a=b"),
            "see http://127.0.0.1:1/hm/?Token=*** then http://x.example/?token=***&a=b");
  // Without a URL scheme in front, a query is left alone.
  EXPECT_EQ(masked_text("no url ?token=plain"), "no url ?token=plain");
  EXPECT_EQ(masked_text("http://a.example/?next=http://b.example/?token=x&c=d"),
            "http://a.example/?next=http://b.example/?token=***&c=d");
}

}  // namespace
