#pragma once

// The terminal in dashboard mode: raw input, the alternate screen,
// bracketed paste and SGR mouse reports, with an ncursesw screen over
// standard output that frames are drawn to. However the program ends (a
// normal quit, an error, SIGTERM, SIGHUP, SIGINT, SIGQUIT or
// std::terminate) the terminal is put back first: raw mode, mouse, paste and
// the screen.

#include "common/result.hpp"
#include "hm_tui/canvas.hpp"
#include "hm_tui/input.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace hm_tui::terminal {

// How the two colour roles are shown: exact RGB on a direct-colour
// terminal, palette entries on 256 colours, cyan and white on 8.
enum class ColorDepth { None, Eight, Palette256, Direct };

class Terminal {
 public:
  // enter_terminal: every step that fails undoes the ones before it; the
  // error is TuiError Io with "enabling raw mode", "entering alternate
  // screen" or "creating terminal".
  static common::Result<std::unique_ptr<Terminal>> enter();
  // The guard's release: restores the terminal (once).
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The current size, after taking a resize into the screen.
  std::pair<int, int> size();
  // One frame; TuiError Io "drawing terminal dashboard" on failure.
  common::Result<void> draw(const canvas::Canvas& frame);
  ColorDepth depth() const { return depth_; }

  // True when an event is ready within `wait`; TuiError Io "polling
  // terminal events" on failure.
  common::Result<bool> poll(std::chrono::milliseconds wait);
  // The next ready event; TuiError Io "reading terminal events" when the
  // terminal is gone.
  common::Result<input::Event> read();

 private:
  Terminal() = default;
  common::Result<bool> fill(std::chrono::milliseconds wait);
  int pair_for(canvas::Style style);

  void* screen_ = nullptr;  // SCREEN*
  ColorDepth depth_ = ColorDepth::None;
  input::Decoder decoder_;
  std::optional<input::Event> ready_;
  std::chrono::steady_clock::time_point last_input_{};
  std::vector<std::pair<std::pair<int, int>, int>> pairs_;
};

// Puts the terminal back from wherever the program is; async-signal-safe.
void restore_now();

}  // namespace hm_tui::terminal
