"""What the balancer costs: the listing (100 accounts) and check_pay through HAProxy to ONE API
process, against the same process reached directly, in interleaved rounds of their own.

HAProxy is configured as `make cluster` configures it (scripts/balancer-config with the process's
admin port: the /readyz check, connections to the process kept and shared, retries on a failed
connection only) and writes its request log to a file, as `make cluster` does. Part of the
`make bench` run (bench/run imports it); `BENCH_ONLY=balancer` runs it alone.

Two arrangements of the machine's cores, interleaved. "apart": HAProxy on cores of its own, as on
the balancer host of a deployment on several machines, and the API process, PostgreSQL, the
payment service and wrk on the others, on both routes alike, so that the two routes differ by the
balancer alone. "shared": everything on every core, as `make cluster` runs on one machine. There,
the direct run already keeps the cores busy (wrk, PostgreSQL and the API process share them), so
HAProxy's threads wait for a core behind them and the ratio says more about the machine's
contention than about the balancer; it is printed beside the first, and the target is held to
"apart". A machine with fewer than twice BALANCER_CORES cores runs "shared" alone.
"""
import glob
import os
import statistics

NAME = "balancer"
# The workloads compared, as bench/run's WORKLOADS names them.
WORKLOADS = ("users_100", "check_pay")
# Through the balancer, at least this share of the rate of the same process reached directly.
RATIO_TARGET = 0.8
ROUTES = ("direct", "balancer")
ARRANGEMENTS = ("apart", "shared")
# HAProxy's cores in "apart": as many as scripts/balancer-config gives it threads (nbthread).
BALANCER_CORES = 4
ARRANGEMENT_LABELS = {"apart": f"HAProxy on {BALANCER_CORES} cores of its own", "shared": "every process on every core"}


def run(bench, started, workdir, api, database, payment_id, settings):
    """Starts the balancer in front of the API process `api` (its port, admin port and process),
    runs the rounds and returns {(arrangement, workload): {route: [wrk results]}}, each result with
    the CPU time the API process and HAProxy spent per request. `bench` is bench/run itself, for
    its helpers."""
    api_port, admin_port, api_process = api
    seconds, rounds, threads, connections, tag, needs_service = settings
    balancer = bench.start_balancer(started, workdir, [f"{api_port}:{admin_port}"], name="one")
    haproxy = started.processes[-1][1]  # the process start_balancer has just added
    bases = {"direct": f"http://127.0.0.1:{api_port}", "balancer": f"http://127.0.0.1:{balancer}"}
    every_core = sorted(os.sched_getaffinity(0))
    arrangements = ARRANGEMENTS if len(every_core) >= 2 * BALANCER_CORES else ("shared",)
    cores = {"shared": (every_core, every_core),
             "apart": (every_core[:-BALANCER_CORES], every_core[-BALANCER_CORES:])}
    bench.log(f"bench: HAProxy on {balancer} in front of the API process on {api_port} alone; "
              + "; ".join(f"{a}: {ARRANGEMENT_LABELS[a]}" for a in arrangements))
    results = {}
    run_number = 64  # between the main table's run tags and the engines'
    try:
        for round_number in range(1, rounds + 1):
            for arrangement in arrangements:
                others, own = cores[arrangement]
                _place(started, workdir, haproxy.pid, others, own)
                for name in WORKLOADS:
                    if name == "check_pay" and not needs_service:
                        continue
                    _, _, _, path, script, _, accounts = _workload(bench, name)
                    # The same workload on both routes one after the other, so that both meet the same
                    # machine, the first of the two alternating from round to round.
                    for route in ROUTES if round_number % 2 else reversed(ROUTES):
                        if accounts:
                            bench.set_account_count(database, bases["direct"], accounts)
                        run_number += 1
                        env = {"BENCH_PAYMENT_ID": payment_id, "BENCH_RUN_TAG": str((tag << 8) | run_number)}
                        cpu_before = bench.cpu_seconds(api_process.pid), bench.cpu_seconds(haproxy.pid)
                        result = bench.run_wrk(bases[route] + path, script, seconds, threads, connections, env, others)
                        cpu_after = bench.cpu_seconds(api_process.pid), bench.cpu_seconds(haproxy.pid)
                        result["unexpected"] = result["non2xx"]
                        # Microseconds of CPU per request: what the balancer adds, whatever else shares the machine.
                        result["api_us"], result["haproxy_us"] = ((after - before) * 1e6 / max(result["requests"], 1)
                                                                  for before, after in zip(cpu_before, cpu_after))
                        results.setdefault((arrangement, name), {}).setdefault(route, []).append(result)
                        bench.log(f"bench: round {round_number} {arrangement} {name} {route}: "
                                  f"{bench.fmt_rps(result['rps'])} req/s, p99 {bench.fmt_ms(result['p99'])} ms")
    finally:
        _place(started, workdir, haproxy.pid, every_core, every_core)
    return results


