#include "hm_tui/input.hpp"

#include "common/unicode.hpp"
#include "hm_tui/text.hpp"

#include <vector>

namespace hm_tui::input {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI sequence longer than this is noise, not a key.
constexpr std::size_t kMaxSequence = 64;

Key key(KeyCode code, std::uint8_t modifiers = 0, char32_t ch = 0) {
  Key k;
  k.code = code;
  k.ch = ch;
  k.modifiers = modifiers;
  return k;
}

Key control(char32_t ch) { return key(KeyCode::Char, kControl, ch); }

// xterm's modifier parameter: 1 + a bit set of Shift, Alt, Control, Meta.
std::uint8_t modifiers_of(int parameter) {
  if (parameter < 2) return 0;
  const int bits = parameter - 1;
  std::uint8_t out = 0;
  if (bits & 1) out |= kShift;
  if (bits & (2 | 8)) out |= kAlt;
  if (bits & 4) out |= kControl;
  return out;
}

struct Parameter {
  std::vector<int> values;  // the value and its ':' sub-parameters; -1 when empty
};

std::vector<Parameter> parameters_of(std::string_view text) {
  std::vector<Parameter> out;
  Parameter current;
  int value = -1;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      if (value > 1'000'000) value = 1'000'000;
    } else if (c == ':') {
      current.values.push_back(value);
      value = -1;
    } else if (c == ';') {
      current.values.push_back(value);
      out.push_back(std::move(current));
      current = {};
      value = -1;
    }
  }
  current.values.push_back(value);
  out.push_back(std::move(current));
  return out;
}

int value_at(const std::vector<Parameter>& params, std::size_t index, int fallback) {
  if (index >= params.size() || params[index].values.empty() || params[index].values[0] < 0) return fallback;
  return params[index].values[0];
}

KeyKind kind_at(const std::vector<Parameter>& params, std::size_t index) {
  if (index >= params.size() || params[index].values.size() < 2) return KeyKind::Press;
  switch (params[index].values[1]) {
    case 2:
      return KeyKind::Repeat;
    case 3:
      return KeyKind::Release;
    default:
      return KeyKind::Press;
  }
}

// A key named by its code point (CSI u, modifyOtherKeys).
Key key_of_code(int code, std::uint8_t modifiers) {
  switch (code) {
    case 13:
      return key(KeyCode::Enter, modifiers);
    case 9:
      return (modifiers & kShift) ? key(KeyCode::BackTab, modifiers) : key(KeyCode::Tab, modifiers);
    case 27:
      return key(KeyCode::Esc, modifiers);
    case 8:
    case 127:
      return key(KeyCode::Backspace, modifiers);
    default:
      break;
  }
  char32_t ch = code < 0 ? text::kReplacement : static_cast<char32_t>(code);
  if ((modifiers & kShift) && ch >= 'a' && ch <= 'z') ch = ch - 'a' + 'A';
  return key(KeyCode::Char, modifiers, ch);
}

Mouse sgr_mouse(int b, int column, int row, bool release) {
  Mouse m;
  m.column = column > 0 ? column - 1 : 0;
  m.row = row > 0 ? row - 1 : 0;
  if (b & 4) m.modifiers |= kShift;
  if (b & 8) m.modifiers |= kAlt;
  if (b & 16) m.modifiers |= kControl;
  const int low = b & 3;
  if (b & 64) {
    constexpr MouseKind wheel[] = {MouseKind::WheelUp, MouseKind::WheelDown, MouseKind::WheelLeft,
                                   MouseKind::WheelRight};
    m.kind = wheel[low];
  } else if (b & 32) {
    m.kind = low == 3 ? MouseKind::Moved : MouseKind::Drag;
    m.button = low == 3 ? 0 : low;
  } else {
    m.kind = release ? MouseKind::Release : MouseKind::Press;
    m.button = low == 3 ? 0 : low;
  }
  return m;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// The key of one byte or UTF-8 character at `at`; 0 when it is cut short
// and more may come.
std::size_t plain_key(std::string_view bytes, std::size_t at, bool final, Key& out) {
  const auto b = static_cast<unsigned char>(bytes[at]);
  switch (b) {
    case 0x0D:
      out = key(KeyCode::Enter);
      return 1;
    case 0x09:
      out = key(KeyCode::Tab);
      return 1;
    case 0x7F:
    case 0x08:
      out = key(KeyCode::Backspace);
      return 1;
    case 0x00:
      out = control(' ');
      return 1;
    case 0x1B:
      out = key(KeyCode::Esc);
      return 1;
    default:
      break;
  }
  if (b < 0x1B) {
    out = control(U'a' + (b - 1));
    return 1;
  }
  if (b < 0x20) {
    out = control(U'4' + (b - 0x1C));
    return 1;
  }
  const std::size_t want = utf8_length(b);
  if (want > 1 && bytes.size() - at < want && !final) {
    bool prefix = true;
    for (std::size_t i = at + 1; i < bytes.size(); ++i) prefix = prefix && is_continuation(bytes[i]);
    if (prefix) return 0;
  }
  const text::Decoded d = text::decode(bytes, at);
  out = key(KeyCode::Char, 0, d.ch);
  return d.length;
}

}  // namespace

