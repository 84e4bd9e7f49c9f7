vemra_test(database_test tests/storage/database_test.cpp LABELS concurrency)
