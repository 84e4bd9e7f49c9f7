/*
 * Tells the browser whether its payment has gone through, in two steps: the database first
 * confirms that the uuid cookie's value is in pay_urls, and only then is the payment service
 * asked. Each failed step replies and ends the request: 400 for a missing or empty cookie, 404 for
 * an unknown identifier, 500 when the query or the service call fails.
 */
#include "payments/check_pay_handler.hpp"

#include <cstdint>

#include "frame/exchange/cookies.hpp"
#include "frame/exchange/replies.hpp"
#include "payments/payment_client.hpp"
#include "storage/database.hpp"

namespace vemra::payments {
namespace {

constexpr std::string_view payment_known = "SELECT EXISTS(SELECT 1 FROM pay_urls WHERE uuid = ?)";

// 1 or 0 from the existence query; anything else is no truth value.
Task<storage::DbResult<bool>> issued_here(std::string_view payment_id) {
  // Starts outside 0 and 1, so a value the row callback did not fill in fails the check below.
  std::int64_t exists = -1;
  auto found = co_await storage::db->query_one(payment_known, storage::params(payment_id),
                                               [&](const storage::Row& row) -> storage::DbResult<void> {
                                                 auto value = row.integer(0);
                                                 if (!value) return fail(std::move(value.error()));
                                                 exists = *value;
                                                 return {};
                                               });
  if (!found) co_return fail(std::move(found.error()));
  if (!*found || (exists != 0 && exists != 1)) co_return fail(storage::DbError{"existence query gave no truth value"});
  co_return exists == 1;
}

}  // namespace

Task<> checkPayHandler(frame::ReplyWriter& w, frame::Request& r) {
  auto payment_id = frame::find_cookie(r.fields(), "uuid");
  if (!payment_id) co_return frame::error_reply(w, "Не найден cookie с uuid", 400);
  if (payment_id->value.empty()) co_return frame::error_reply(w, "Пустое значение uuid", 400);

  auto known = co_await issued_here(payment_id->value);
  if (!known) co_return frame::error_reply(w, "Ошибка при проверке uuid в базе данных", 500);
  if (!*known) co_return frame::error_reply(w, "UUID не найден", 404);

  auto state = co_await payment_client().checkPayment(payment_id->value);
  if (!state) co_return frame::error_reply(w, failure_message(state.error().stage), 500);

  // The match is exact and case-sensitive: a Mes of "ok" gives "GTHO".
  frame::text_reply(w, state->Mes == "OK" ? "OK" : "GTHO");
}

}  // namespace vemra::payments