void Decoder::feed(std::string_view bytes) {
  buffer_.append(bytes);
  parse(false);
}

std::optional<Event> Decoder::next() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void Decoder::flush() { parse(true); }

void Decoder::end_paste() {
  if (!in_paste_) return;
  parse(false);
  if (!in_paste_) return;
  const std::size_t room = kMaxPaste - std::min(kMaxPaste, paste_.size());
  paste_.append(buffer_, 0, std::min(buffer_.size(), room));
  buffer_.clear();
  push(Paste{common::unicode::from_utf8_lossy(paste_)});
  paste_.clear();
  in_paste_ = false;
}

void Decoder::parse(bool final) {
  while (!buffer_.empty()) {
    const std::size_t used = in_paste_ ? parse_paste() : parse_one(final);
    if (used == 0) break;
    buffer_.erase(0, used);
  }
}

std::size_t Decoder::parse_paste() {
  // Ctrl+C is never text of a paste (terminals leave it out of what they
  // paste): it ends the paste and stays the key that can always end the
  // program.
  const auto end = buffer_.find(kPasteEnd);
  const auto interrupt = buffer_.find('\x03');
  auto take = [this](std::size_t n) {
    const std::size_t room = kMaxPaste - std::min(kMaxPaste, paste_.size());
    paste_.append(buffer_, 0, std::min(n, room));
  };
  auto close = [this] {
    push(Paste{common::unicode::from_utf8_lossy(paste_)});
    paste_.clear();
    in_paste_ = false;
  };
  if (interrupt != std::string::npos && (end == std::string::npos || interrupt < end)) {
    take(interrupt);
    close();
    push(control(U'c'));
    return interrupt + 1;
  }
  if (end != std::string::npos) {
    take(end);
    close();
    return end + kPasteEnd.size();
  }
  // The tail may be the first bytes of the end marker.
  const std::size_t keep = std::min(buffer_.size(), kPasteEnd.size() - 1);
  const std::size_t used = buffer_.size() - keep;
  take(used);
  return used;
}

std::size_t Decoder::parse_one(bool final) {
  if (buffer_[0] == '\x1b') return parse_escape(final);
  Key k;
  const std::size_t used = plain_key(buffer_, 0, final, k);
  if (used) push(k);
  return used;
}

std::size_t Decoder::parse_escape(bool final) {
  if (buffer_.size() == 1) {
    if (!final) return 0;
    push(key(KeyCode::Esc));
    return 1;
  }
  const char b1 = buffer_[1];
  if (b1 == '[' || b1 == 'O') {
    const std::size_t used = b1 == '[' ? parse_csi(2, false) : parse_ss3(2, false);
    if (used || !final) return used;
    push(key(KeyCode::Char, kAlt, static_cast<char32_t>(b1)));
    return 2;
  }
  if (b1 == '\x1b') {
    // ESC ESC [ ...: some terminals send Alt with a cursor key so.
    if (buffer_.size() == 2 && !final) return 0;
    if (buffer_.size() > 2 && (buffer_[2] == '[' || buffer_[2] == 'O')) {
      const std::size_t used = buffer_[2] == '[' ? parse_csi(3, true) : parse_ss3(3, true);
      if (used || !final) return used;
    }
    push(key(KeyCode::Esc));
    return 1;
  }
  Key k;
  const std::size_t used = plain_key(buffer_, 1, final, k);
  if (!used) return 0;
  k.modifiers |= kAlt;
  push(k);
  return used + 1;
}

std::size_t Decoder::parse_ss3(std::size_t start, bool alt) {
  if (start >= buffer_.size()) return 0;
  const std::uint8_t mods = alt ? kAlt : 0;
  switch (buffer_[start]) {
    case 'A':
      push(key(KeyCode::Up, mods));
      break;
    case 'B':
      push(key(KeyCode::Down, mods));
      break;
    case 'C':
      push(key(KeyCode::Right, mods));
      break;
    case 'D':
      push(key(KeyCode::Left, mods));
      break;
    case 'H':
      push(key(KeyCode::Home, mods));
      break;
    case 'F':
      push(key(KeyCode::End, mods));
      break;
    case 'M':
      push(key(KeyCode::Enter, mods));
      break;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      push(key(KeyCode::Function, mods, static_cast<char32_t>(buffer_[start] - 'P' + 1)));
      break;
    default:
      break;
  }
  return start + 1;
}

