#include "support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace hm_test {

ArchiveBuilder& ArchiveBuilder::file(std::string path, std::string content, unsigned mode) {
  entries_.push_back({Entry::File, std::move(path), std::move(content), mode});
  return *this;
}
ArchiveBuilder& ArchiveBuilder::dir(std::string path, unsigned mode) {
  entries_.push_back({Entry::Dir, std::move(path), "", mode});
  return *this;
}
ArchiveBuilder& ArchiveBuilder::symlink(std::string path, std::string target) {
  entries_.push_back({Entry::Symlink, std::move(path), std::move(target), 0777});
  return *this;
}
ArchiveBuilder& ArchiveBuilder::hardlink(std::string path, std::string source) {
  entries_.push_back({Entry::Hardlink, std::move(path), std::move(source), 0644});
  return *this;
}

namespace {

la_ssize_t collect(struct archive*, void* user, const void* data, size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

std::string ArchiveBuilder::build(Format format, std::optional<int> level) const {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  switch (format) {
    case Format::TarGz:
      archive_write_set_format_pax_restricted(a.get());
      archive_write_add_filter_gzip(a.get());
      break;
    case Format::TarXz:
      archive_write_set_format_pax_restricted(a.get());
      archive_write_add_filter_xz(a.get());
      break;
    case Format::Zip:
      archive_write_set_format_zip(a.get());
      break;
  }
  if (level && format != Format::Zip) {
    archive_write_set_filter_option(a.get(), nullptr, "compression-level", std::to_string(*level).c_str());
  }
  std::string out;
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open2(a.get(), &out, nullptr, collect, nullptr, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  for (const auto& e : entries_) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a.get()));
    if (e.kind == Entry::File && !e.content.empty()) {
      archive_write_data(a.get(), e.content.data(), e.content.size());
    }
  }
  archive_write_close(a.get());
  return out;
}

}  // namespace hm_test
