#include "common/secrets.hpp"

#include "common/percent.hpp"
#include "common/url_userinfo.hpp"

#include <array>

namespace common::secrets {

namespace {

constexpr std::array<std::string_view, 7> kSecretWords = {"key",        "token",  "secret", "password",
                                                          "credential", "bearer", "auth"};

char secret_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A query parameter's name as a reader would take it: "+" a blank, %XX decoded.
std::string decoded_name(std::string_view text) { return percent::decode_form(text); }

bool secret_ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>';
}

// The secret word that begins with each letter (no two begin alike).
constexpr std::string_view word_beginning_with(char c) {
  for (std::string_view word : kSecretWords)
    if (word.front() == c) return word;
  return {};
}

constexpr std::array<std::string_view, 26> kWordByLetter = [] {
  std::array<std::string_view, 26> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c - 'a')] = word_beginning_with(c);
  return table;
}();

static_assert([] {
  for (std::string_view a : kSecretWords)
    for (std::string_view b : kSecretWords)
      if (a != b && a.front() == b.front()) return false;
  return true;
}());

}  // namespace

bool is_secret_name(std::string_view name) {
  // Every field of every log line asks this: the name is searched as it
  // lies, each place only for the one word that begins with its letter.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = secret_lower(name[i]);
    if (c < 'a' || c > 'z') continue;
    const std::string_view word = kWordByLetter[static_cast<std::size_t>(c - 'a')];
    if (word.empty() || name.size() - i < word.size()) continue;
    std::size_t k = 1;
    while (k < word.size() && secret_lower(name[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

std::string masked_query(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  std::string_view rest = query;
  for (bool first = true;; first = false) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    if (!first) out.push_back('&');
    const auto eq = part.find('=');
    if (eq != std::string_view::npos && is_secret_name(decoded_name(part.substr(0, eq)))) {
      out.append(part.substr(0, eq + 1));
      out.append(kLogMask);
    } else if (eq != std::string_view::npos && part.find("://", eq) != std::string_view::npos) {
      // A URL given as a value ("next=https://...?token=...") has its own query.
      out.append(part.substr(0, eq + 1));
      out.append(masked_text(part.substr(eq + 1)));
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string masked_text(std::string_view text) {
  // Logins and queries are only masked in URLs; most texts hold none.
  if (text.find("://") == std::string_view::npos) return std::string(text);
  const std::string unlogged = url_userinfo::mask(text);
  std::string out;
  out.reserve(unlogged.size());
  std::size_t copied = 0;
  for (std::size_t scheme = unlogged.find("://"); scheme != std::string::npos;
       scheme = unlogged.find("://", scheme + 3)) {
    std::size_t end = scheme + 3;
    while (end < unlogged.size() && !secret_ends_url(unlogged[end])) ++end;
    const std::size_t question = unlogged.find('?', scheme + 3);
    if (question == std::string::npos || question >= end || question < copied) continue;
    std::size_t query_end = unlogged.find('#', question);
    if (query_end == std::string::npos || query_end > end) query_end = end;
    out.append(unlogged, copied, question + 1 - copied);
    out.append(masked_query(std::string_view(unlogged).substr(question + 1, query_end - question - 1)));
    copied = query_end;
  }
  out.append(unlogged, copied);
  return out;
}

}  // namespace common::secrets
