/*
 * Talks to a service on this machine over plain HTTP in two ways. Uploads and downloads build a
 * target with percent-encoded values, add the bearer token given to bind() beforehand, and go out
 * on a connection opened for that one call. The streamed reader sends its GET and reads the header
 * in its constructor, then hands out the body through next(), on which read_until() is built; its
 * socket, buffer and parser carry over from one read to the next.
 */
#include "upload_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <stdexcept>

namespace hm_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

std::string form(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // A plain char may be signed, and a byte such as 0xE9 would then shift to a negative index
    // into kHex; as unsigned it gives "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

void UploadClient::bind(std::uint16_t port, std::string token) {
  service_port_ = port;
  token_ = std::move(token);
}

HttpReply UploadClient::upload(const std::optional<std::string>& filename, const std::optional<std::string>& mime,
                               std::string_view body, const Headers& headers) {
  std::string target = "/hm/api/chat/uploads";
  // The first parameter present takes the "?", so a MIME type without a filename still gives
  // "?mime_type=...".
  std::string sep = "?";
  if (filename) {
    target += sep + "filename=" + form(*filename);
    sep = "&";
  }
  if (mime) target += sep + "mime_type=" + form(*mime);
  Headers all = headers;
  all.emplace_back("Authorization", "Bearer " + token_);
  HttpClient client(service_port_);
  return client.request("POST", target, all, body);
}

HttpReply UploadClient::download(const std::string& query) {
  HttpClient client(service_port_);
  return client.request("GET", "/hm/api/chat/files/download?" + query, {{"Authorization", "Bearer " + token_}});
}

// The socket is built from io, so io has to stay declared before it: members are made in this
// order and destroyed in reverse.
struct StreamedDownload::Impl {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::array<char, 64 * 1024> piece{};
};

StreamedDownload::StreamedDownload(std::uint16_t port, const std::string& target) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval limit{20, 0};
  ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::write(impl_->socket, asio::buffer(request));
  // Beast's parser has a default size limit for bodies, which a long stream would run into.
  impl_->parser.body_limit(boost::none);
  // This read may take in the start of the body as well; those bytes wait in the buffer, so later
  // reads must use the same one.
  bhttp::read_header(impl_->socket, impl_->buffer, impl_->parser);
}

StreamedDownload::~StreamedDownload() = default;

int StreamedDownload::status() const { return impl_->parser.get().result_int(); }

std::optional<std::string> StreamedDownload::header(std::string_view name) const {
  const auto& head = impl_->parser.get();
  auto it = head.find(boost::beast::string_view(name.data(), name.size()));
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

// A read can consume chunk framing alone and yield no body bytes, so the loop goes on until there
// are some or the body is done.
std::optional<std::string> StreamedDownload::next() {
  auto& parser = impl_->parser;
  while (!parser.is_done()) {
    // The parser moves this pointer and shrinks the size as it fills the piece, so both are set
    // afresh before a read.
    parser.get().body().data = impl_->piece.data();
    parser.get().body().size = impl_->piece.size();
    boost::system::error_code ec;
    bhttp::read_some(impl_->socket, impl_->buffer, parser, ec);
    // need_buffer says that the piece is full, not that the read failed.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec, "streamed body");
    const std::size_t got = impl_->piece.size() - parser.get().body().size;
    if (got > 0) return std::string(impl_->piece.data(), got);
  }
  return std::nullopt;
}

// The last piece is added whole, so the result can be longer than `size`; it is shorter when the
// body ends first.
std::string StreamedDownload::read_until(std::size_t size) {
  std::string out;
  while (out.size() < size) {
    auto piece = next();
    if (!piece) break;
    out += *piece;
  }
  return out;
}

void StreamedDownload::close() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

}  // namespace hm_test
