# Faults injected into a running server: each test ends with the server still serving.
vemra_test(faults_database_lock_test tests/faults/database_lock_test.cpp)
vemra_test(faults_read_only_test tests/faults/read_only_test.cpp)
vemra_test(faults_disk_full_test tests/faults/disk_full_test.cpp)
vemra_test(faults_crash_restart_test tests/faults/crash_restart_test.cpp)
