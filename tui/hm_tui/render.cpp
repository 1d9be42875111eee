#include "hm_tui/render.hpp"

#include "hm_tui/chat.hpp"
#include "hm_tui/chat_modes.hpp"
#include "hm_tui/rows.hpp"
#include "hm_tui/text.hpp"
#include "hm_tui/transcript.hpp"

#include <algorithm>
#include <limits>

namespace hm_tui::render {

using canvas::Align;
using canvas::Canvas;
using canvas::Color;
using canvas::kAccentBold;
using canvas::kBold;
using canvas::kDim;
using canvas::Line;
using canvas::Rect;
using canvas::Span;
using canvas::Style;

namespace {

// What the screen waits for, else what went wrong last (or the last
// confirmation), for the last row.
std::optional<std::string> status_text(const app::TuiApp& app) {
  if (auto waiting = app.waiting_text()) return waiting;
  if (app.status_message) return app.status_message;
  return app.hint;
}

// A status text that does not fit `width` columns ends in a pointer to
// the message log, where it stands in full.
std::string fitted_status(const std::string& status, std::size_t width) {
  constexpr std::string_view kMore = "… /log";
  const std::string clean = text::sanitise(status);
  if (text::display_width(clean) <= width || width <= kMore.size()) return clean;
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < clean.size();) {
    const auto d = text::decode(clean, i);
    const auto w = static_cast<std::size_t>(text::char_width(d.ch));
    if (used + w + 6 > width) break;
    out.append(clean, i, d.length);
    used += w;
    i += d.length;
  }
  return out + std::string(kMore);
}

constexpr Style kBand{Color::Default, Color::Band, false, false};
constexpr Style kAccent{Color::Accent, Color::Default, false, false};

constexpr std::string_view kCompactMark =
    "█ █ █▄ ▄█ █▀▀\n"
    "█▀█ █ ▀ █ █▀ \n"
    "▀ ▀ ▀   ▀ ▀▀▀";

constexpr std::string_view kLargeMark =
    "█   █ █████ █     █     █████ █   █ █   █ █████ ████  █████\n"
    "█   █ █   █ █     █     █   █ █   █ ██ ██ █     █   █ █    \n"
    "█████ █   █ █     █     █   █ █ █ █ █ █ █ ████  ████  ████ \n"
    "█   █ █   █ █     █     █   █ ██ ██ █   █ █     █  █  █    \n"
    "█   █ █████ █████ █████ █████ █   █ █   █ █████ █   █ █████";

int input_text_width(int w) {
  const int w0 = w > 4 ? w - 5 : w - 1;
  return std::max(w0, 1);
}

void draw_lines(Canvas& frame, Rect area, const std::vector<Line>& lines, Align align, Style base = {}) {
  for (int i = 0; i < area.height && i < static_cast<int>(lines.size()); ++i)
    frame.put_line(area, area.y + i, lines[static_cast<std::size_t>(i)], align, base);
}

void draw_rule(Canvas& frame, Rect area, int y) {
  std::string rule;
  for (int i = 0; i < area.width; ++i) rule += "─";
  frame.put(area.x, y, area.x + area.width, rule, kDim);
}

// A rounded border in the accent colour over a cleared area; gives the
// text area inside it (one column of padding each side).
Rect rounded_block(Canvas& frame, Rect area) {
  frame.fill(area, {});
  if (area.width < 2 || area.height < 2) return {area.x, area.y, 0, 0};
  const int right = area.x + area.width - 1, bottom = area.y + area.height - 1;
  std::string line;
  for (int i = 0; i < area.width - 2; ++i) line += "─";
  const std::string top = "╭" + line + "╮";
  const std::string low = "╰" + line + "╯";
  frame.put(area.x, area.y, right + 1, top, kAccent);
  frame.put(area.x, bottom, right + 1, low, kAccent);
  for (int y = area.y + 1; y < bottom; ++y) {
    frame.put(area.x, y, area.x + 1, "│", kAccent);
    frame.put(right, y, right + 1, "│", kAccent);
  }
  return {area.x + 2, area.y + 1, std::max(area.width - 4, 0), area.height - 2};
}

Line tip_line() {
  return {{"● ", kAccentBold},
          {"Tip", kAccentBold},
          {"  type ", kDim},
          {"/", kAccentBold},
          {" for commands, or just write and press ", kDim},
          {"Enter", kAccentBold}};
}

void render_welcome(Canvas& frame, const app::TuiApp& app) {
  const Rect area = inner({0, 0, frame.width(), frame.height()});
  const auto mark = art_block(area.width >= 80 ? kLargeMark : kCompactMark);
  const int m = static_cast<int>(mark.size());
  const int b = std::clamp(area.width, 24, 76);
  const int h =
      chat::input_box_height(app.chat_input, static_cast<std::size_t>(std::max(b - 5, 1)), chat::kInputVisibleLines);
  const int total = m + h + 5;
  const int top = area.y + std::max(area.height - total, 0) / 2;

  draw_lines(frame, {area.x, top, area.width, m}, mark, Align::Center);
  const Rect box{area.x + std::max(area.width - b, 0) / 2, top + m + 1, b, h};
  const auto pairs = context_pairs(app);
  frame.put_line(area, top + m + 1 + h + 1, context_line_with_separator({pairs.begin(), pairs.begin() + 3}, "  ·  "),
                 Align::Center);
  frame.put_line(area, top + m + 1 + h + 3, tip_line(), Align::Center);
  Line last{{kVersionText, kDim}};
  if (auto status = status_text(app)) {
    const std::size_t room =
        static_cast<std::size_t>(std::max(area.width, 0)) -
        std::min<std::size_t>(text::display_width(kVersionText) + 2, static_cast<std::size_t>(std::max(area.width, 0)));
    last.insert(last.begin(), {fitted_status(*status, room) + "  ", kDim});
  }
  frame.put_line(area, area.y + area.height - 1, last, Align::Right);
  render_input_bar(frame, app, box);
  render_slash_popup(frame, app, box);
}

// The transcript above, the open popup's lines in a rounded block below; no
// input box and no cursor.
void render_popup(Canvas& frame, const app::TuiApp& app, Rect body, FrameInfo& info) {
  const int h = body.height;
  const int budget = std::min(std::max(h - 1, 0), std::max(h / 2, 6));
  const int reserved = app.popup->settings ? 2 : 1;
  const int fit = std::max(budget - 2 - reserved, 1);
  const auto lines = command_popup_lines(app, static_cast<std::size_t>(fit));
  const int wanted = static_cast<int>(std::min<std::size_t>(lines.size(), 1 << 16)) + 2;
  const int popup_h = std::min(std::max(h - 1, 0), std::max(budget, wanted));
  const Rect messages{body.x, body.y, body.width, h - popup_h};
  info.scroll_top = render_messages(frame, app, messages);
  if (popup_h <= 0) return;
  const Rect inside = rounded_block(frame, {body.x, body.y + h - popup_h, body.width, popup_h});
  for (int i = 0; i < inside.height && i < static_cast<int>(lines.size()); ++i) {
    const auto& line = lines[static_cast<std::size_t>(i)];
    const Rect row{inside.x, inside.y + i, inside.width, 1};
    if (line.style != Style{}) frame.fill(row, line.style);
    frame.put_line(inside, inside.y + i, line.spans, Align::Left, line.style);
  }
}

void render_main(Canvas& frame, const app::TuiApp& app, FrameInfo& info) {
  const int width = frame.width(), height = frame.height();
  // Header 4, rule 1, body at least 4, footer 2, from the top down; a
  // terminal too short for all of them loses the body first.
  const int header_h = std::min(4, height);
  const int rule_y = header_h;
  const int footer_h = std::clamp(height - header_h - 1, 0, 2);
  const int body_y = rule_y + 1;
  const int body_h = std::max(height - body_y - footer_h, 0);
  const int footer_y = body_y + body_h;

  const Rect header = inner({0, 0, width, header_h});
  const auto mark = art_block(kCompactMark);
  draw_lines(frame, {header.x, 1, std::min(header.width, 13), static_cast<int>(mark.size())}, mark, Align::Left);
  if (header.width > 16) {
    const auto pairs = context_pairs(app);
    const Rect title{header.x + 16, 1, header.width - 16, 3};
    std::vector<Line> lines;
    lines.push_back({{"Hollowmere", kAccentBold}, {std::string("  ") + kVersionText, kDim}});
    lines.push_back(context_line_with_separator({pairs[2]}, "   ·   "));
    lines.push_back(context_line_with_separator({pairs.begin() + 3, pairs.end()}, "   ·   "));
    draw_lines(frame, {title.x, title.y, title.width, std::min(title.height, std::max(header_h - 1, 0))}, lines,
               Align::Left);
  }
  if (rule_y < height) draw_rule(frame, inner({0, rule_y, width, 1}), rule_y);

  if (body_h > 0 && app.popup) {
    render_popup(frame, app, inner({0, body_y, width, body_h}), info);
  } else if (body_h > 0) {
    const Rect body = inner({0, body_y, width, body_h});
    const int h = chat::input_box_height(app.chat_input, static_cast<std::size_t>(input_text_width(body.width)),
                                         chat::kInputVisibleLines);
    const int box_h = std::min(h, body.height);
    const Rect box{body.x, body.y + body.height - box_h, body.width, box_h};
    const Rect messages{body.x, body.y, body.width, std::max(body.height - box_h - 1, 0)};
    info.scroll_top = render_messages(frame, app, messages);
    render_input_bar(frame, app, box);
    render_slash_popup(frame, app, box);
  }

  if (footer_h > 0) {
    const Rect footer = inner({0, footer_y, width, footer_h});
    draw_rule(frame, footer, footer_y);
    if (footer_h > 1) {
      const auto pairs = context_pairs(app);
      const Line left = context_line_with_separator({pairs[0], pairs[1]}, "   ·   ");
      frame.put_line(footer, footer_y + 1, left, Align::Left);
      const int used = static_cast<int>(std::min<std::size_t>(canvas::line_width(left), 1 << 16)) + 3;
      if (auto status = status_text(app); status && footer.width > used) {
        const auto room = static_cast<std::size_t>(footer.width - used);
        frame.put_line({footer.x + used, footer.y, footer.width - used, footer.height}, footer_y + 1,
                       {{fitted_status(*status, room), kDim}}, Align::Right);
      }
    }
  }
}

}  // namespace

