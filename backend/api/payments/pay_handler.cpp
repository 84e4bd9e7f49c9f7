/*
 * Starts a payment: takes the amount from the cookie, makes an identifier, asks the payment
 * service for a URL, stores the pair in pay_urls and replies with both. Each step needs the result
 * of the one before, and a failure ends the request at once, with 400 for the amount and 500 for
 * what follows it.
 */
#include "payments/pay_handler.hpp"

#include <chrono>
#include <string>

#include "frame/base/console.hpp"
#include "frame/exchange/cookies.hpp"
#include "frame/base/log.hpp"
#include "frame/exchange/replies.hpp"
#include "payments/amount.hpp"
#include "payments/cookie_expiry.hpp"
#include "payments/payment_client.hpp"
#include "payments/payment_id.hpp"
#include "storage/database.hpp"

namespace vemra::payments {
namespace {

constexpr std::string_view insert_pay_url = "INSERT INTO pay_urls (uuid, url) VALUES (?, ?)";
// The payment's row, by its identifier.
constexpr storage::InsertedRow pay_url_row{"pay_urls", "uuid", 0};

constexpr std::string_view no_amount = "Не удалось получить amount из cookies";
constexpr std::string_view bad_amount = "Некорректное значение amount в cookies";
constexpr std::string_view not_stored = "Ошибка при сохранении данных в базу данных";

// Shows what the browser did send when the amount is missing.
Task<> print_all_cookies(const frame::Request& r) {
  co_await frame::console_line("\nPrinting all cookies");
  for (const frame::Cookie& cookie : frame::list_cookies(r.fields())) co_await frame::console_line(cookie);
}

}  // namespace

Task<> payHandler(frame::ReplyWriter& w, frame::Request& r) {
  co_await frame::console_line("PAY HERE, BABY!");

  auto price = frame::find_cookie(r.fields(), "totalPrice");
  if (!price) {
    co_await frame::console_line(no_amount);
    co_await print_all_cookies(r);
    co_return frame::error_reply(w, no_amount, 400);
  }

  // The whole value must be one number: "1_000" is read as 1000, while "12,50" stops at the comma
  // and gives 400.
  auto amount = parse_amount(price->value);
  if (!amount) {
    co_await frame::console_line(bad_amount);
    co_return frame::error_reply(w, bad_amount, 400);
  }

  // Without a fresh identifier there is no payment to start; only this request ends, answered
  // as a request that could not be made, and the reason goes to the log.
  auto payment_id = new_payment_id();
  if (!payment_id) {
    co_await frame::log_line_for_request("payment identifier: " + payment_id.error().message);
    co_await frame::console_line(failure_message(CallStage::request_body));
    co_return frame::error_reply(w, failure_message(CallStage::request_body), 500);
  }

  auto payment = co_await payment_client().requestPayment(*payment_id, *amount);
  // The stage alone picks the text shown; the failure's reason is not passed on.
  if (!payment) {
    co_await frame::console_line(failure_message(payment.error().stage));
    co_return frame::error_reply(w, failure_message(payment.error().stage), 500);
  }

  // The row waits for the service call because it holds the URL that call returns. The cookie is
  // set only after the insert succeeds, so that checkPayHandler can find the uuid in pay_urls.
  storage::Statement insert{insert_pay_url, storage::params(*payment_id, payment->URL), pay_url_row};
  auto stored = co_await storage::db->execute(std::move(insert));
  if (!stored) co_return frame::error_reply(w, not_stored, 500);

  std::string body = "UUID: " + *payment_id + "\nURL: " + payment->URL;
  w.headers().add("Set-Cookie", uuid_cookie(*payment_id, std::chrono::system_clock::now()));
  frame::text_reply(w, body);
}

}  // namespace vemra::payments
