#pragma once
// `db` as the metrics see it: every unit and statement counted by its outcome, then passed to the
// engine underneath. Put in front of the engine only when counting is on, so that a process that
// counts nothing calls its engine directly, as before.
#include <memory>

#include "storage/database.hpp"

namespace vemra::storage {

class CountedDatabase final : public Database {
 public:
  explicit CountedDatabase(std::unique_ptr<Database> engine) : engine_(std::move(engine)) {}

  Task<UnitResult> write(WriteUnit unit) override;
  void settle() override { engine_->settle(); }
  Task<DbResult<void>> reach() override;

 protected:
  Task<DbResult<void>> run_statement(std::string_view sql, ParamList params) override;
  Task<DbResult<void>> run_query(std::string_view sql, ParamList params, RowReader read) override;

 private:
  std::unique_ptr<Database> engine_;
};

}  // namespace vemra::storage