Rect inner(Rect area) {
  if (area.width < 5) return area;
  return {area.x + 2, area.y, area.width - 4, area.height};
}

std::string_view compact_mark() { return kCompactMark; }
std::string_view large_mark() { return kLargeMark; }

std::vector<Line> art_block(std::string_view art) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (;;) {
    const auto end = art.find('\n', start);
    rows.emplace_back(art.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t widest = 0;
  for (const auto& row : rows) widest = std::max(widest, text::display_width(row));
  std::vector<Line> out;
  for (auto& row : rows) {
    row.append(widest - text::display_width(row), ' ');
    out.push_back({{std::move(row), kAccentBold}});
  }
  return out;
}

std::vector<ContextPair> context_pairs(const app::TuiApp& app) {
  std::vector<ContextPair> pairs;
  auto agent = app.effective_agent();
  if (!agent) agent = app.chat.default_agent;
  pairs.emplace_back("agent", agent.value_or("global"));
  pairs.emplace_back("profile", app.shown_profile());
  pairs.emplace_back("workspace", app.effective_workspace().value_or("global"));
  std::string session = "new";
  if (app.selected_session) session = *app.selected_session;
  else if (app.chat.session_id) session = *app.chat.session_id;
  pairs.emplace_back("session", session);
  if (auto mode = chat::session_mode_display_label(app.chat.session_mode)) pairs.emplace_back("mode", *mode);
  return pairs;
}

Line label_value_spans(const std::string& label, const std::string& value) {
  return {{label, kDim}, {" ", {}}, {value, kBold}};
}

Line context_line_with_separator(const std::vector<ContextPair>& pairs, const std::string& separator) {
  Line line;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) line.push_back({separator, kDim});
    for (auto& span : label_value_spans(pairs[i].first, pairs[i].second)) line.push_back(std::move(span));
  }
  return line;
}

