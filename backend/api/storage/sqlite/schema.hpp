#pragma once
// The SQLite file and its four tables.
#include <string_view>

namespace vemra::storage::sqlite {

inline constexpr std::string_view dbFile = "KESTAL.db";

// The creation statements of pay_urls, order_list, order_lines and users, in that order.
extern const std::string_view table_statements[4];

// Runs one table-creation statement; on failure ends the process, on success prints the ready line.
void create_table(std::string_view command);

}  // namespace vemra::storage::sqlite
