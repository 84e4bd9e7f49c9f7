#include "frame/http/request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <cstring>

namespace vemra::frame {

RequestParser::Span RequestParser::keep(std::string_view text) {
  Span span{static_cast<std::uint32_t>(storage_.size()), static_cast<std::uint32_t>(text.size())};
  storage_.append(text);
  return span;
}

void RequestParser::on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target,
                                    int version, boost::beast::error_code& ec) {
  ec = {};
  storage_.reserve(256);
  method_ = keep({method.data(), method.size()});
  target_ = keep({target.data(), target.size()});
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                                  boost::beast::string_view value,
                                  boost::beast::error_code& ec) {
  ec = {};
  const Span n = keep({name.data(), name.size()});
  fields_.emplace_back(n, keep({value.data(), value.size()}));
}

RequestFields RequestParser::fields() const {
  RequestFields fields;
  fields.reserve(fields_.size());
  for (const auto& [name, value] : fields_) fields.add(view(name), view(value));
  return fields;
}

std::size_t RequestParser::take(boost::beast::string_view body, boost::beast::error_code& ec) {
  const std::size_t n = body.size() < room_ ? body.size() : room_;
  if (n > 0) std::memcpy(into_, body.data(), n);
  into_ += n;
  room_ -= n;
  if (n < body.size()) ec = boost::beast::http::error::need_buffer;
  else ec = {};
  return n;
}

}  // namespace vemra::frame
