#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace hm_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

HttpReply to_reply(bhttp::response<bhttp::string_body>& response) {
  HttpReply reply;
  reply.status = static_cast<int>(response.result_int());
  for (const auto& field : response)
    reply.headers.emplace_back(lower(std::string_view(field.name_string().data(), field.name_string().size())),
                               std::string(field.value()));
  reply.body = std::move(response.body());
  return reply;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

std::vector<std::string> HttpReply::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers)
    if (key == name) out.push_back(value);
  return out;
}

struct HttpClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

HttpClient::HttpClient(std::uint16_t port, std::string address) : impl_(std::make_unique<Impl>()), port_(port) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address(address), port));
}

HttpClient::~HttpClient() = default;

HttpReply HttpClient::request(std::string_view method, std::string_view target, const Headers& headers,
                              std::string_view body) {
  std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  const bool names_host =
      std::any_of(headers.begin(), headers.end(), [](const auto& h) { return lower(h.first) == "host"; });
  if (!names_host) bytes += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    if (lower(name) == "content-length") has_length = true;
    if (lower(name) == "host" && value.empty()) continue;
    bytes += name + ": " + value + "\r\n";
  }
  if (!body.empty() && !has_length) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "\r\n";
  bytes += body;
  return raw(bytes, method == "HEAD");
}

HttpReply HttpClient::raw(std::string_view bytes, bool to_head) {
  send(bytes);
  return read(to_head);
}

void HttpClient::send(std::string_view bytes) { asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size())); }

HttpReply HttpClient::read(bool to_head) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(to_head);
  bhttp::read(impl_->socket, impl_->buffer, parser);
  return to_reply(parser.get());
}

bool HttpClient::closed_by_peer(std::chrono::milliseconds limit) {
  pollfd fd{impl_->socket.native_handle(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  boost::system::error_code ec;
  impl_->socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string HttpClient::read_until_closed(std::chrono::milliseconds limit) {
  std::string got = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  std::array<char, 64 * 1024> piece{};
  for (;;) {
    pollfd fd{impl_->socket.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return got;
    boost::system::error_code ec;
    const std::size_t n = impl_->socket.read_some(asio::buffer(piece), ec);
    got.append(piece.data(), n);
    if (ec) return got;
  }
}

struct WsClient::Impl {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

int WsClient::connect(std::uint16_t port, std::string_view target, const Headers& headers) {
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  impl_->ws.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  beast::websocket::response_type response;
  boost::system::error_code ec;
  impl_->ws.handshake(response, "127.0.0.1:" + std::to_string(port), std::string(target), ec);
  return static_cast<int>(response.result_int());
}

void WsClient::write(std::string_view text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()));
}

std::optional<std::string> WsClient::read() {
  boost::system::error_code ec;
  impl_->buffer.clear();
  impl_->ws.read(impl_->buffer, ec);
  if (ec) {
    if (ec == beast::websocket::error::closed) close_code_ = impl_->ws.reason().code;
    return std::nullopt;
  }
  return beast::buffers_to_string(impl_->buffer.data());
}

}  // namespace hm_test
