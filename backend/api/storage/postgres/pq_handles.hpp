#pragma once
// Owning handles for libpq's C objects: each is wrapped the moment libpq hands it over, before its
// status is looked at, since a failed connection attempt still allocates a PGconn to be finished.
#include <libpq-fe.h>

#include <memory>

namespace vemra::storage::pg {

struct FinishConnection {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ClearResult {
  void operator()(PGresult* result) const { PQclear(result); }
};
struct FreeConninfoOptions {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
struct FreeLibpqMemory {
  void operator()(char* text) const { PQfreemem(text); }
};

using ConnectionHandle = std::unique_ptr<PGconn, FinishConnection>;
using ResultHandle = std::unique_ptr<PGresult, ClearResult>;
using ConninfoOptionsHandle = std::unique_ptr<PQconninfoOption, FreeConninfoOptions>;
using LibpqText = std::unique_ptr<char, FreeLibpqMemory>;

}  // namespace vemra::storage::pg
