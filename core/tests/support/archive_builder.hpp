#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hm_test {

// Builds archives in memory entry by entry, including entries no honest
// packer would write (absolute names, "..", links that leave the tree).
class ArchiveBuilder {
 public:
  enum class Format { TarGz, TarXz, Zip };

  ArchiveBuilder& file(std::string path, std::string content, unsigned mode = 0644);
  ArchiveBuilder& dir(std::string path, unsigned mode = 0755);
  ArchiveBuilder& symlink(std::string path, std::string target);
  ArchiveBuilder& hardlink(std::string path, std::string source);

  // `level`: the compressor's level (0 is fastest), its default when absent.
  std::string build(Format format, std::optional<int> level = std::nullopt) const;

 private:
  struct Entry {
    enum Kind { File, Dir, Symlink, Hardlink } kind;
    std::string path;
    std::string content;  // file data, or the link's target
    unsigned mode;
  };
  std::vector<Entry> entries_;
};

}  // namespace hm_test
