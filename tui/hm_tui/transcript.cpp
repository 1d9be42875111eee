#include "hm_tui/transcript.hpp"

#include "hm_tui/text.hpp"

#include <algorithm>
#include <deque>
#include <limits>

namespace hm_tui::chat {

using canvas::Color;
using canvas::Line;
using canvas::Style;

namespace {

constexpr Style kBandStyle{Color::Default, Color::Band, false, false};
constexpr Style kAccent{Color::Accent, Color::Default, false, false};

// Lines counted bottom-up, up to the limit (a line pushed at the top of a
// full queue is the topmost one and goes at once, so a full queue takes
// nothing more); only those whose place from the bottom is in [keep_from,
// keep_to) are built, so a window scrolled far back does not build every
// line below it.
class Collector {
 public:
  Collector(std::size_t limit, std::size_t keep_from, std::size_t keep_to)
      : limit_(limit), keep_from_(keep_from), keep_to_(keep_to) {}
  bool wanted() const { return count_ >= keep_from_ && count_ < keep_to_; }
  template <class Build>
  void push(Build&& build) {
    if (count_ >= limit_) return;
    if (wanted()) lines_.push_front(build());
    ++count_;
  }
  bool full() const { return count_ >= limit_; }
  std::size_t count() const { return count_; }
  // Whether none of the next `n` lines would be built.
  bool skips(std::size_t n) const { return count_ >= keep_to_ || n <= keep_from_ - std::min(keep_from_, count_); }
  void skip(std::size_t n) { count_ = std::min(limit_, count_ + std::min(n, limit_ - count_)); }
  std::deque<Line>& lines() { return lines_; }

 private:
  std::deque<Line> lines_;
  std::size_t count_ = 0;
  std::size_t limit_;
  std::size_t keep_from_;
  std::size_t keep_to_;
};

std::string_view first_word(std::string_view line) {
  std::size_t end = 0;
  while (end < line.size() && !text::is_white_space(text::decode(line, end).ch)) end = text::next_boundary(line, end);
  return line.substr(0, end);
}

// The first and second logical lines of a text.
std::pair<std::string_view, std::optional<std::string_view>> first_two(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, std::nullopt};
  const std::string_view rest = text.substr(nl + 1);
  return {text.substr(0, nl), rest.substr(0, rest.find('\n'))};
}

bool compact_work(std::string_view text) {
  const auto [head, second] = first_two(text);
  if (head != "Ran" && head != "Failed") return false;
  if (!second) return true;
  const std::string_view word = first_word(*second);
  return word != "List" && word != "Read" && word != "Edit" && word != "Search" && word != "Output";
}

Line build_line(ChatMessageKind kind, std::string_view piece, bool first, bool compact_detail, std::size_t width) {
  switch (kind) {
    case ChatMessageKind::Notice:
      return {{first ? "· " : "  ", canvas::kDim}, {std::string(piece), {}}};
    case ChatMessageKind::User: {
      const std::size_t used = text::display_width(piece) + 2;
      Line line{{"  ", kBandStyle}, {std::string(piece), kBandStyle}};
      if (width > used) line.push_back({std::string(width - used, ' '), kBandStyle});
      return line;
    }
    case ChatMessageKind::AgentText:
      return {{first ? "• " : "  ", {}}, {std::string(piece), {}}};
    case ChatMessageKind::Work:
      break;
  }
  if (first) return {{"• ", kAccent}, {std::string(piece), canvas::kBold}};
  if (compact_detail) return {{"  └ ", canvas::kDim}, {std::string(piece), canvas::kDim}};
  const auto space = piece.find(' ');
  Line line{{"  └ ", canvas::kDim}, {std::string(piece.substr(0, space)), canvas::kAccentBold}};
  if (space != std::string_view::npos && space + 1 < piece.size())
    line.push_back({" " + std::string(piece.substr(space + 1)), {}});
  return line;
}

// How many pieces wrap_pieces would give, without making them.
std::size_t count_pieces(std::string_view line, std::size_t columns) {
  std::size_t pieces = 1, used = 0;
  bool started = false;
  for (std::size_t i = 0; i < line.size();) {
    const auto d = text::decode(line, i);
    const auto w = static_cast<std::size_t>(text::char_width(d.ch));
    if (started && used + w > columns) {
      ++pieces;
      used = 0;
    }
    started = true;
    used += w;
    i += d.length;
  }
  return pieces;
}

// Pushes one entry's lines, bottom first; stops once nothing more could show.
void push_entry(Collector& out, const ChatMessage& entry, std::size_t width) {
  const std::size_t columns = std::max<std::size_t>(width > 2 ? width - 2 : 0, 1);
  const std::string_view text = entry.text;
  // Lines that would only be counted are counted without being made.
  std::size_t lines = 0;
  for (std::size_t start = 0;;) {
    const auto nl = text.find('\n', start);
    lines +=
        count_pieces(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start), columns);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (out.skips(lines)) {
    out.skip(lines);
    return;
  }
  const bool compact = entry.kind == ChatMessageKind::Work && compact_work(text);
  // Logical lines from the last one back.
  std::size_t end = text.size();
  std::size_t index_from_end = 0;
  const std::size_t total = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  for (;;) {
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t logical = total - 1 - index_from_end;
    const auto pieces = wrap_pieces(text.substr(start, end - start), columns);
    for (std::size_t i = pieces.size(); i-- > 0;) {
      if (out.full()) return;
      const bool first = logical == 0 && i == 0;
      out.push([&] { return build_line(entry.kind, pieces[i], first, compact && logical == 1, width); });
    }
    if (nl == std::string_view::npos) return;
    end = nl;
    ++index_from_end;
  }
}

}  // namespace

std::vector<std::string_view> wrap_pieces(std::string_view line, std::size_t columns) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, used = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto d = text::decode(line, i);
    const auto w = static_cast<std::size_t>(text::char_width(d.ch));
    if (i > start && used + w > columns) {
      pieces.push_back(line.substr(start, i - start));
      start = i;
      used = 0;
    }
    used += w;
    i += d.length;
  }
  pieces.push_back(line.substr(start));
  return pieces;
}

namespace {

void collect(Collector& out, const std::vector<ChatMessage>& entries, std::size_t width,
             const std::optional<Line>& extra) {
  if (extra) {
    out.push([&] { return *extra; });
    if (!entries.empty()) out.push([] { return Line{}; });
  }
  for (std::size_t i = entries.size(); i-- > 0;) {
    push_entry(out, entries[i], width);
    if (out.full()) break;
    if (i > 0) out.push([] { return Line{}; });
  }
}

}  // namespace

std::vector<Line> visible_chat_message_lines(const std::vector<ChatMessage>& entries, std::size_t width,
                                             std::size_t height, std::size_t scroll, const std::optional<Line>& extra,
                                             std::size_t* reached) {
  if (height == 0) return {};
  const std::size_t limit = scroll > std::numeric_limits<std::size_t>::max() - height
                                ? std::numeric_limits<std::size_t>::max()
                                : height + scroll;
  // The window is the top `height` of what the layout holds: counted first
  // when scrolled back, then only those lines built.
  std::size_t total = limit;
  if (scroll > 0) {
    Collector counting(limit, 0, 0);
    collect(counting, entries, width, extra);
    total = counting.count();
  }
  Collector out(limit, total > height ? total - height : 0, total);
  collect(out, entries, width, extra);
  if (reached) *reached = out.count();
  auto& lines = out.lines();
  return {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())};
}

}  // namespace hm_tui::chat
