"""A synchronous streaming standby of the benchmark's own PostgreSQL server, for bench/run.

A fixture and nothing more: pg_basebackup -R copies the primary into the temporary directory and
starts the copy as a standby on a free loopback port; the primary then names it in
synchronous_standby_names, so that with synchronous_commit on a COMMIT returns only once the
standby has flushed it, as in a deployment with a synchronous standby. There is no failover.
"""
import os
import subprocess
import time

# How long the standby may take to connect and report itself synchronous: a fresh copy of a small
# database streams in well under a second; past this the benchmark stops rather than measuring
# orders without the standby.
SYNC_WAIT_SECONDS = 30
STANDBY_NAME = "bench_standby"


class SyncStandby:
    """Starts with `SyncStandby(started, postgres, free_port, pg_bin)`; stopped by `started`'s clean-ups
    (before the primary, whose clean-up was added first)."""

    def __init__(self, started, primary, free_port, pg_bin):
        self.primary = primary
        self.pg_bin = pg_bin
        self.dir = os.path.join(primary.dir, "standby")
        self.port = free_port()
        # The benchmark's superuser replicates through the primary's socket, like its psql sessions.
        primary.server(["sh", "-c", f"cat >> '{primary.data}/pg_hba.conf'"],
                       conf="local replication postgres trust\n")
        primary.run("SELECT pg_reload_conf();")
        primary.server(["pg_basebackup", "-h", primary.dir, "-p", str(primary.port), "-U", "postgres", "-D",
                        self.dir, "-R", "-X", "stream", "--checkpoint=fast"])
        # After -R's own settings, so that these win: the name the primary waits for, and a socket
        # and port of the standby's own.
        primary.server(["sh", "-c", f"cat >> '{self.dir}/postgresql.auto.conf'"], conf=(
            f"primary_conninfo = 'host={primary.dir} port={primary.port} user=postgres "
            f"application_name={STANDBY_NAME}'\n"
            f"port = {self.port}\nlisten_addresses = ''\nunix_socket_directories = '{self.dir}'\n"))
        primary.server(["pg_ctl", "-D", self.dir, "-l", os.path.join(primary.dir, "standby.log"), "-w", "-t", "30",
                        "start"])
        started.add_cleanup(lambda: primary.server(["pg_ctl", "-D", self.dir, "-m", "fast", "-w", "stop"]))
        primary.admin("postgres", f"ALTER SYSTEM SET synchronous_standby_names = '{STANDBY_NAME}';\n"
                                  "ALTER SYSTEM SET synchronous_commit = on;\nSELECT pg_reload_conf();\n")
        deadline = time.monotonic() + SYNC_WAIT_SECONDS
        while self.sync_state() != "sync":
            if time.monotonic() > deadline:
                raise SystemExit(f"bench: the PostgreSQL standby did not become synchronous within "
                                 f"{SYNC_WAIT_SECONDS} s (see {primary.dir}/standby.log)")
            time.sleep(0.1)

    def sync_state(self):
        return self.primary.admin("postgres", "SELECT sync_state FROM pg_stat_replication "
                                              f"WHERE application_name = '{STANDBY_NAME}';")

    def run(self, script):
        """Runs SQL on the standby's copy of the database vemra (read-only) and gives its output."""
        done = subprocess.run([os.path.join(self.pg_bin, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                               "-h", self.dir, "-p", str(self.port), "-U", "postgres", "-d", "vemra", "-f", "-"],
                              input=script, text=True, capture_output=True)
        if done.returncode != 0:
            raise SystemExit(f"bench: psql on the standby failed:\n{done.stderr}")
        return done.stdout.strip()