namespace {

// The overlay over the whole screen but its first and last rows: a title
// row that says which lines it shows and how to leave, then the lines.
void render_overlay(Canvas& frame, const app::TuiApp& app, FrameInfo& info) {
  if (frame.width() < 8 || frame.height() < 5) return;
  frame.hide_cursor();
  const Rect inside = rounded_block(frame, inner({0, 1, frame.width(), frame.height() - 2}));
  if (inside.height < 2 || inside.width < 2) return;
  const auto lines = app.overlay_lines(static_cast<std::size_t>(inside.width));
  const auto rows = static_cast<std::size_t>(inside.height - 1);
  const std::size_t top = lines.size() > rows ? lines.size() - rows : 0;
  info.overlay_top = top;
  const std::size_t first = std::min(app.overlay->scroll, top);
  std::string title = app.overlay->kind == app::OverlayKind::Keys ? "keys" : "message log";
  if (lines.size() > rows)
    title += "  ·  " + std::to_string(first + 1) + "–" + std::to_string(first + rows) + " of " +
             std::to_string(lines.size());
  title += "  ·  j/k PgUp/PgDn Home/End move  ·  q or Esc closes";
  frame.put_line(inside, inside.y, {{title, kDim}}, Align::Left);
  if (lines.empty()) frame.put_line(inside, inside.y + 1, {{"nothing yet", kDim}}, Align::Left);
  for (std::size_t i = 0; i < rows && first + i < lines.size(); ++i)
    frame.put_line(inside, inside.y + 1 + static_cast<int>(i), {{text::sanitise(lines[first + i]), {}}}, Align::Left);
}

}  // namespace

