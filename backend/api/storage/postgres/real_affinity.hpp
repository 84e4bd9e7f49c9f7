#pragma once
// order_list.total_price is a REAL column in SQLite and takes the total_price cookie's text as
// sent: SQLite's REAL affinity stores a text that reads as a decimal number as that number (a
// REAL), and any other text unchanged (a TEXT). The PostgreSQL column is jsonb, so that one column
// can hold either kind: a JSON number or a JSON string.
#include <optional>
#include <string>
#include <string_view>

namespace vemra::storage::pg {

// The number SQLite's REAL affinity makes of `text`, or nothing when it keeps the text as text.
// SQLite's rule: optional blanks (space, \t, \n, \v, \f, \r) before and after, an optional sign,
// digits with an optional point and fraction (at least one digit in all: "5." and ".5" count), an
// optional exponent (e or E, optional sign, at least one digit). Hexadecimal, inf, nan, inner
// blanks ("1 000") and anything else stay text. Beyond the double range the number is infinite,
// as in SQLite ("1e400" is Inf); below it, zero.
std::optional<double> real_affinity_number(std::string_view text);

// A double as a JSON number in its shortest round-trip form ("19.99", "12", "1e+20"). Infinities,
// which JSON cannot spell, become 1e309 and -1e309: numbers jsonb keeps and that read back as the
// infinities again. NaN, which SQLite stores as NULL, becomes JSON null.
std::string json_number(double value);

// A finite double in its shortest round-trip decimal form, as std::to_chars writes it.
std::string shortest_decimal(double finite);

// The jsonb text for a text bound to a jsonb column: the JSON number of real_affinity_number when
// it gives one, otherwise the JSON string of the text ("abc", "", "1 000").
std::string jsonb_for_text(std::string_view text);

}  // namespace vemra::storage::pg
