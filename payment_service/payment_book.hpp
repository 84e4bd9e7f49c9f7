#pragma once
// The stand-in service's payments, in memory only: they are gone when the process stops.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vemra::payment_service {

struct Payment {
  double amount = 0;
  bool paid = false;
};

class PaymentBook {
 public:
  // Payments kept at once; registering one more drops the oldest, so memory stays bounded.
  static constexpr std::size_t default_capacity = 100'000;

  explicit PaymentBook(std::size_t capacity = default_capacity) : capacity_(capacity) {}

  // A payment registered again keeps its first amount and its state.
  void add(const std::string& id, double amount);
  std::optional<Payment> find(std::string_view id) const;
  // False when no such payment is kept.
  bool mark_paid(std::string_view id);
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Payment> payments_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace vemra::payment_service