def _place(started, workdir, haproxy_pid, others, own):
    """HAProxy's threads on `own`; every other process the run started, PostgreSQL's included, on
    `others`. Threads and processes started later inherit the cores of the one that starts them."""
    pids = [process.pid for _, process, _ in started.processes if process.pid != haproxy_pid]
    for pid in pids + _postgres_pids(workdir):
        _pin(pid, others)
    _pin(haproxy_pid, own)


def _pin(pid, cores):
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return
    for thread in threads:
        try:
            os.sched_setaffinity(int(thread), cores)
        except (ProcessLookupError, FileNotFoundError):
            pass  # ended meanwhile


def _postgres_pids(workdir):
    """The benchmark's PostgreSQL servers (primary and standby): each postmaster and its children."""
    masters = set()
    for path in glob.glob(os.path.join(workdir, "postgres", "**", "postmaster.pid"), recursive=True):
        try:
            with open(path) as pid_file:
                masters.add(int(pid_file.readline()))
        except (OSError, ValueError):
            pass
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if parent in masters:
            children.append(int(entry))
    return list(masters) + children


def _workload(bench, name):
    return next(w for w in bench.WORKLOADS if w[0] == name)


def _median(runs):
    return statistics.median(r["rps"] for r in runs) if runs else None


def _wrong(runs):
    return sum(r["unexpected"] + r["socket_errors"] for r in runs)


def _measured(results):
    """(arrangement, workload, routes) in the order printed, for what was measured."""
    return [(arrangement, name, results[(arrangement, name)])
            for arrangement in ARRANGEMENTS for name in WORKLOADS if (arrangement, name) in results]


def table(bench, results):
    rows = [("workload", "cores", "direct req/s (p99 ms)", "through HAProxy req/s (p99 ms)", "HAProxy / direct",
             "CPU µs per request: API direct, API and HAProxy through it")]
    for arrangement, name, routes in _measured(results):
        cells = []
        for route in ROUTES:
            runs = routes.get(route, [])
            wrong = _wrong(runs)
            cells.append(f"{bench.fmt_rps(_median(runs))} ({bench.fmt_ms(statistics.median(r['p99'] for r in runs))})"
                         + (f", {wrong} wrong" if wrong else ""))
        direct, balanced = _median(routes["direct"]), _median(routes["balancer"])
        cpu = (statistics.median(r["api_us"] for r in routes["direct"]),
               statistics.median(r["api_us"] for r in routes["balancer"]),
               statistics.median(r["haproxy_us"] for r in routes["balancer"]))
        rows.append((_workload(bench, name)[1], ARRANGEMENT_LABELS[arrangement], *cells,
                     f"{balanced / direct:.2f}" if direct else "-", "{:.0f}; {:.0f} + {:.0f}".format(*cpu)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for index, row in enumerate(rows):
        lines.append("| " + " | ".join(cell.ljust(widths[i]) if i < 2 else cell.rjust(widths[i])
                                       for i, cell in enumerate(row)) + " |")
        if index == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def verdicts(bench, results):
    """The target, held to HAProxy on cores of its own (or to the shared cores where the machine has
    too few to set some apart); the shared arrangement's figures beside it, with no target."""
    held_to = "apart" if any(arrangement == "apart" for arrangement, _ in results) else "shared"
    out = []
    for arrangement, name, routes in _measured(results):
        direct, balanced = _median(routes["direct"]), _median(routes["balancer"])
        wrong = _wrong(routes["balancer"])
        ratio = balanced / direct if direct else 0
        figures = (f"{name} through HAProxy to one process, {ARRANGEMENT_LABELS[arrangement]}: {ratio:.2f} of the "
                   f"same process reached directly ({bench.fmt_rps(balanced)}/s against {bench.fmt_rps(direct)}/s), "
                   f"{wrong} wrong replies")
        if arrangement == held_to:
            ok = ratio >= RATIO_TARGET and wrong == 0
            out.append(f"{'met   ' if ok else 'MISSED'} {figures} (target ≥ {RATIO_TARGET}, none wrong)")
        else:
            out.append(f"{'seen  ' if wrong == 0 else 'MISSED'} {figures} (no rate target: HAProxy's threads wait "
                       f"for cores the direct run keeps busy; none wrong)")
    return out