FrameInfo render(Canvas& frame, const app::TuiApp& app) {
  FrameInfo info;
  if (app.shows_welcome()) render_welcome(frame, app);
  else render_main(frame, app, info);
  if (app.overlay) render_overlay(frame, app, info);
  return info;
}

std::optional<Line> running_turn_line(const app::TuiApp& app, app::Clock::time_point now) {
  static constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  const auto spinner = [&](app::Clock::time_point since) {
    const auto elapsed = now > since ? now - since : app::Clock::duration::zero();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return std::string(kFrames[(ms / 80) % 10]) + " ";
  };
  if (const auto& install = app.chat.agent_install; install && install->state == "running") {
    // The service's own count: the install began before this screen heard of it.
    std::string how_far = std::to_string(install->elapsed_seconds) + "s";
    if (!install->text.empty()) how_far += " · " + install->text;
    return Line{{spinner(app.turn_started_at.value_or(now)), kAccentBold},
                {"Installing ", kBold},
                {install->package + " for " + install->agent, {}},
                {" (" + how_far + ")", kDim}};
  }
  if (!app.turn_started_at) return std::nullopt;
  const auto elapsed = now > *app.turn_started_at ? now - *app.turn_started_at : app::Clock::duration::zero();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  const bool thinking = app.activity_text && app.activity_text->starts_with("Thought:");
  return Line{{spinner(*app.turn_started_at), kAccentBold},
              {thinking ? "Thinking" : "Working", kBold},
              {" (" + std::to_string(seconds) + "s · esc to interrupt)", kDim}};
}

