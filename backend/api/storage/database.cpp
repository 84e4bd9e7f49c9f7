#include "storage/database.hpp"

namespace vemra::storage {

Database* db = nullptr;

Task<DbResult<void>> Database::run_statement(std::string_view sql, ParamList params) {
  // The unit and the texts it views live in this frame until the unit has been committed.
  co_return co_await write([&](WriteScope& scope) { return scope.execute(sql, params); });
}

Task<DbResult<bool>> Database::first_row(std::string_view sql, ParamList params,
                                         std::function<DbResult<void>(const Row&)> read) {
  bool found = false;
  auto queried = co_await run_query(sql, std::move(params), [&](Cursor& rows) -> DbResult<void> {
    auto stepped = rows.next();
    if (!stepped) return fail(stepped.error());
    found = *stepped;
    return found ? read(rows.row()) : DbResult<void>{};
  });
  if (!queried) co_return fail(std::move(queried.error()));
  co_return found;
}

}  // namespace vemra::storage
