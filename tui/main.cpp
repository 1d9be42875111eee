#include "hm_tui/main.hpp"

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
  // A service that closes its side mid-request must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  return hm_tui::main::run(argc, argv, std::cout, std::cerr);
}
