#pragma once
// Parses one request: the head is kept in one piece of storage of our own (no limit per field
// beyond the head limit), and the body is handed out into whatever buffer the reader offers.
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/exchange/exchange.hpp"

namespace vemra::frame {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  std::string_view method() const { return view(method_); }
  std::string_view target() const { return view(target_); }
  unsigned version() const { return version_; }
  RequestFields fields() const;

  // Where the next body bytes go; `remaining()` counts down as they arrive.
  void offer(char* into, std::size_t size) {
    into_ = into;
    room_ = size;
  }
  std::size_t remaining() const { return room_; }

 private:
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  std::string_view view(Span s) const { return std::string_view(storage_).substr(s.offset, s.size); }
  Span keep(std::string_view text);
  std::size_t take(boost::beast::string_view body, boost::beast::error_code& ec);

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

  std::string storage_;
  Span method_;
  Span target_;
  unsigned version_ = 11;
  std::vector<std::pair<Span, Span>> fields_;
  char* into_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace vemra::frame
