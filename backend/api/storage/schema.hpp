#pragma once
#include <string_view>

namespace vemra::storage {

inline constexpr std::string_view dbFile = "KESTAL.db";

// The creation statements of pay_urls, order_list, order_lines and users, in that order.
extern const std::string_view table_statements[4];

// Printed after each table and once more when all four are there.
inline constexpr std::string_view ready_line = "База данных готова к работе.";

// Runs one table-creation statement; on failure ends the process, on success prints the ready line.
void create_table(std::string_view command);

}  // namespace vemra::storage
