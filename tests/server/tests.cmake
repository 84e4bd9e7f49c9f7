vemra_test(startup_test tests/server/startup_test.cpp)
vemra_test(routing_test tests/server/routing_test.cpp)
