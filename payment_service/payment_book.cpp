/*
 * Keeps a bounded map of payments and, beside it, a queue of their ids in order of registration.
 * Both change together under one mutex, so the ids in the two match.
 */
#include "payment_book.hpp"

namespace vemra::payment_service {

void PaymentBook::add(const std::string& id, double amount) {
  std::lock_guard lock(mutex_);
  if (payments_.contains(id)) return;
  if (payments_.size() >= capacity_) {
    // The map entry goes first, since front() refers to text that pop_front() destroys.
    payments_.erase(order_.front());
    order_.pop_front();
  }
  payments_.emplace(id, Payment{amount, false});
  order_.push_back(id);
}

std::optional<Payment> PaymentBook::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = payments_.find(std::string(id));
  if (it == payments_.end()) return std::nullopt;
  // Hands out a copy, which stays valid after the lock is released.
  return it->second;
}

bool PaymentBook::mark_paid(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = payments_.find(std::string(id));
  if (it == payments_.end()) return false;
  it->second.paid = true;
  return true;
}

std::size_t PaymentBook::size() const {
  std::lock_guard lock(mutex_);
  return payments_.size();
}

}  // namespace vemra::payment_service
