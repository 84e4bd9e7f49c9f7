vemra_test(startup_test tests/server/startup_test.cpp)
vemra_test(routing_test tests/server/routing_test.cpp)
vemra_test(postgres_startup_test tests/server/postgres_startup_test.cpp LABELS postgres)
vemra_test(process_stop_test tests/server/process_stop_test.cpp tests/payments/fake_payment_service.cpp
           PAYMENT_PORT LABELS concurrency)
vemra_test(admin_port_test tests/server/admin_port_test.cpp LABELS concurrency)
vemra_test(metrics_test tests/server/metrics_test.cpp PAYMENT_PORT LABELS concurrency)