std::optional<std::size_t> render_messages(Canvas& frame, const app::TuiApp& app, Rect area) {
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  const auto width = static_cast<std::size_t>(std::max(area.width - 1, 1));
  const auto height = static_cast<std::size_t>(area.height);
  std::size_t reached = 0;
  const auto lines = chat::visible_chat_message_lines(app.messages, width, height, app.chat_scroll,
                                                      running_turn_line(app, app::Clock::now()), &reached);
  for (std::size_t i = 0; i < lines.size(); ++i)
    frame.put_line(area, area.y + static_cast<int>(i), lines[i], Align::Left);
  // Fewer lines than the window and its offset ask for: the top is reached,
  // and scrolling further back would show nothing new.
  if (reached < height + std::min(app.chat_scroll, std::numeric_limits<std::size_t>::max() - height))
    return reached > height ? reached - height : 0;
  return std::nullopt;
}

void render_input_bar(Canvas& frame, const app::TuiApp& app, Rect area) {
  if (area.width <= 0 || area.height <= 0) return;
  const auto w0 = static_cast<std::size_t>(input_text_width(area.width));
  frame.fill(area, kBand);
  for (int y = area.y; y < area.y + area.height; ++y) frame.put(area.x, y, area.x + 1, "▌", kAccent.over(kBand));
  const int pad = area.width < 5 ? 0 : 2;
  const Rect text_area{area.x + 1 + pad, area.y + 1, std::max(area.width - 1 - 2 * pad, 0),
                       std::max(area.height - 2, 0)};

  std::vector<Line> lines;
  if (app.chat_input.empty()) {
    lines.push_back({{"› ", kAccentBold}, {kPlaceholder, kDim}});
  } else {
    const auto visible = chat::input_visible_segments(app.chat_input, app.input_cursor, w0, chat::kInputVisibleLines);
    for (std::size_t i = visible.first_visible;
         i < visible.segments.size() && i < visible.first_visible + chat::kInputVisibleLines; ++i)
      lines.push_back({{i == visible.first_visible ? "› " : "  ", kAccentBold}, {visible.segments[i].text, {}}});
  }
  draw_lines(frame, text_area, lines, Align::Left, kBand);

  const auto offset = chat::input_cursor_offset(app.chat_input, app.input_cursor, w0, chat::kInputVisibleLines);
  frame.set_cursor(std::min(area.x + 1 + pad + offset.column, 65535), std::min(area.y + 1 + offset.row, 65535));
}

void render_slash_popup(Canvas& frame, const app::TuiApp& app, Rect input_area) {
  const auto matches = chat::slash_command_matches(app.chat_input);
  if (!matches) return;
  const int bottom = input_area.y > 0 ? input_area.y - 1 : 0;
  // The borders and the title take three rows; a short screen shows fewer
  // commands and says so.
  const long room = std::min<long>(kSlashRows, bottom - 3);
  if (room < 1) return;
  const std::size_t n = matches->size();
  const auto rows = static_cast<std::size_t>(room);
  const std::size_t selected = std::min(app.slash_selected, n - 1);
  std::size_t first = 0;
  if (n > rows) first = std::min(n - rows, selected >= rows / 2 ? selected - rows / 2 : 0);
  const std::size_t last = std::min(n, first + rows);

  std::vector<Line> lines;
  std::string title = "commands";
  if (last - first < n)
    title += "  ·  " + std::to_string(first + 1) + "–" + std::to_string(last) + " of " + std::to_string(n);
  lines.push_back({{std::move(title), kDim}});
  for (std::size_t i = first; i < last; ++i) {
    const auto& command = (*matches)[i];
    const bool chosen = i == selected;
    std::string name(command.name);
    const std::size_t name_width = text::display_width(name);
    if (name_width < 9) name.append(9 - name_width, ' ');
    lines.push_back({{chosen ? "› " : "  ", kAccentBold},
                     {std::move(name), chosen ? kAccentBold : kBold},
                     {" " + std::string(command.description), kDim}});
  }

  const int height = static_cast<int>(lines.size()) + 2;
  const Rect inside = rounded_block(frame, {input_area.x, bottom - height, input_area.width, height});
  draw_lines(frame, inside, lines, Align::Left);
}

}  // namespace hm_tui::render
