vemra_test(startup_test tests/server/startup_test.cpp)
vemra_test(routing_test tests/server/routing_test.cpp)
vemra_test(http_server_test tests/server/http_server_test.cpp LABELS concurrency)
