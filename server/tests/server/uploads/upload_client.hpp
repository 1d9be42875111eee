#pragma once

// What the chat file tests send: uploads and downloads with the service
// token, one connection each, and a reader of a streamed answer piece by
// piece.

#include "support/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hm_test {

// Every byte but the unreserved ones as %XX.
std::string form(std::string_view text);

class UploadClient {
 public:
  void bind(std::uint16_t port, std::string token);
  HttpReply upload(const std::optional<std::string>& filename, const std::optional<std::string>& mime,
                   std::string_view body, const Headers& headers = {});
  // GET of the download route with this query (and the token).
  HttpReply download(const std::string& query);

 private:
  std::uint16_t service_port_ = 0;
  std::string token_;
};

// One GET whose answer is read as it arrives.
class StreamedDownload {
 public:
  StreamedDownload(std::uint16_t port, const std::string& target);
  ~StreamedDownload();
  int status() const;
  std::optional<std::string> header(std::string_view name) const;
  // The next piece of the body; nothing at its proper end. Throws when the
  // connection ends before the body does (or nothing comes for 20 s).
  std::optional<std::string> next();
  // Reads until the body has `size` bytes or has ended.
  std::string read_until(std::size_t size);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hm_test
