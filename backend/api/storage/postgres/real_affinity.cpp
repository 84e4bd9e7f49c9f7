#include "storage/postgres/real_affinity.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "frame/base/ascii.hpp"
#include "frame/base/c_locale_number.hpp"
#include "frame/base/json_escape.hpp"

namespace vemra::storage::pg {

namespace {

bool sqlite_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether `text` has the shape of a decimal number under SQLite's REAL affinity (the rule in
// real_affinity.hpp).
bool reads_as_decimal_number(std::string_view text) {
  std::size_t from = 0, to = text.size();
  while (from < to && sqlite_blank(text[from])) ++from;
  while (to > from && sqlite_blank(text[to - 1])) --to;
  const std::string_view number = text.substr(from, to - from);

  std::size_t i = 0;
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < number.size() && frame::is_decimal_digit(number[i])) ++i, ++digits;
  if (i < number.size() && number[i] == '.') {
    ++i;
    while (i < number.size() && frame::is_decimal_digit(number[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < number.size() && frame::is_decimal_digit(number[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == number.size();
}

struct CloseSqlite {
  void operator()(sqlite3* handle) const { sqlite3_close(handle); }
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The value a REAL column of SQLite keeps for a text, asked of SQLite itself. Its conversion of
// decimal text is its own and not correctly rounded ("9007199254740993.00000000001" is 2^53 there,
// "2.4703282292062328e-324" is 0, where strtod gives the next double up), it turns a whole number
// into an integer and reads it back as a double ("-0" comes back as 0.0), and it has changed
// between SQLite versions: only the library the SQLite engine runs on gives the very same double.
// One in-memory database per thread, with a one-row table of a REAL column.
class SqliteRealColumn {
 public:
  SqliteRealColumn() {
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
    handle_.reset(handle);
    if (opened != SQLITE_OK ||
        sqlite3_exec(handle, "CREATE TABLE affinity (value REAL)", nullptr, nullptr, nullptr) != SQLITE_OK)
      return;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, "REPLACE INTO affinity (rowid, value) VALUES (1, ?)", -1, &statement, nullptr) ==
        SQLITE_OK)
      store_.reset(statement);
    statement = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT value FROM affinity WHERE rowid = 1", -1, &statement, nullptr) == SQLITE_OK)
      read_.reset(statement);
  }

  // The double stored, or nothing when SQLite keeps the text as text; none at all when SQLite could
  // not be asked (no memory for its database).
  std::optional<std::optional<double>> stored(std::string_view text) {
    if (!store_ || !read_) return std::nullopt;
    sqlite3_reset(store_.get());
    sqlite3_bind_text(store_.get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    const int stored = sqlite3_step(store_.get());
    sqlite3_reset(store_.get());
    sqlite3_clear_bindings(store_.get());
    if (stored != SQLITE_DONE) return std::nullopt;
    std::optional<std::optional<double>> value;
    if (sqlite3_step(read_.get()) == SQLITE_ROW) {
      if (sqlite3_column_type(read_.get(), 0) == SQLITE_FLOAT) value.emplace(sqlite3_column_double(read_.get(), 0));
      else value.emplace(std::nullopt);
    }
    sqlite3_reset(read_.get());
    return value;
  }

 private:
  std::unique_ptr<sqlite3, CloseSqlite> handle_;
  std::unique_ptr<sqlite3_stmt, CloseSqlite> store_, read_;
};

}  // namespace

std::optional<double> real_affinity_number(std::string_view text) {
  // The shape settles a text (most totals are numbers, and any other text needs no SQLite); the
  // value is SQLite's.
  if (!reads_as_decimal_number(text)) return std::nullopt;
  thread_local SqliteRealColumn sqlite;
  if (auto stored = sqlite.stored(text)) return *stored;
  // Without SQLite's answer: the correctly rounded double, which differs from SQLite's only for a
  // few texts, in the last bit, past 17 significant digits or next to the smallest subnormal.
  std::string_view number = text;
  while (!number.empty() && sqlite_blank(number.front())) number.remove_prefix(1);
  while (!number.empty() && sqlite_blank(number.back())) number.remove_suffix(1);
  return stored_real(frame::c_locale_strtod(std::string(number)));
}

double stored_real(double value) { return value == 0 ? 0.0 : value; }

std::string sqlite_real_text(double value) {
  // The format SQLite renders a REAL with; its printf, not the C library's, rounds the digits.
  std::unique_ptr<char, decltype(&sqlite3_free)> written(sqlite3_mprintf("%!.15g", value), &sqlite3_free);
  if (written) return written.get();
  return shortest_decimal(value);  // no memory for SQLite's text: the exact digits at least
}

std::string shortest_decimal(double finite) {
  char buffer[32];  // at most 24 bytes: "-2.2250738585072014e-308"
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, finite).ptr);
}

std::string json_number(double value) {
  if (std::isnan(value)) return "null";
  if (std::isinf(value)) return value > 0 ? "1e309" : "-1e309";
  return shortest_decimal(stored_real(value));
}

std::string jsonb_for_text(std::string_view text) {
  if (const auto number = real_affinity_number(text)) return json_number(*number);
  return frame::json_quoted(text);
}

}  // namespace vemra::storage::pg
