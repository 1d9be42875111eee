#pragma once

// The upload cache: `.cache/web-uploads/<id>/<name>` in the data directory,
// private to the user. Blocking calls, for the blocking pool. They throw
// Refusal with the answer the routes give.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace server::uploads {

std::filesystem::path upload_cache_root();

// Stores `bytes` as `<cache>/<id>/<name>`: the folders 0700 (those it makes
// and the cache itself), the file made exclusively 0600 without following a
// link. On failure nothing of the upload is left. Gives the file's path.
std::filesystem::path store_upload(const std::string& id, const std::string& name, std::string_view bytes);
// store_upload of what is read from `from` to its end, copied piece by piece
// (the file is never held whole); `copied` is the size.
std::filesystem::path store_upload_from(const std::string& id, const std::string& name, int from,
                                        std::uint64_t& copied);

// The path a "file://" URI (percent-decoded) or an absolute path names.
std::filesystem::path local_file_path_from_uri(std::string_view uri);
// The path resolved, when it lies inside the resolved upload cache.
std::filesystem::path uploaded_file_path_from_uri(std::string_view uri);
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace server::uploads