std::size_t Decoder::parse_csi(std::size_t start, bool alt) {
  // X10 mouse: ESC [ M and three bytes.
  if (start < buffer_.size() && buffer_[start] == 'M') {
    if (buffer_.size() < start + 4) return 0;
    const int b = static_cast<unsigned char>(buffer_[start + 1]) - 32;
    const int column = static_cast<unsigned char>(buffer_[start + 2]) - 32;
    const int row = static_cast<unsigned char>(buffer_[start + 3]) - 32;
    push(sgr_mouse(b, column, row, (b & 3) == 3 && !(b & 64)));
    return start + 4;
  }
  std::size_t f = start;
  for (; f < buffer_.size(); ++f) {
    const auto c = static_cast<unsigned char>(buffer_[f]);
    if (c >= 0x40 && c <= 0x7E) break;
    if (c < 0x20 || c > 0x7E) return f;  // broken off: drop what came so far
    if (f - start > kMaxSequence) return f;
  }
  if (f >= buffer_.size()) return 0;
  const std::size_t used = f + 1;
  const char final_byte = buffer_[f];
  std::string_view body(buffer_.data() + start, f - start);

  if (!body.empty() && body[0] == '<') {
    if (final_byte == 'M' || final_byte == 'm') {
      const auto params = parameters_of(body.substr(1));
      push(sgr_mouse(value_at(params, 0, 0), value_at(params, 1, 1), value_at(params, 2, 1), final_byte == 'm'));
    }
    return used;
  }
  if (!body.empty() && (body[0] == '?' || body[0] == '>' || body[0] == '=')) return used;  // replies, not keys

  const auto params = parameters_of(body);
  std::uint8_t mods = modifiers_of(value_at(params, 1, 1));
  if (alt) mods |= kAlt;
  const KeyKind kind = kind_at(params, 1);
  auto emit = [&](Key k) {
    k.kind = kind;
    push(k);
  };
  switch (final_byte) {
    case 'A':
      emit(key(KeyCode::Up, mods));
      break;
    case 'B':
      emit(key(KeyCode::Down, mods));
      break;
    case 'C':
      emit(key(KeyCode::Right, mods));
      break;
    case 'D':
      emit(key(KeyCode::Left, mods));
      break;
    case 'H':
      emit(key(KeyCode::Home, mods));
      break;
    case 'F':
      emit(key(KeyCode::End, mods));
      break;
    case 'Z':
      emit(key(KeyCode::BackTab, static_cast<std::uint8_t>(mods | kShift)));
      break;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      emit(key(KeyCode::Function, mods, static_cast<char32_t>(final_byte - 'P' + 1)));
      break;
    case 'I':
      if (body.empty()) push(Focus{true});
      break;
    case 'O':
      if (body.empty()) push(Focus{false});
      break;
    case 'u': {
      const int code = value_at(params, 0, -1);
      if (code >= 0) emit(key_of_code(code, mods));
      break;
    }
    case '~': {
      const int n = value_at(params, 0, 0);
      switch (n) {
        case 1:
        case 7:
          emit(key(KeyCode::Home, mods));
          break;
        case 4:
        case 8:
          emit(key(KeyCode::End, mods));
          break;
        case 2:
          emit(key(KeyCode::Insert, mods));
          break;
        case 3:
          emit(key(KeyCode::Delete, mods));
          break;
        case 5:
          emit(key(KeyCode::PageUp, mods));
          break;
        case 6:
          emit(key(KeyCode::PageDown, mods));
          break;
        case 200:
          in_paste_ = true;
          paste_.clear();
          break;
        case 27: {
          // modifyOtherKeys: ESC [ 27 ; modifiers ; code ~
          const int code = value_at(params, 2, -1);
          if (code >= 0) emit(key_of_code(code, mods));
          break;
        }
        default:
          if (n >= 11 && n <= 15) emit(key(KeyCode::Function, mods, static_cast<char32_t>(n - 10)));
          else if (n >= 17 && n <= 21) emit(key(KeyCode::Function, mods, static_cast<char32_t>(n - 11)));
          else if (n >= 23 && n <= 24) emit(key(KeyCode::Function, mods, static_cast<char32_t>(n - 12)));
          break;
      }
      break;
    }
    default:
      break;
  }
  return used;
}

}  // namespace hm_tui::input
