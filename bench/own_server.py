"""What the memory benchmarks share: a vemra-api of their own on a free port in a fresh directory,
and the figures the kernel keeps for a process."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def status_field(pid, key):
    """A number from /proc/<pid>/status: VmRSS and VmHWM in KiB, Threads as a count."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} for pid {pid}")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for_port(port, process, who, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit(f"{who}: vemra-api ended at start-up with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{who}: vemra-api did not listen on port {port} within {seconds} s")


@contextlib.contextmanager
def own_server(build, who):
    """Starts build/vemra-api in a fresh directory on a free port; gives (port, pid) while it runs,
    then stops it and removes the directory."""
    binary = os.path.abspath(os.path.join(build, "vemra-api"))
    if not os.access(binary, os.X_OK):
        sys.exit(f"{who}: {binary} not found; build first (make build)")
    workdir = tempfile.mkdtemp(prefix=f"vemra-{who}-")
    port = free_port()
    process = subprocess.Popen([binary], cwd=workdir, env={**os.environ, "PORT": str(port)},
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, process, who)
        yield port, process.pid
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        shutil.rmtree(workdir, ignore_errors=True)
