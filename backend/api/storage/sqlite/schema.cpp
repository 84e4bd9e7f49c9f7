/*
 * Holds the SQL for the four SQLite tables and runs one such statement at a time through the
 * shared `db`, blocking until its result is known.
 */
#include "storage/sqlite/schema.hpp"

#include "frame/base/console.hpp"
#include "frame/base/log.hpp"
#include "frame/base/wait.hpp"
#include "storage/database.hpp"
#include "storage/ready_line.hpp"

namespace vemra::storage::sqlite {

// IF NOT EXISTS leaves a table already in the file untouched, so a column changed here shows up
// only where the table is created anew.
const std::string_view table_statements[4] = {
    "CREATE TABLE IF NOT EXISTS pay_urls (\n"
    "    uuid TEXT PRIMARY KEY,\n"
    "    url TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS order_list (\n"
    "    order_id TEXT PRIMARY KEY,\n"
    "    total_price REAL NOT NULL,\n"
    "    datetime TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS order_lines (\n"
    "    line_id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    order_id TEXT NOT NULL,\n"
    "    item_id INTEGER NOT NULL,\n"
    "    item_title TEXT NOT NULL,\n"
    "    item_price REAL NOT NULL,\n"
    "    item_quantity INTEGER NOT NULL,\n"
    "    FOREIGN KEY (order_id) REFERENCES order_list(order_id)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS users (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    email TEXT NOT NULL UNIQUE,\n"
    "    password TEXT NOT NULL\n"
    ")",
};

void create_table(std::string_view command) {
  // `db` must be set before this call. The ready line below depends on this result, so it is
  // printed also when the table already existed.
  if (auto created = wait_for(db->execute(command)); !created)
    frame::fatal("Ошибка при создании таблицы:", created.error());
  frame::console_line_now(ready_line);
}

}  // namespace vemra::storage::sqlite
