#pragma once
// What start-up prints as the tables come up, on whichever engine holds them.
#include <string_view>

namespace vemra::storage {

// Printed after each table and once more when all four are there.
inline constexpr std::string_view ready_line = "База данных готова к работе.";

}  // namespace vemra::storage
