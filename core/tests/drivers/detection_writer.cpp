// Adds an entry for AGENT_ID to the detection file of $HOLLOWMERE_DATA_DIR
// under the detection lock, and holds the lock (having read the file) until a
// line arrives on standard input. Says "locked" once it holds it.
// Usage: detection_writer AGENT_ID
#include "common/agent_detection/records.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    common::agent_detection::update_detected_agents([&](common::agent_detection::AgentDetectionFile& file) {
      std::printf("locked\n");
      std::fflush(stdout);
      std::string line;
      std::getline(std::cin, line);
      file.agents[argv[1]] = {};
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "detection_writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
