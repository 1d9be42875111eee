/*
 * Runs the tmux program once per operation: methods build an argument list, and tmux() puts the
 * program path and -u in front. The constructor prepares the environment and the configuration
 * file, which must be in place before the first new-session brings the server up. start() or
 * target() comes before keys, pastes and captures, which address the session named there. The
 * waits poll fresh captures, since tmux returns before the program in the pane has drawn its
 * response.
 */
#include "tmux.hpp"

#include "hm_tui/text.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

namespace hm_tui::test {

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    // A single-quoted word can't hold a single quote, so close it, add the quote in double quotes
    // and reopen: it's becomes 'it'"'"'s'.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

Tmux::Tmux(const std::filesystem::path& home) {
  tmux_ = hm_test::find_on_path("tmux").value_or("tmux");
  const auto dir = home / "tmux";
  std::filesystem::create_directories(dir);
  tmpdir_ = std::make_unique<hm_test::ScopedEnv>("TMUX_TMPDIR", dir.c_str());
  // TMUX names the server of an enclosing session and would win over TMUX_TMPDIR when the tests
  // themselves run inside tmux.
  unset_tmux_ = std::make_unique<hm_test::ScopedEnv>("TMUX", nullptr);
  lang_ = std::make_unique<hm_test::ScopedEnv>("LANG", "C.UTF-8");
  // The server stays when its last session goes (the destructor ends it): a
  // server on its way out still takes a new-session's connection and drops
  // it ("server exited unexpectedly"), which a case that kills its session
  // and starts the next one must not meet.
  hm_test::write_file(home / ".tmux.conf",
                      "set -g default-terminal tmux-256color\nset -g escape-time 0\nset -s exit-empty off\n");
}

// The body runs before the members are destroyed, so TMUX_TMPDIR still leads to this test's
// server.
Tmux::~Tmux() { tmux({"kill-server"}); }

hm_test::RunResult Tmux::tmux(std::vector<std::string> args) const {
  args.insert(args.begin(), {tmux_.string(), "-u"});
  return hm_test::run(args);
}

void Tmux::start(const std::string& session, int width, int height, const std::string& command) {
  target_ = session;
  const auto started =
      tmux({"new-session", "-d", "-s", session, "-x", std::to_string(width), "-y", std::to_string(height), command});
  // Said here, where it happened: the waits on the pane after it only time out.
  if (started.exit_code != 0) ADD_FAILURE() << "tmux new-session -s " << session << " ended with " << started.exit_code;
}

void Tmux::keys(const std::vector<std::string>& names) const {
  std::vector<std::string> args = {"send-keys", "-t", target_};
  args.insert(args.end(), names.begin(), names.end());
  tmux(args);
}

// With -l the word Enter is typed as five letters, not pressed as a key.
void Tmux::type(const std::string& text) const { tmux({"send-keys", "-t", target_, "-l", text}); }

void Tmux::bytes(const std::string& raw) const {
  std::vector<std::string> args = {"send-keys", "-t", target_, "-H"};
  constexpr char kHex[] = "0123456789abcdef";
  // Unsigned, as a negative char would index before kHex; byte 0x1b gives "1b".
  for (unsigned char c : raw) args.push_back({kHex[c >> 4], kHex[c & 15]});
  tmux(args);
}

void Tmux::paste(const std::string& text) const {
  tmux({"set-buffer", "-b", "hm", text});
  // -p adds the paste brackets only if the program asked for them; -r keeps line feeds from
  // becoming carriage returns.
  tmux({"paste-buffer", "-p", "-r", "-b", "hm", "-t", target_});
}

std::vector<std::string> Tmux::rows(bool styled) const {
  std::vector<std::string> args = {"capture-pane", "-p", "-N", "-t", target_};
  if (styled) args.push_back("-e");
  const std::string out = tmux(args).out;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    // Empty rows are kept, so an index is the row on screen: "a\n\nb\n" gives "a", "" and "b".
    lines.push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string Tmux::format(const std::string& format) const {
  std::string out = tmux({"display-message", "-p", "-t", target_, format}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool Tmux::wait_for(const std::function<bool()>& condition) const {
  return hm_test::eventually(condition, std::chrono::seconds(20), std::chrono::milliseconds(20));
}

bool Tmux::wait_row(int y, const std::string& needle) const {
  return wait_for([&] {
    const auto all = rows();
    return y < static_cast<int>(all.size()) && all[static_cast<std::size_t>(y)].find(needle) != std::string::npos;
  });
}

bool Tmux::wait_text(const std::string& needle) const {
  return wait_for([&] {
    for (const auto& row : rows())
      if (row.find(needle) != std::string::npos) return true;
    return false;
  });
}

int column_of(const std::string& row, const std::string& needle) {
  const auto at = row.find(needle);
  if (at == std::string::npos) return -1;
  // find() counts bytes: in "› x" the x is at byte 4 but column 2.
  return static_cast<int>(text::display_width(std::string_view(row).substr(0, at)));
}

}  // namespace hm_tui::test
