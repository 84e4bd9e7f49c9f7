# Several API processes on one PostgreSQL server behind HAProxy (tests/support/cluster.hpp).
vemra_test(cluster_purchase_road_test tests/cluster/purchase_road_test.cpp PAYMENT_PORT LABELS postgres)
vemra_test(cluster_api_crash_test tests/cluster/api_crash_test.cpp LABELS postgres concurrency)
vemra_test(cluster_postgres_restart_test tests/cluster/postgres_restart_test.cpp LABELS postgres concurrency)
vemra_test(cluster_api_freeze_test tests/cluster/api_freeze_test.cpp LABELS postgres)
# A table locked by another session, a statement past its limit: answered by the API, never committed after.
vemra_test(cluster_lock_wait_test tests/cluster/lock_wait_test.cpp LABELS postgres concurrency)
# scripts/cluster itself, which starts the payment service on 5000.
vemra_test(cluster_launcher_test tests/cluster/launcher_test.cpp PAYMENT_PORT LABELS postgres concurrency)
# scripts/cluster restart under load, and the balancer's /readyz check on make cluster's admin ports.
vemra_test(cluster_rolling_restart_test tests/cluster/rolling_restart_test.cpp PAYMENT_PORT LABELS postgres concurrency)
vemra_test(cluster_readiness_check_test tests/cluster/readiness_check_test.cpp PAYMENT_PORT LABELS postgres)
# make cluster-ha (scripts/cluster --ha): pg_auto_failover's failover of a lost primary, and a
# lost standby, under load through the balancer.
vemra_test(cluster_failover_test tests/cluster/failover_test.cpp PAYMENT_PORT LABELS postgres cluster)
vemra_test(cluster_standby_loss_test tests/cluster/standby_loss_test.cpp PAYMENT_PORT LABELS postgres cluster)
