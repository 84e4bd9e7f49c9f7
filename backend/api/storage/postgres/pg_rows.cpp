/*
 * Turns the text cells of a libpq result into integers, doubles and strings. Each reader checks
 * for NULL first, then sorts the column's type OID into a kind, and the kind picks the parser:
 * whole_integer for integers, number for doubles, json_string_value for quoted JSON. A cell that
 * does not fit comes back as an error value, not an exception. The result is owned by PgRows and
 * only read here, so cells can be read in any order and more than once.
 */
#include "storage/postgres/pg_rows.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "frame/base/utf8_encode.hpp"
#include "storage/postgres/pg_types.hpp"
#include "storage/postgres/real_affinity.hpp"

namespace vemra::storage::pg {

namespace {

enum class Kind { integer, boolean, real, text, json, other };

// numeric counts as real, so integer() refuses such a column even when the value is whole, as with
// SUM over a bigint column.
Kind kind_of(Oid type) {
  switch (type) {
    case int8_oid:
    case int2_oid:
    case int4_oid:
    case oid_oid:
      return Kind::integer;
    case bool_oid:
      return Kind::boolean;
    case float4_oid:
    case float8_oid:
    case numeric_oid:
      return Kind::real;
    case text_oid:
    case name_oid:
    case unknown_oid:
    case bpchar_oid:
    case varchar_oid:
      return Kind::text;
    case json_oid:
    case jsonb_oid:
      return Kind::json;
    default:
      return Kind::other;
  }
}

PgError mismatch(std::string message) { return PgError{std::move(message), {}, false}; }
const PgError not_an_integer = mismatch("column value is not an integer");
const PgError not_a_number = mismatch("column value is not a number");
const PgError null_value = mismatch("column value is NULL");

// The whole text must be consumed: "12a", " 12", "+12", an empty text and a value past 64 bits all
// give none.
std::optional<std::int64_t> whole_integer(std::string_view text) {
  std::int64_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec == std::errc() && parsed.ptr == text.data() + text.size()) return value;
  return std::nullopt;
}

// A number as PostgreSQL writes it (float8's "Infinity" and "NaN" included); past the double
// range it is infinite, as the stand-in 1e309 for an infinite total_price reads back.
std::optional<double> number(std::string_view text) {
  if (text == "Infinity") return HUGE_VAL;
  if (text == "-Infinity") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  double value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // On an out-of-range number from_chars still moves ptr past it, so this test rejects trailing
  // bytes in both cases before ec is looked at.
  if (parsed.ptr != text.data() + text.size()) return std::nullopt;
  if (parsed.ec == std::errc()) return value;
  if (parsed.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: past the largest double, or below the smallest. The decimal exponent of the
  // first significant digit tells which.
  const bool negative = text.starts_with('-');
  // Counts the digits before the point from the first nonzero one, or, below 1, minus the zeros
  // after the point. "123e400" gives 3 + 400 = 403, so infinity; "0.001e-400" gives -2 - 400 =
  // -402, so zero.
  long order = 0;
  bool seen_point = false, significant = false;
  std::size_t i = negative ? 1 : 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      seen_point = true;
    } else if (text[i] != '0' || significant) {
      if (!significant) significant = true;
      if (!seen_point) ++order;
    } else if (seen_point) {
      --order;
    }
  }
  if (i < text.size()) {
    long exponent = 0;
    // from_chars takes no leading '+', so it is stepped over. The parse above consumed the whole
    // text, so a character does follow the 'e'.
    std::from_chars(text.data() + i + (text[i + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    order += exponent;
  }
  // The sign is enough: only orders far from 0 on either side get here.
  const double magnitude = order > 0 ? HUGE_VAL : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace

std::optional<std::string> json_string_value(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  std::string text;
  auto hex4 = [&](std::size_t at) -> std::optional<unsigned> {
    unsigned code = 0;
    // The last byte is the closing quote, which must not be taken for a digit.
    if (at + 4 > json.size() - 1) return std::nullopt;
    const auto parsed = std::from_chars(json.data() + at, json.data() + at + 4, code, 16);
    if (parsed.ptr != json.data() + at + 4) return std::nullopt;
    return code;
  };
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    if (json[i] != '\\') {
      text += json[i];
      continue;
    }
    // A backslash with only the closing quote after it escapes nothing, so the text is no JSON
    // string.
    if (++i + 1 >= json.size()) return std::nullopt;
    switch (json[i]) {
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      case '/': text += '/'; break;
      case 'b': text += '\b'; break;
      case 'f': text += '\f'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'u': {
        auto code = hex4(i + 1);
        if (!code) return std::nullopt;
        // Leaves i on the last hex digit; the loop's own step moves past it.
        i += 4;
        if (*code >= 0xD800 && *code < 0xDC00 && json.compare(i + 1, 2, "\\u") == 0) {
          if (auto low = hex4(i + 3); low && *low >= 0xDC00 && *low < 0xE000) {
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        frame::append_utf8(text, *code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return text;
}

int PgRows::size() const { return result_ ? PQntuples(result_.get()) : 0; }
int PgRows::columns() const { return result_ ? PQnfields(result_.get()) : 0; }

std::int64_t PgRows::affected() const {
  if (!result_) return 0;
  // PQcmdTuples gives an empty string for a command without a count, which whole_integer turns
  // down.
  return whole_integer(PQcmdTuples(result_.get())).value_or(0);
}

PgResult<std::int64_t> PgRows::integer(int row, int column) const {
  // Must come before PQgetvalue, which returns an empty string for NULL.
  if (PQgetisnull(result_.get(), row, column)) return fail(not_an_integer);
  const std::string_view value = PQgetvalue(result_.get(), row, column);
  std::optional<std::int64_t> read;
  switch (kind_of(PQftype(result_.get(), column))) {
    case Kind::integer:
    case Kind::text:
      read = whole_integer(value);
      break;
    case Kind::boolean:
      read = value == "t" ? 1 : 0;
      break;
    case Kind::json:
      // Only a quoted JSON value can pass: "42" in quotes reads as 42, a bare 42 fails like any
      // other REAL.
      if (auto text = json_string_value(value)) read = whole_integer(*text);
      break;
    case Kind::real:
    case Kind::other:
      break;
  }
  if (!read) return fail(not_an_integer);
  return *read;
}

PgResult<double> PgRows::real(int row, int column) const {
  if (PQgetisnull(result_.get(), row, column)) return fail(not_a_number);
  const std::string_view value = PQgetvalue(result_.get(), row, column);
  std::optional<double> read;
  switch (kind_of(PQftype(result_.get(), column))) {
    case Kind::integer:
    case Kind::real:
      read = number(value);
      break;
    case Kind::boolean:
      read = value == "t" ? 1.0 : 0.0;
      break;
    case Kind::json:
      // A JSON number; a string, null or anything else was no number in SQLite either.
      if (!value.empty() && (value.front() == '-' || (value.front() >= '0' && value.front() <= '9')))
        read = number(value);
      break;
    // Unlike integer(), no text is parsed here, not even "12".
    case Kind::text:
    case Kind::other:
      break;
  }
  if (!read) return fail(not_a_number);
  return *read;
}

PgResult<std::string> PgRows::text(int row, int column) const {
  if (PQgetisnull(result_.get(), row, column)) return fail(null_value);
  const char* raw = PQgetvalue(result_.get(), row, column);
  const std::string_view value(raw, static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
  // A number of a REAL column reads as the text SQLite gives for it.
  auto as_sqlite_writes = [&]() -> std::string {
    // NaN, and anything number() cannot parse, keeps the server's spelling.
    if (auto read = number(value); read && !std::isnan(*read)) return sqlite_real_text(*read);
    return std::string(value);
  };
  switch (kind_of(PQftype(result_.get(), column))) {
    case Kind::boolean:
      return std::string(value == "t" ? "1" : "0");
    case Kind::real:
      return as_sqlite_writes();
    case Kind::json:
      // The string test goes first, so a quoted "12" stays 12 while a bare 12 becomes 12.0.
      if (auto text = json_string_value(value)) return std::move(*text);
      if (!value.empty() && (value.front() == '-' || (value.front() >= '0' && value.front() <= '9')))
        return as_sqlite_writes();
      // What is left is true, false, null, an object or an array, returned as its JSON text; a
      // JSON null is thus the text null, not the error an SQL NULL gives.
      return std::string(value);
    default:
      return std::string(value);
  }
}

}  // namespace vemra::storage::pg
