#include "common/channels/plugin_paths.hpp"

#include "common/config.hpp"
#include "common/quote.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace common::channels::plugin_paths {

namespace fs = std::filesystem;

namespace {

Error os_failure(const std::string& step, const fs::path& path, int code) {
  return Error(step + " " + path.string(), std::make_exception_ptr(OsError(code)));
}

// Creates what is missing of `dir`, each new folder owner-only; existing
// parents must be folders (links to folders count).
Result<void> create_parents(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir.parent_path()) {
    prefix /= part;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return failure(os_failure("not a folder:", prefix, ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return failure(os_failure("failed to inspect", prefix, errno));
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return failure(os_failure("failed to create", prefix, errno));
    }
    // The umask may have taken bits from the owner too.
    if (::chmod(prefix.c_str(), 0700) != 0) return failure(os_failure("failed to restrict", prefix, errno));
  }
  return Result<void>::success();
}

Result<void> prepare_private_dir(const fs::path& dir) {
  if (auto parents = create_parents(dir); !parents) return parents;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure(os_failure("failed to create", dir, errno));
  // Opened without following a link, so what is checked is what is changed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure(os_failure("not a real folder:", dir, errno == ELOOP ? ENOTDIR : errno));
  struct stat st {};
  int code = 0;
  if (::fstat(fd, &st) != 0) code = errno;
  else if (st.st_uid != ::geteuid()) code = EPERM;
  else if (::fchmod(fd, 0700) != 0) code = errno;
  ::close(fd);
  if (code == EPERM) return failure(os_failure("not a folder of ours:", dir, code));
  if (code != 0) return failure(os_failure("failed to restrict", dir, code));
  return Result<void>::success();
}

}  // namespace

std::string instance_dir_name(std::string_view instance_id) {
  std::string out = "instance-";
  form_encode_into(out, instance_id);
  return out;
}

PluginRuntimeDirs plugin_runtime_dirs(std::string_view instance_id) {
  const fs::path data = config::data_dir();
  const std::string name = instance_dir_name(instance_id);
  return PluginRuntimeDirs{data / ".cache" / "channels" / name, data / "state" / "channels" / name};
}

Result<PluginRuntimeDirs> prepare_plugin_runtime_dirs(std::string_view instance_id) {
  PluginRuntimeDirs dirs = plugin_runtime_dirs(instance_id);
  if (auto cache = prepare_private_dir(dirs.cache_dir); !cache) return failure(cache.error());
  if (auto state = prepare_private_dir(dirs.state_dir); !state) return failure(state.error());
  return dirs;
}

}  // namespace common::channels::plugin_paths
