#pragma once
// Texts that PostgreSQL's text cannot hold, though SQLite stores them as they are: one with a NUL
// byte (text is NUL-terminated inside the server), and bytes that are no UTF-8 (the connections'
// client encoding, checked by the server on the way in; a surrogate written as UTF-8 is none).
// Such a statement is refused before it is sent, so that it takes
// nothing on the server first: an id of a sequence drawn by an earlier statement of the unit, which
// PostgreSQL would not give back.
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.hpp"

namespace vemra::storage::pg {

// Why the server would refuse `text`, or nothing when it can hold it.
std::optional<std::string> unstorable_text(std::string_view text);

// The same for the first text among a statement's parameters that the server would refuse.
std::optional<std::string> unstorable_parameter(const ParamList& params);

}  // namespace vemra::storage::pg
