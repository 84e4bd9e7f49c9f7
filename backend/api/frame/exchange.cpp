/*
 * Implements header fields looked up without regard to ASCII case, a text source read in pieces,
 * and a reply writer that collects status and body. The first status wins and locks the reply
 * headers, so fields have to be set before the first write.
 */
#include "frame/exchange.hpp"

#include <algorithm>
#include <cstring>

namespace vemra::frame {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool field_names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::size_t TextSource::read_some(char* into, std::size_t size) {
  // Gives at most piece_ bytes per call, so a caller must loop: with size 10, piece_ 4 and 6 bytes
  // left, the calls give 4, 2 and then 0.
  const std::size_t n = std::min({size, piece_, rest_.size()});
  std::memcpy(into, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

std::optional<std::string_view> RequestFields::first(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (field_names_equal(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string_view> RequestFields::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : fields_)
    if (field_names_equal(n, name)) values.push_back(v);
  return values;
}

void ReplyFields::set(std::string_view name, std::string_view value) {
  if (locked_) return;
  // Removes every field of that name first, so the new one replaces them all and lands at the end
  // of the list.
  remove(name);
  add(name, value);
}

void ReplyFields::add(std::string_view name, std::string_view value) {
  if (!locked_) fields_.emplace_back(name, value);
}

void ReplyFields::remove(std::string_view name) {
  if (locked_) return;
  std::erase_if(fields_, [&](const auto& f) { return field_names_equal(f.first, name); });
}

std::optional<std::string_view> ReplyFields::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (field_names_equal(n, name)) return std::string_view(v);
  return std::nullopt;
}

void ReplyWriter::write_status(int status) {
  if (status_ != 0) return;
  status_ = status;
  headers_.lock();
}

void ReplyWriter::write(std::string_view bytes) {
  // Even an empty write fixes the status at 200.
  if (status_ == 0) write_status(200);
  body_.append(bytes);
}

void ReplyWriter::write(std::string&& bytes) {
  if (status_ == 0) write_status(200);
  if (body_.empty()) body_ = std::move(bytes);
  else body_.append(bytes);
}

}  // namespace vemra::frame
