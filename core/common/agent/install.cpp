#include "common/agent/install.hpp"

#include "common/json.hpp"
#include "common/process/env_npm.hpp"
#include "common/unicode.hpp"

#include <fstream>
#include <sstream>

namespace common::agent::install {

namespace fs = std::filesystem;

NpmPackageSpec npm_package_spec(std::string_view spec) {
  auto s = unicode::trim(spec);
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return {s, std::nullopt};
  if (s.front() == '@' && (at == 0 || s.substr(0, at).find('/') == std::string_view::npos)) return {s, std::nullopt};
  return {s.substr(0, at), s.substr(at + 1)};
}

std::string npm_package_bin_name(std::string_view spec) {
  auto name = npm_package_spec(spec).name;
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string npm_global_install_target(std::string_view spec) {
  auto s = unicode::trim(spec);
  if (!npm_package_spec(s).version) return std::string(s) + "@latest";
  return std::string(s);
}

std::vector<std::string> npm_install_args(std::vector<std::string> args) {
  for (auto& arg : process::env::npm_registry_args()) args.push_back(std::move(arg));
  return args;
}

bool npm_package_installed_in_dir(std::string_view spec, std::string_view bin, const fs::path& dir) {
  try {
    process::env::resolve_npm_bin_in_dir(dir, bin);
  } catch (const std::exception&) {
    return false;
  }
  auto [name, version] = npm_package_spec(spec);
  if (!version) return true;
  auto manifest = dir / "node_modules";
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    auto piece = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    manifest /= std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  manifest /= "package.json";
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  auto document = Json::parse(text.str(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return false;
  auto found = document.find("version");
  return found != document.end() && found->is_string() && found->get_ref<const std::string&>() == *version;
}

bool npm_package_installed(std::string_view spec, std::string_view bin) {
  return npm_package_installed_in_dir(spec, bin, process::env::acp_agents_dir());
}

}  // namespace common::agent::install
