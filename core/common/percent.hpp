#pragma once

// Percent-encoding read back: URL components and form fields. Callers pick
// what to do with bytes that are not UTF-8, as their peers expect.

#include <string>
#include <string_view>

namespace common::percent {

// The value of a hexadecimal digit, or -1. Inline: JSON readers call it for
// each digit of an escape.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every %XX of two hexadecimal digits decoded; a "%" without them, and every
// other byte ("+" too), as it is.
std::string decode(std::string_view text);

// A form field (application/x-www-form-urlencoded): "+" is a blank, then as
// decode.
std::string decode_form(std::string_view text);

// A form field as text, as form readers take it: decode_form, then every
// ill-formed UTF-8 sequence replaced by U+FFFD.
std::string form_text(std::string_view text);

}  // namespace common::percent
