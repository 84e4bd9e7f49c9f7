vemra_test(startup_test tests/server/startup_test.cpp)
vemra_test(routing_test tests/server/routing_test.cpp)
vemra_test(postgres_startup_test tests/server/postgres_startup_test.cpp LABELS postgres)
