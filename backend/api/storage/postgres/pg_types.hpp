#pragma once
// Built-in type OIDs, fixed in PostgreSQL's catalog (pg_type.dat); the server headers that name
// them are not part of libpq's.
#include <libpq-fe.h>

namespace vemra::storage::pg {

enum : Oid {
  bool_oid = 16,
  name_oid = 19,
  int8_oid = 20,
  int2_oid = 21,
  int4_oid = 23,
  text_oid = 25,
  oid_oid = 26,
  json_oid = 114,
  float4_oid = 700,
  float8_oid = 701,
  unknown_oid = 705,
  bpchar_oid = 1042,
  varchar_oid = 1043,
  numeric_oid = 1700,
  jsonb_oid = 3802,
};

}  // namespace vemra::storage::pg
