# Faults injected into a running server: each test ends with the server still serving.
vemra_test(faults_database_lock_test tests/faults/database_lock_test.cpp)
vemra_test(faults_read_only_test tests/faults/read_only_test.cpp)
vemra_test(faults_disk_full_test tests/faults/disk_full_test.cpp)
vemra_test(faults_crash_restart_test tests/faults/crash_restart_test.cpp LABELS concurrency)
vemra_test(faults_mixed_load_test tests/faults/mixed_load_test.cpp LABELS concurrency)
vemra_test(faults_idle_connections_test tests/faults/idle_connections_test.cpp)
vemra_test(faults_payment_service_faults_test tests/faults/payment_service_faults_test.cpp
           tests/faults/misbehaving_payment_service.cpp PAYMENT_PORT)
vemra_test(faults_stranded_request_test tests/faults/stranded_request_test.cpp)
vemra_test(faults_waiting_without_threads_test tests/faults/waiting_without_threads_test.cpp PAYMENT_PORT)
vemra_test(faults_stalled_output_test tests/faults/stalled_output_test.cpp LABELS concurrency)
