#pragma once
// The four tables on PostgreSQL: the names, columns and column order of the SQLite schema (the
// order_list insert names no columns), created only where missing, and a database made by an
// earlier build brought up to date with its rows kept.
#include <boost/asio/io_context.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "storage/postgres/pg_connection.hpp"

namespace vemra::storage::pg {

struct PgTable {
  std::string_view name;
  // Run in this order in one transaction: the CREATE TABLE IF NOT EXISTS, then what the table
  // needs beside it.
  std::span<const std::string_view> statements;
};

// pay_urls, order_list, order_lines and users, in the SQLite engine's order of creation.
extern const PgTable pg_tables[4];

// Creates one table where it is missing, in a transaction that first takes a lock every process
// of this system takes for its schema: PostgreSQL's CREATE TABLE IF NOT EXISTS is not safe against
// another session creating the same table at the same moment (it fails on the catalog's unique
// index), and several API processes start together against one empty database. On failure the
// transaction is rolled back and the callback gets the failing statement's error.
void create_pg_table(PgConnection& connection, boost::asio::io_context& io, const PgTable& table,
                     Callback<PgResult<void>> done);

// Connects to the server named by `conninfo` and creates the four tables in their order, calling
// `created` after each; for start-up, on the calling thread and before any I/O thread runs. Fails
// with the first failure: the connection's, or the failing table's.
PgResult<void> create_pg_tables(const std::string& conninfo, const std::function<void()>& created);

}  // namespace vemra::storage::pg
