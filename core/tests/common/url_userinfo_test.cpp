#include "common/url_userinfo.hpp"

#include <gtest/gtest.h>

namespace {

using common::url_userinfo::mask;

TEST(UrlUserinfo, MasksTheWholeLoginWhateverItHolds) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"https://user:pass@registry.example/pkg", "https://***@registry.example/pkg"},
      {"https://tok@github.com/o/r", "https://***@github.com/o/r"},
      {"http://user:s3c/ret+t0k=@host/", "http://***@host/"},
      {"http://user:p?ss#w@127.0.0.1:4873/x", "http://***@127.0.0.1:4873/x"},
      {"http://us@er:pa/ss@host/", "http://***@host/"},
      {"http://user:s3c/ret@[::1]:8080", "http://***@[::1]:8080"},
      {"git+ssh://git@github.com:owner/repo.git", "git+ssh://***@github.com:owner/repo.git"},
      // In running text a URL ends at white space or a quote.
      {"GET http://u:p/w@h/x 404 (see 'https://a:b/c@d')", "GET http://***@h/x 404 (see 'https://***@d')"},
      {"--registry=http://u:t/k@127.0.0.1:9/ install a@1.0.0", "--registry=http://***@127.0.0.1:9/ install a@1.0.0"},
      // A URL in another one's query has its own login.
      {"https://proxy.example/?to=http://u:p@inner/", "https://proxy.example/?to=http://***@inner/"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask(c.text), c.masked) << c.text;
}

TEST(UrlUserinfo, AnAtAfterAPlainHostBelongsToThePath) {
  const char* kept[] = {
      "https://registry.npmjs.org/@scope%2fpkg",  "https://host.example/pkg@1.0.0", "http://localhost:4873/@scope/pkg",
      "http://registry:4873/x?email=a@b.example", "http://127.0.0.1/a#b@c",         "http://[::1]:8080/a@b",
      "file:///home/u/node_modules/@scope/pkg",   "user@host and mailto:a@b",       "",
  };
  for (const char* text : kept) EXPECT_EQ(mask(text), text);
  EXPECT_EQ(mask("https://user:tok@registry.example/pkg@1.0.0"), "https://***@registry.example/pkg@1.0.0");
  // A bare name without a port might be the first part of a login: the
  // rest, up to the last "@", is masked with it.
  EXPECT_EQ(mask("https://intranet/pkg@1.0"), "https://***@1.0");
}

}  // namespace
