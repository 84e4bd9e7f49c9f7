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
// blanks ("1 000") and anything else stay text. The number is the very double SQLite stores and
// reads back, by SQLite's own conversion: beyond the double range it is infinite ("1e400" is Inf),
// below it zero, a negative zero is 0.0, and its rounding is SQLite's ("2.4703282292062328e-324"
// is 0, "9007199254740993.00000000001" is 2^53).
std::optional<double> real_affinity_number(std::string_view text);

// The double a REAL column of SQLite reads back for a double stored: the same, except that a zero
// is 0.0 (SQLite stores a whole number as an integer, and -0.0 is the integer 0). NaN is no value
// there at all (bound, it is NULL) and is not given here.
double stored_real(double value);

// A double as a JSON number in its shortest round-trip form ("19.99", "12", "1e+20"), after
// stored_real. Infinities,
// which JSON cannot spell, become 1e309 and -1e309: numbers jsonb keeps and that read back as the
// infinities again. NaN, which SQLite stores as NULL, becomes JSON null.
std::string json_number(double value);

// A double as SQLite writes a REAL as text (what its column_text gives): 15 significant digits,
// always with a point ("19.99", "3.0", "1.0e+20"), "Inf" and "-Inf"; by SQLite's own printf.
std::string sqlite_real_text(double value);

// A finite double in its shortest round-trip decimal form, as std::to_chars writes it.
std::string shortest_decimal(double finite);

// The jsonb text for a text bound to a jsonb column: the JSON number of real_affinity_number when
// it gives one, otherwise the JSON string of the text ("abc", "", "1 000").
std::string jsonb_for_text(std::string_view text);

}  // namespace vemra::storage::pg
