/*
 * Awaits the wrapped engine, then adds one to a counter picked by the outcome and returns the
 * engine's result unchanged, errors included. Units and single statements have separate counters,
 * and calls the engine makes on itself are not counted again.
 */
#include "storage/counted_database.hpp"

#include "frame/metrics/counts.hpp"

namespace vemra::storage {

namespace {

void count_statement(metrics::StatementKind kind, bool ok) {
  metrics::shard().db_statements[metrics::at(kind)][metrics::at(ok ? metrics::Outcome::ok : metrics::Outcome::failed)].add(1);
}

}  // namespace

Task<UnitResult> CountedDatabase::write(WriteUnit unit) {
  auto written = co_await engine_->write(std::move(unit));
  // `statement` is an optional place, so a failure of the first statement (place 0) still tests
  // true here.
  const metrics::UnitOutcome outcome = written                     ? metrics::UnitOutcome::committed
                                       : written.error().statement ? metrics::UnitOutcome::statement_failed
                                                                   : metrics::UnitOutcome::failed;
  metrics::shard().db_units[metrics::at(outcome)].add(1);
  co_return written;
}

// Counted as the read it is.
Task<DbResult<void>> CountedDatabase::reach() {
  auto reached = co_await engine_->reach();
  count_statement(metrics::StatementKind::query, reached.ok());
  co_return reached;
}

Task<DbResult<void>> CountedDatabase::run_statement(std::string_view sql, ParamList params) {
  // The engine's run_statement is protected and cannot be called through a Database pointer; the
  // public execute leads to it.
  auto ran = co_await engine_->execute(sql, std::move(params));
  count_statement(metrics::StatementKind::execute, ran.ok());
  co_return ran;
}

Task<DbResult<void>> CountedDatabase::run_query(std::string_view sql, ParamList params, RowReader read) {
  auto ran = co_await engine_->query(sql, std::move(params), std::move(read));
  count_statement(metrics::StatementKind::query, ran.ok());
  co_return ran;
}

}  // namespace vemra::storage
