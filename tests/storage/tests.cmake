vemra_test(sqlite_database_test tests/storage/sqlite/sqlite_database_test.cpp LABELS concurrency)
vemra_test(postgres_placeholders_test tests/storage/postgres/placeholders_test.cpp)
vemra_test(postgres_real_affinity_test tests/storage/postgres/real_affinity_test.cpp)
vemra_test(postgres_conninfo_test tests/storage/postgres/pg_conninfo_test.cpp)
vemra_test(postgres_connection_test tests/storage/postgres/pg_connection_test.cpp LABELS postgres concurrency)
vemra_test(postgres_database_test tests/storage/postgres/pg_database_test.cpp LABELS postgres concurrency)
vemra_test(postgres_read_lane_test tests/storage/postgres/pg_read_lane_test.cpp LABELS postgres concurrency)
vemra_test(storage_engines_test tests/storage/engines_test.cpp tests/payments/fake_payment_service.cpp
           PAYMENT_PORT LABELS postgres concurrency)
