/*
 * Keeps a request's fields packed in one string and a reply's as pairs of strings, both searched
 * from the front, ignoring letter case. Writing the status locks the reply's fields, so handlers
 * set them first; a body write without a status settles it at 200 and locks them too.
 */
#include "frame/exchange/exchange.hpp"

#include <algorithm>

#include "frame/base/ascii.hpp"

namespace vemra::frame {

void RequestFields::add(std::string_view name, std::string_view value) {
  // Viewed fields are copied into the object's own string before the first append, so the storage
  // they came from stays unchanged.
  if (viewing_) {
    owned_.assign(viewed_);
    viewing_ = false;
  }
  packed_fields::append_field(owned_, name, value);
}

std::optional<std::string_view> RequestFields::first(std::string_view name) const {
  for (const auto& [n, v] : *this)
    if (equals_ignoring_case(n, name)) return v;
  return std::nullopt;
}

void ReplyFields::set(std::string_view name, std::string_view value) {
  if (locked_) return;
  remove(name);
  add(name, value);
}

void ReplyFields::add(std::string_view name, std::string_view value) {
  if (!locked_) fields_.emplace_back(name, value);
}

void ReplyFields::remove(std::string_view name) {
  if (locked_) return;
  std::erase_if(fields_, [&](const auto& f) { return equals_ignoring_case(f.first, name); });
}

std::optional<std::string_view> ReplyFields::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (equals_ignoring_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

void ReplyWriter::write_status(int status) {
  if (status_ != 0) return;
  status_ = status;
  headers_.lock();
}

void ReplyWriter::write(std::string_view bytes) {
  if (status_ == 0) write_status(200);
  body_.append(bytes);
}

void ReplyWriter::write(std::string&& bytes) {
  if (status_ == 0) write_status(200);
  // Takes over the buffer only while the body is empty; later pieces are appended, keeping what
  // was written before.
  if (body_.empty()) body_ = std::move(bytes);
  else body_.append(bytes);
}

}  // namespace vemra::frame
