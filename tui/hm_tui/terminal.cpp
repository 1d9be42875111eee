/*
 * Takes over the terminal on standard input and output for a full-screen program, draws frames
 * through ncurses and turns input bytes into events. Terminal::enter saves the old settings,
 * switches to raw mode, installs the handlers, sends the mode sequences and then starts ncurses. A
 * signal or terminate handler has no object to work on, so the saved settings and the g_raw flag
 * are globals, and one Terminal at a time may exist. Input bypasses ncurses: fill polls, feeds the
 * decoder and parks one event in ready_, which poll announces and read takes.
 */
#include "hm_tui/terminal.hpp"

#include "hm_tui/text.hpp"
#include "hm_tui/transport.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// Last, and as functions rather than macros: ncurses' `move` and friends
// would take over std::move, its OK and ERR the headers after it.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace hm_tui::terminal {

using transport::TuiError;

namespace {

// Alternate screen, bracketed paste, mouse button reports, then the SGR form of those reports. A
// mode added here needs its counterpart in kLeave, or it outlives the program.
constexpr char kEnter[] = "\x1b[?1049h\x1b[?2004h\x1b[?1000h\x1b[?1006h";
// Mouse off, paste off, back to the main screen, cursor shown.
constexpr char kLeave[] = "\x1b[?1006l\x1b[?1000l\x1b[?2004l\x1b[?1049l\x1b[?25h";
constexpr std::array<int, 4> kSignals{SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Filled by enter before g_raw becomes true; restore_now reads it only after seeing that flag set.
struct termios g_original {};
std::atomic<bool> g_raw{false};
struct sigaction g_previous[kSignals.size()];
std::terminate_handler g_previous_terminate = nullptr;

// A write may take part of the data, so the loop goes on from where it stopped. It relies on write
// alone and can therefore run inside a signal handler. On false after a failed write, errno still
// holds the reason.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// After restoring, the default action is put back and the signal raised again, so the parent
// process sees a death by that signal rather than an ordinary exit. The signal is blocked while
// its handler runs, so the raised one takes effect on return.
void on_signal(int sig) {
  restore_now();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The terminal comes back before the previous handler runs, so a message that handler prints lands
// on the main screen in normal mode. The abort covers a missing handler or one that returns.
[[noreturn]] void on_terminate() {
  restore_now();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// The old action of kSignals[i] is kept in g_previous[i]; remove_handlers depends on the same
// index.
void install_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
  g_previous_terminate = std::set_terminate(on_terminate);
}

void remove_handlers() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  std::set_terminate(g_previous_terminate);
}

std::string errno_text(int error) { return std::strerror(error); }

// The standard colours keep their palette numbers wherever a palette is
// used, so a terminal shows them in its own shades.
int standard_color(canvas::Color color, ColorDepth depth) {
  struct Entry {
    canvas::Color color;
    int index;
    int rgb;
  };
  static constexpr Entry kStandard[] = {
      {canvas::Color::Red, COLOR_RED, 0xCD0000},       {canvas::Color::Green, COLOR_GREEN, 0x00CD00},
      {canvas::Color::Yellow, COLOR_YELLOW, 0xCDCD00}, {canvas::Color::Magenta, COLOR_MAGENTA, 0xCD00CD},
      {canvas::Color::Cyan, COLOR_CYAN, 0x00CDCD},     {canvas::Color::Gray, COLOR_WHITE, 0xE5E5E5},
  };
  // Red, for example, gives 0xCD0000 at Direct depth, where the colour number is the RGB value
  // itself, and COLOR_RED at the palette depths.
  for (const auto& entry : kStandard)
    if (entry.color == color) return depth == ColorDepth::Direct ? entry.rgb : entry.index;
  return -1;
}

// Gives the colour number ncurses expects at this depth, or -1 for the terminal's own default,
// which use_default_colors makes valid in a pair.
int color_value(canvas::Color color, ColorDepth depth) {
  if (color == canvas::Color::Default || depth == ColorDepth::None) return -1;
  if (color != canvas::Color::Accent && color != canvas::Color::Band) return standard_color(color, depth);
  const bool accent = color == canvas::Color::Accent;
  switch (depth) {
    case ColorDepth::Direct:
      return accent ? 0x00C2A8 : 0xE4E4E4;
    case ColorDepth::Palette256:
      return accent ? 37 : 254;
    default:
      return accent ? COLOR_CYAN : COLOR_WHITE;
  }
}

}  // namespace

// The exchange lets one caller do the work and turns later calls into no-ops, so the destructor
// and the failure paths can call this freely.
void restore_now() {
  if (!g_raw.exchange(false)) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_original);
  write_all(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
}

common::Result<std::unique_ptr<Terminal>> Terminal::enter() {
  if (::tcgetattr(STDIN_FILENO, &g_original) != 0)
    return common::failure(TuiError::io("enabling raw mode", errno_text(errno)));
  // A copy is changed, because g_original must keep the settings to go back to.
  struct termios raw = g_original;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
    return common::failure(TuiError::io("enabling raw mode", errno_text(errno)));
  // Set once raw mode is in force and before the handlers go in: on_signal restores nothing while
  // the flag is false.
  g_raw = true;
  install_handlers();

  if (!write_all(STDOUT_FILENO, kEnter, sizeof kEnter - 1)) {
    // Saved first, since the system calls in the clean-up can overwrite errno.
    const int error = errno;
    restore_now();
    remove_handlers();
    return common::failure(TuiError::io("entering alternate screen", errno_text(error)));
  }

  // Must come before newterm, because ncurses takes its character handling from the locale in
  // force when it starts.
  text::use_utf8_codeset();
  // ncurses keeps what a refused newterm allocated (its terminal
  // description) to the end of the process: no leak of ours to report.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  // newterm reports failure with null, where initscr would end the process.
  SCREEN* screen = ::newterm(nullptr, stdout, stdin);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  if (!screen) {
    restore_now();
    remove_handlers();
    const char* term = std::getenv("TERM");
    return common::failure(TuiError::io(
        "creating terminal", std::string("no usable terminal description for TERM=") + (term ? term : "(unset)")));
  }
  // From here the destructor does the undoing, so screen_ is set at once. The private constructor
  // is out of reach for make_unique.
  std::unique_ptr<Terminal> terminal(new Terminal());
  terminal->screen_ = screen;
  ::set_term(screen);
  // Input is read by our own decoder; ncurses must not look at it. Its
  // set-up leaves the terminal in cbreak mode (Ctrl+C a signal again): raw
  // mode once more, and as the mode ncurses returns to.
  ::typeahead(-1);
  ::raw();
  ::noecho();
  ::nonl();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  ::def_prog_mode();
  ::leaveok(stdscr, FALSE);
  // Without colours depth_ stays None, color_value yields -1 and pair_for falls back to pair 0.
  if (::has_colors() && ::start_color() == OK) {
    ::use_default_colors();
    // 0x1000000 is 16,777,216, one colour for each 24-bit RGB value. The largest depth is tested
    // first because a bigger count also passes the smaller tests.
    if (COLORS >= 0x1000000) terminal->depth_ = ColorDepth::Direct;
    else if (COLORS >= 256) terminal->depth_ = ColorDepth::Palette256;
    else if (COLORS >= 8) terminal->depth_ = ColorDepth::Eight;
  }
  return terminal;
}

// endwin needs the screen alive, so it runs before delscreen. The handlers are removed last: a
// signal that arrives before restore_now still finds them and puts the terminal back.
Terminal::~Terminal() {
  auto* screen = static_cast<SCREEN*>(screen_);
  if (screen) ::endwin();
  restore_now();
  if (screen) ::delscreen(screen);
  remove_handlers();
}

std::pair<int, int> Terminal::size() {
  struct winsize ws {};
  // A failed query or a zero size keeps the last known one. After a change the whole screen is
  // repainted at the next refresh, as its old contents can no longer be relied on.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
      (ws.ws_row != LINES || ws.ws_col != COLS)) {
    ::resize_term(ws.ws_row, ws.ws_col);
    ::clearok(curscr, TRUE);
  }
  return {COLS, LINES};
}

