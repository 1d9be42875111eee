#include "support/chat_plugin.hpp"

#include "support/temp_home.hpp"

namespace hm_test {

void install_test_chat_plugin(const std::filesystem::path& plugin_dir) {
  std::filesystem::create_directories(plugin_dir);
  write_file(plugin_dir / "plugin.json", R"({"id":"testchat","name":"Test chat","version":"0.1.0","kind":"channel",)"
                                         R"("runtime":"node","entry":"index.mjs"})");
  write_file(plugin_dir / "package.json", R"({"name":"testchat","version":"1.2.3"})");
  std::filesystem::create_symlink(source_path("tests/peers/test_chat_plugin.mjs"), plugin_dir / "index.mjs");
}

}  // namespace hm_test
