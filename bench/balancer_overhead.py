"""What the balancer costs: the listing (100 accounts) and check_pay through HAProxy to ONE API
process, against the same process reached directly, in interleaved rounds of their own.

HAProxy is configured as `make cluster` configures it (scripts/balancer-config with the process's
admin port: the /readyz check, connections to the process kept and shared, retries on a failed
connection only) and writes its request log to a file, as `make cluster` does. Part of the
`make bench` run (bench/run imports it); `BENCH_ONLY=balancer` runs it alone.
"""
import statistics

NAME = "balancer"
# The workloads compared, as bench/run's WORKLOADS names them.
WORKLOADS = ("users_100", "check_pay")
# Through the balancer, at least this share of the rate of the same process reached directly.
RATIO_TARGET = 0.8
ROUTES = ("direct", "balancer")


def run(bench, started, workdir, api, database, payment_id, settings):
    """Starts the balancer in front of the API process `api` (its port, admin port and process),
    runs the rounds and returns {workload: {route: [wrk results]}}, each result with the CPU time
    the API process and HAProxy spent per request. `bench` is bench/run itself, for its helpers."""
    api_port, admin_port, api_process = api
    seconds, rounds, threads, connections, tag, needs_service = settings
    balancer = bench.start_balancer(started, workdir, [f"{api_port}:{admin_port}"], name="one")
    haproxy = started.processes[-1][1]  # the process start_balancer has just added
    bases = {"direct": f"http://127.0.0.1:{api_port}", "balancer": f"http://127.0.0.1:{balancer}"}
    bench.log(f"bench: HAProxy on {balancer} in front of the API process on {api_port} alone")
    results = {}
    run_number = 64  # between the main table's run tags and the engines'
    for round_number in range(1, rounds + 1):
        for name in WORKLOADS:
            if name == "check_pay" and not needs_service:
                continue
            _, _, _, path, script, _, accounts = _workload(bench, name)
            # The same workload on both routes one after the other, so that both meet the same machine,
            # the first of the two alternating from round to round.
            for route in ROUTES if round_number % 2 else reversed(ROUTES):
                if accounts:
                    bench.set_account_count(database, bases["direct"], accounts)
                run_number += 1
                env = {"BENCH_PAYMENT_ID": payment_id, "BENCH_RUN_TAG": str((tag << 8) | run_number)}
                cpu_before = bench.cpu_seconds(api_process.pid), bench.cpu_seconds(haproxy.pid)
                result = bench.run_wrk(bases[route] + path, script, seconds, threads, connections, env)
                cpu_after = bench.cpu_seconds(api_process.pid), bench.cpu_seconds(haproxy.pid)
                result["unexpected"] = result["non2xx"]
                # Microseconds of CPU per request: what the balancer adds, whatever else shares the machine.
                result["api_us"], result["haproxy_us"] = ((after - before) * 1e6 / max(result["requests"], 1)
                                                          for before, after in zip(cpu_before, cpu_after))
                results.setdefault(name, {}).setdefault(route, []).append(result)
                bench.log(f"bench: round {round_number} {name} {route}: {bench.fmt_rps(result['rps'])} req/s, "
                          f"p99 {bench.fmt_ms(result['p99'])} ms")
    return results


def _workload(bench, name):
    return next(w for w in bench.WORKLOADS if w[0] == name)


def _median(runs):
    return statistics.median(r["rps"] for r in runs) if runs else None


def _wrong(runs):
    return sum(r["unexpected"] + r["socket_errors"] for r in runs)


def table(bench, results):
    rows = [("workload", "direct req/s (p99 ms)", "through HAProxy req/s (p99 ms)", "HAProxy / direct",
             "CPU µs per request: API direct, API and HAProxy through it")]
    for name in WORKLOADS:
        routes = results.get(name)
        if not routes:
            continue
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
        rows.append((_workload(bench, name)[1], *cells, f"{balanced / direct:.2f}" if direct else "-",
                     "{:.0f}; {:.0f} + {:.0f}".format(*cpu)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for index, row in enumerate(rows):
        lines.append("| " + " | ".join(cell.ljust(widths[i]) if i == 0 else cell.rjust(widths[i])
                                       for i, cell in enumerate(row)) + " |")
        if index == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def verdicts(bench, results):
    out = []
    for name in WORKLOADS:
        routes = results.get(name)
        if not routes:
            continue
        direct, balanced = _median(routes["direct"]), _median(routes["balancer"])
        wrong = _wrong(routes["balancer"])
        ratio = balanced / direct if direct else 0
        ok = ratio >= RATIO_TARGET and wrong == 0
        out.append(f"{'met   ' if ok else 'MISSED'} {name} through HAProxy to one process: {ratio:.2f} of the same "
                   f"process reached directly ({bench.fmt_rps(balanced)}/s against {bench.fmt_rps(direct)}/s), "
                   f"{wrong} wrong replies (target ≥ {RATIO_TARGET}, none wrong)")
    return out