// Pairs are made on first use and numbered by position plus one, since pair 0 is the default: the
// first new colour combination gets 1, the next 2. When the pairs run out or ncurses refuses one,
// the text is drawn in default colours.
int Terminal::pair_for(canvas::Style style) {
  const int fg = color_value(style.fg, depth_), bg = color_value(style.bg, depth_);
  if (fg < 0 && bg < 0) return 0;
  for (const auto& [colors, pair] : pairs_)
    if (colors == std::pair{fg, bg}) return pair;
  const int pair = static_cast<int>(pairs_.size()) + 1;
  if (pair >= COLOR_PAIRS || ::init_extended_pair(pair, fg, bg) == ERR) return 0;
  pairs_.push_back({{fg, bg}, pair});
  return pair;
}

common::Result<void> Terminal::draw(const canvas::Canvas& frame) {
  // Only the part common to frame and screen is drawn, as the two can differ just after a resize.
  const int width = std::min(frame.width(), COLS), height = std::min(frame.height(), LINES);
  std::vector<cchar_t> row;
  row.reserve(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    row.clear();
    for (int x = 0; x < width; ++x) {
      const canvas::Cell& cell = frame.at(x, y);
      // A continuation cell adds no entry, so a row may hold fewer entries than columns.
      if (cell.continuation) continue;
      // The extra zeroed element is the terminator setcchar looks for; characters beyond
      // CCHARW_MAX in a cell are dropped.
      std::array<wchar_t, CCHARW_MAX + 1> chars{};
      std::size_t n = 0;
      for (std::size_t i = 0; i < cell.text.size() && n < CCHARW_MAX;) {
        const auto d = text::decode(cell.text, i);
        chars[n++] = static_cast<wchar_t>(d.ch);
        i += d.length;
      }
      // An empty cell becomes a space, so it erases what the last frame had there.
      if (n == 0) chars[n++] = L' ';
      attr_t attrs = A_NORMAL;
      if (cell.style.bold) attrs |= A_BOLD;
      if (cell.style.dim) attrs |= A_DIM;
      // An int handed over through setcchar's last argument, because the short parameter before it
      // cannot hold large pair numbers.
      int pair = pair_for(cell.style);
      cchar_t cc{};
      ::setcchar(&cc, chars.data(), attrs, 0, &pair);
      row.push_back(cc);
    }
    ::mvadd_wchnstr(y, 0, row.data(), static_cast<int>(row.size()));
  }
  // The cursor is (column, row) while move takes the row first. It is placed after the rows
  // because that is where the refresh leaves it.
  const auto& cursor = frame.cursor();
  if (cursor && cursor->first < COLS && cursor->second < LINES) {
    ::curs_set(1);
    ::move(cursor->second, cursor->first);
  } else {
    ::curs_set(0);
  }
  if (::wnoutrefresh(stdscr) == ERR || ::doupdate() == ERR)
    return common::failure(TuiError::io("drawing terminal dashboard", "the screen could not be updated"));
  return common::Result<void>::success();
}

