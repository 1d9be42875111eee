#pragma once

// A tmux server of one test's own (its sockets under the test's home, its
// configuration ~/.tmux.conf there), for driving hm-tui as a user does:
// keys by tmux's names, pastes, the pane's text and cursor, its flags.

#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hm_tui::test {

std::string shell_quote(const std::string& word);

class Tmux {
 public:
  // Points TMUX_TMPDIR at `home`/tmux and writes `home`/.tmux.conf, so a
  // tmux the service starts for a terminal session joins the same server.
  explicit Tmux(const std::filesystem::path& home);
  ~Tmux();

  // A detached session of this size running `command` in sh.
  void start(const std::string& session, int width, int height, const std::string& command);
  hm_test::RunResult tmux(std::vector<std::string> args) const;
  // Key names (Enter, C-w, M-Enter, Left...).
  void keys(const std::vector<std::string>& names) const;
  // Text typed as it stands.
  void type(const std::string& text) const;
  // Bytes as the terminal would send them, unparsed by tmux.
  void bytes(const std::string& raw) const;
  // The text through a bracketed paste, line ends unchanged.
  void paste(const std::string& text) const;
  std::vector<std::string> rows(bool styled = false) const;
  std::string format(const std::string& format) const;
  std::string cursor() const { return format("#{cursor_x},#{cursor_y}"); }
  bool wait_for(const std::function<bool()>& condition) const;
  // Until row `y` holds `needle`; false after the safety limit.
  bool wait_row(int y, const std::string& needle) const;
  // Until some row holds `needle`.
  bool wait_text(const std::string& needle) const;
  void target(const std::string& session) { target_ = session; }

 private:
  std::filesystem::path tmux_;
  std::unique_ptr<hm_test::ScopedEnv> tmpdir_;
  std::unique_ptr<hm_test::ScopedEnv> unset_tmux_;
  std::unique_ptr<hm_test::ScopedEnv> lang_;
  std::string target_;
};

// The display column where `needle` starts in `row`, or -1.
int column_of(const std::string& row, const std::string& needle);

}  // namespace hm_tui::test
