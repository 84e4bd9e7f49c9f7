#pragma once
// One request and its one reply, as the handlers see them.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/base/byte_source.hpp"
#include "frame/base/task.hpp"
#include "frame/exchange/packed_fields.hpp"

namespace vemra::frame {

// Header fields of a request, in the order received; names compare in any letter case. They are
// walked in their packed form on every lookup: a request asks for a few fields only, and a table
// of them would cost a head of many tiny fields several times its own size.
class RequestFields {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  class Iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(std::string_view rest) : rest_(rest) { ++*this; }
    const Field& operator*() const { return field_; }
    const Field* operator->() const { return &field_; }
    Iterator& operator++() {
      at_ = rest_.data();
      if (!packed_fields::take_field(rest_, field_.first, field_.second)) at_ = nullptr;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    std::string_view rest_;
    Field field_;
    const char* at_ = nullptr;  // where the current field starts; none past the end
  };

  RequestFields() = default;
  // Fields already packed, in storage that outlives every use of them (the connection's parser).
  static RequestFields viewing(std::string_view packed) {
    RequestFields fields;
    fields.viewed_ = packed;
    fields.viewing_ = true;
    return fields;
  }
  // Appends a field, for requests built by hand.
  void add(std::string_view name, std::string_view value);
  // The first field of that name.
  std::optional<std::string_view> first(std::string_view name) const;
  Iterator begin() const { return Iterator(packed()); }
  Iterator end() const { return Iterator(); }

 private:
  std::string_view packed() const { return viewing_ ? viewed_ : std::string_view(owned_); }

  std::string owned_;
  std::string_view viewed_;
  bool viewing_ = false;
};

class Request {
 public:
  Request(std::string_view method, std::string_view target, unsigned version, RequestFields fields,
          ByteSource& body)
      : method_(method), target_(target), version_(version), fields_(std::move(fields)), body_(&body) {}

  std::string_view method() const { return method_; }
  // The target as received: path and query, escapes in place.
  std::string_view target() const { return target_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }
  const RequestFields& fields() const { return fields_; }
  std::optional<std::string_view> header(std::string_view name) const { return fields_.first(name); }
  ByteSource& body() { return *body_; }

 private:
  std::string_view method_;
  std::string_view target_;
  unsigned version_;
  RequestFields fields_;
  ByteSource* body_;
};

// Header fields of a reply, in the order set.
class ReplyFields {
 public:
  // Replaces every earlier field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return fields_; }
  // Once the status is out, later changes do not reach the client, so they are dropped.
  void lock() { locked_ = true; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  bool locked_ = false;
};

// The one reply of a request. Header fields first, then the status, then the body; the server
// sends it whole once the handler has returned, so a handler that stops abnormally sends nothing.
class ReplyWriter {
 public:
  ReplyFields& headers() { return headers_; }
  const ReplyFields& headers() const { return headers_; }
  // Only the first status counts; header fields set after it no longer reach the client.
  void write_status(int status);
  // A body written without a status first goes out with status 200.
  void write(std::string_view bytes);
  // The same, taking over a body built elsewhere without copying it.
  void write(std::string&& bytes);

  bool status_written() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  // Hands the body to the server once the reply is complete.
  std::string take_body() { return std::move(body_); }

 private:
  ReplyFields headers_;
  std::string body_;
  int status_ = 0;
};

// A handler writes the one reply of its request. It is a coroutine: where it waits (for the body,
// the database, the payment service) no thread is held, and it may go on on another thread.
using Handler = std::function<Task<>(ReplyWriter&, Request&)>;

}  // namespace vemra::frame
