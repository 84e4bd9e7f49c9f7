/*
 * Builds the simpler calls on the two every engine must supply, write and run_query: a lone
 * statement becomes a unit of one, and a first-row read becomes a query stepped once.
 */
#include "storage/database.hpp"

namespace vemra::storage {

Database* db = nullptr;

Task<DbResult<void>> Database::run_statement(std::string_view sql, ParamList params) {
  WriteUnit unit;
  unit.push_back({sql, std::move(params)});
  auto written = co_await write(std::move(unit));
  // The failed statement's place is dropped, as a unit of one has only place 0.
  if (!written) co_return fail(std::move(written.error().error));
  co_return DbResult<void>{};
}

Task<DbResult<void>> Database::execute(Statement statement) {
  WriteUnit unit;
  unit.push_back(std::move(statement));
  auto written = co_await write(std::move(unit));
  if (!written) co_return fail(std::move(written.error().error));
  co_return DbResult<void>{};
}

Task<DbResult<void>> Database::reach() {
  auto asked = co_await first_row("SELECT 1 FROM users LIMIT 1", {}, [](const Row&) { return DbResult<void>{}; });
  // An empty table still counts as reached: first_row then gives false, which is no error.
  if (!asked) co_return fail(std::move(asked.error()));
  co_return DbResult<void>{};
}

Task<DbResult<bool>> Database::first_row(std::string_view sql, ParamList params,
                                         std::function<DbResult<void>(const Row&)> read) {
  bool found = false;
  auto queried = co_await run_query(sql, std::move(params), [&](Cursor& rows) -> DbResult<void> {
    auto stepped = rows.next();
    if (!stepped) return fail(stepped.error());
    // Set afresh on each run, since an engine may start the reader again.
    found = *stepped;
    return found ? read(rows.row()) : DbResult<void>{};
  });
  if (!queried) co_return fail(std::move(queried.error()));
  co_return found;
}

}  // namespace vemra::storage
