#pragma once
// The project's statements use SQLite's positional `?`; PostgreSQL numbers its parameters $1..$n.
#include <memory>
#include <string>
#include <string_view>

namespace vemra::storage::pg {

struct NumberedStatement {
  std::string text;      // as written, with `?` placeholders
  std::string numbered;  // each placeholder replaced by $1, $2, ... in order
  int parameters = 0;
};

// Numbers every `?` that stands outside string literals ('...', E'...'), quoted identifiers,
// dollar-quoted bodies and comments; those are copied unchanged.
NumberedStatement number_placeholders(std::string_view sql);

// The same, translated once per text for the whole process and shared by every connection.
std::shared_ptr<const NumberedStatement> numbered_statement(std::string_view sql);

}  // namespace vemra::storage::pg