// Returns true with ready_ filled, or false on a time-out or a signal.
common::Result<bool> Terminal::fill(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  // Bytes of a sequence that stopped short wait this long for the rest.
  constexpr std::chrono::milliseconds kSequenceWait{25};
  // A terminal writes a paste in one go; this long a gap inside one means
  // its end marker is not coming.
  constexpr std::chrono::milliseconds kPastePause{500};
  for (;;) {
    // One read can carry several events, so the decoder is emptied before waiting for more bytes.
    if (auto event = decoder_.next()) {
      ready_ = std::move(*event);
      return true;
    }
    const auto now = Clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    const bool pending = decoder_.pending();
    // With a wait of 0 the deadline has already passed, yet one poll must still happen; hence the
    // count test.
    if (!pending && now >= deadline && wait.count() > 0) return false;
    const auto timeout = pending ? kSequenceWait : left;
    struct pollfd fd {
      STDIN_FILENO, POLLIN, 0
    };
    const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
      // A signal (above all SIGWINCH): back to the loop, whose next frame
      // takes the new size.
      if (errno == EINTR) return false;
      return common::failure(TuiError::io("polling terminal events", errno_text(errno)));
    }
    if (ready == 0) {
      // Silence settles what the decoder holds: a stalled paste is closed, a partial sequence
      // flushed, and the decoder asked again.
      if (decoder_.in_paste() && Clock::now() - last_input_ >= kPastePause) decoder_.end_paste();
      if (pending) decoder_.flush();
      if (auto event = decoder_.next()) {
        ready_ = std::move(*event);
        return true;
      }
      // The sequence wait can end early: of a 100 ms wait, 25 may be gone, and the loop spends the
      // rest.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    // poll flags a closed descriptor without setting errno, so EBADF is supplied.
    if (fd.revents & POLLNVAL) return common::failure(TuiError::io("polling terminal events", errno_text(EBADF)));
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return common::failure(TuiError::io("reading terminal events", errno_text(errno)));
    // End of input has to be an error, because poll would go on reporting it as readable.
    if (n == 0) return common::failure(TuiError::io("reading terminal events", "the terminal closed its input"));
    last_input_ = Clock::now();
    decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

common::Result<bool> Terminal::poll(std::chrono::milliseconds wait) {
  if (ready_) return true;
  return fill(wait);
}

common::Result<input::Event> Terminal::read() {
  // A false from fill, whether the hour passed or a signal came, just starts another wait; this
  // returns with an event or an error.
  while (!ready_) {
    auto got = fill(std::chrono::hours(1));
    if (!got.ok()) return common::failure(transport::tui_error(got.error()));
  }
  input::Event event = std::move(*ready_);
  // A moved-from optional still counts as filled, so without the reset poll would announce the
  // same event again.
  ready_.reset();
  return event;
}

}  // namespace hm_tui::terminal
