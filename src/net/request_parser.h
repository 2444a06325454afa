// The parser adapter: Beast's HTTP/1.1 request parser, feeding the head
// straight into the Request a handler gets and the body into a string. The
// framing and the limits are Beast's; the server's request loop reads the
// socket and hands the bytes over.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/beast/http.hpp>

#include "net/http.h"

namespace pageloom::net {

class requestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit requestParser(Request& req) : req_(req) {}
  std::string& body() { return body_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

  void on_request_impl(verb, string_view method, string_view target, int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field, string_view name, string_view value, error_code&) override {
    req_.header.Add({name.data(), name.size()}, std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The length is the client's word: room for a megabyte at most up front.
    if (length) body_.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
  size_t on_body_impl(string_view piece, error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view piece, error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  std::string body_;
};

}  // namespace pageloom::net
