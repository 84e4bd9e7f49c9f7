"""What counting costs: the same workloads on two fresh vemra-api processes side by side, one with the
admin port open (so counting on) and /metrics scraped once a second while it is under load, one
without, both loaded at the same moment in rounds of their own, so that whatever else the machine
does falls on both alike; a round's figure is the ratio of its two sides. bench/run calls run() and prints table() and
verdicts(); latency_svg() draws the request time histograms scraped from /metrics during the runs
into bench/latency.svg.

A workload's histogram is the difference of two scrapes, one just before its runs on the process
with metrics and one just after, summed over the rounds: what its own requests took, whatever else
the process served before.
"""
import html
import math
import os
import re
import statistics
import threading
import time
import urllib.request

# The workloads compared, by their names in bench/run's table, and the route their requests count under.
COMPARED = (
    ("preflight", "OPTIONS /api/register (preflight)", "/api/register", "preflight.lua"),
    ("users_100", "GET /api/users, 100 accounts", "/api/users", None),
    ("check_pay", "/api/check_pay, known identifier", "/api/check_pay", "check_pay.lua"),
)
# Requests per second with metrics on, over the same without, at least.
RATIO_TARGET = 0.97
# How often the process with metrics is scraped while under load: a Prometheus server's usual
# interval is 15 s or more, so once a second is well above what production sees.
SCRAPE_INTERVAL_S = 1.0

LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s+(\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_exposition(text):
    """The samples of a Prometheus text page: {(name, ((label, value), ...)): value}. Labels sorted."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = LINE.match(line)
        if not match:
            raise ValueError(f"not a sample line: {line!r}")
        name, labels, value = match.groups()
        key = tuple(sorted(LABEL.findall(labels or "")))
        samples[(name, key)] = float(value)
    return samples


def scrape(admin):
    with urllib.request.urlopen(admin + "/metrics", timeout=10) as reply:
        return parse_exposition(reply.read().decode())


def histogram(samples, name, **labels):
    """[(upper bound, cumulative count)] of one histogram, +Inf last as math.inf."""
    wanted = set(labels.items())
    buckets = []
    for (sample, key), value in samples.items():
        if sample != name + "_bucket":
            continue
        found = dict(key)
        if not wanted <= set(found.items()):
            continue
        bound = math.inf if found["le"] == "+Inf" else float(found["le"])
        buckets.append((bound, value))
    return sorted(buckets)


def subtract(after, before):
    earlier = dict(before)
    return [(bound, count - earlier.get(bound, 0)) for bound, count in after]


def add(total, more):
    if not total:
        return list(more)
    extra = dict(more)
    return [(bound, count + extra.get(bound, 0)) for bound, count in total]


def quantile(buckets, q):
    """The upper bound of the bucket that holds the q-quantile: what a histogram can say of it."""
    total = buckets[-1][1] if buckets else 0
    for bound, count in buckets:
        if total and count >= q * total:
            return bound
    return math.nan


class Scraper:
    """Scrapes /metrics every SCRAPE_INTERVAL_S in a thread of its own while a workload runs."""

    def __init__(self, admin):
        self.admin = admin
        self.stopping = threading.Event()
        self.scrapes = 0
        self.failures = []
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def loop(self):
        while self.admin and not self.stopping.wait(SCRAPE_INTERVAL_S):
            try:
                scrape(self.admin)
                self.scrapes += 1
            except Exception as error:  # counted and shown; the run goes on
                self.failures.append(str(error))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.thread.join()


def run(bench, started, build, workdir, settings):
    """Returns {"results": {workload: {"off": [runs], "on": [runs]}}, "histograms": {workload: buckets},
    "payment_calls": buckets, "scrapes": n, "scrape_failures": [...], "control": bool}. `bench` is
    bench/run's module, whose helpers start and load the processes."""
    seconds, rounds, threads, connections, payment_id, tag = settings
    # A control run (BENCH_METRICS_CONTROL=1) leaves metrics off on both sides: what the pairing
    # itself gives when nothing differs.
    control = os.environ.get("BENCH_METRICS_CONTROL") == "1"
    admin_port = bench.free_port()
    admin = f"http://127.0.0.1:{admin_port}"
    sides = {}
    for side in ("off", "on"):
        extra = {"VEMRA_ADMIN_LISTEN": f"127.0.0.1:{admin_port}"} if side == "on" and not control else {}
        port = bench.free_port()
        process, database = bench.start_api(started, build, workdir, port, f"api-metrics-{side}", extra_env=extra)
        url = f"http://127.0.0.1:{port}"
        bench.register_login_account(url)
        database.store_payment(payment_id)
        bench.set_account_count(database, url, 100)
        sides[side] = (url, process)
    if not control:
        bench.wait_for_port("vemra-api (metrics on), admin port", admin_port, sides["on"][1])
    bench.log(f"bench: metrics overhead: {sides['off'][0]} without metrics, {sides['on'][0]} with"
              + (" (control: metrics off on both)" if control else
                 f", admin port {admin_port} scraped every {SCRAPE_INTERVAL_S:g} s under load"))

    # Both sides are loaded at once, each by a wrk of half the threads over the usual connections:
    # this machine's other load then falls on both alike, where runs one after another would each
    # meet their own (a build next door moves a 3 s run by a third).
    pair_threads = max(1, threads // 2)
    results = {name: {"off": [], "on": []} for name, *_ in COMPARED}
    histograms, payment_calls = {}, []
    scrapes, failures = 0, []
    for round_number in range(1, rounds + 1):
        for name, _label, path, script in COMPARED:
            run_env = {"BENCH_PAYMENT_ID": payment_id, "BENCH_RUN_TAG": str((tag << 8) | (0x80 + round_number))}
            before = None if control else scrape(admin)
            outcome = {}

            def load(side):
                try:
                    outcome[side] = bench.run_wrk(sides[side][0] + path, script, seconds, pair_threads, connections,
                                                  run_env)
                except BaseException as error:  # SystemExit included: raised again below
                    outcome[side] = error

            loaders = [threading.Thread(target=load, args=(side,)) for side in ("off", "on")]
            cpu_before = {side: bench.cpu_seconds(sides[side][1].pid) for side in sides}
            with Scraper(None if control else admin) as scraper:
                for loader in loaders:
                    loader.start()
                for loader in loaders:
                    loader.join()
            for side in ("off", "on"):
                if isinstance(outcome[side], BaseException):
                    raise outcome[side]
                # CPU time per request: what a request costs, which the machine's other load moves
                # far less than it moves the rate.
                used = bench.cpu_seconds(sides[side][1].pid) - cpu_before[side]
                outcome[side]["cpu_us"] = used * 1e6 / max(outcome[side]["requests"], 1)
            if not control:
                after = scrape(admin)
                scrapes += scraper.scrapes + 2
                failures += scraper.failures
                metric = "vemra_http_request_duration_seconds"
                histograms[name] = add(histograms.get(name), subtract(histogram(after, metric, route=path),
                                                                      histogram(before, metric, route=path)))
                if name == "check_pay":
                    calls = "vemra_payment_call_duration_seconds"
                    payment_calls = add(payment_calls, subtract(histogram(after, calls, endpoint="/check_pay"),
                                                                histogram(before, calls, endpoint="/check_pay")))
            for side in ("off", "on"):
                result = outcome[side]
                result["unexpected"] = result["non2xx"]
                results[name][side].append(result)
                bench.log(f"bench: metrics {side} round {round_number} {name}: {bench.fmt_rps(result['rps'])} req/s, "
                          f"p99 {bench.fmt_ms(result['p99'])} ms")
                process = sides[side][1]
                if process.poll() is not None:
                    raise SystemExit(f"bench: vemra-api (metrics {side}) ended during {name} with status "
                                     f"{process.returncode}")
    return {"results": results, "histograms": histograms, "payment_calls": payment_calls, "scrapes": scrapes,
            "scrape_failures": failures, "control": control}


def ratio(runs):
    """Median req/s of each side, and the median of the rounds' ratios (each round's two sides ran
    at the same moment, so their ratio is what the round says)."""
    off = statistics.median(r["rps"] for r in runs["off"])
    on = statistics.median(r["rps"] for r in runs["on"])
    shares = [b["rps"] / a["rps"] for a, b in zip(runs["off"], runs["on"]) if a["rps"]]
    return off, on, (statistics.median(shares) if shares else 0.0)


def table(bench, overhead):
    rows = [("workload", "off req/s", "on req/s", "on / off", "p99 off ms", "p99 on ms", "CPU µs/req off", "on",
             "note")]
    for name, label, *_ in COMPARED:
        runs = overhead["results"][name]
        off, on, share = ratio(runs)
        wrong = sum(r["unexpected"] + r["socket_errors"] for side in ("off", "on") for r in runs[side])
        rows.append((label, bench.fmt_rps(off), bench.fmt_rps(on), f"{share:.3f}",
                     bench.fmt_ms(statistics.median(r["p99"] for r in runs["off"])),
                     bench.fmt_ms(statistics.median(r["p99"] for r in runs["on"])),
                     f'{statistics.median(r["cpu_us"] for r in runs["off"]):.1f}',
                     f'{statistics.median(r["cpu_us"] for r in runs["on"]):.1f}',
                     f"{wrong} wrong" if wrong else ""))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for index, row in enumerate(rows):
        cells = [cell.ljust(widths[i]) if i in (0, 8) else cell.rjust(widths[i]) for i, cell in enumerate(row)]
        lines.append("| " + " | ".join(cells) + " |")
        if index == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    failures = overhead["scrape_failures"]
    lines.append("")
    lines.append(f"/metrics scraped {overhead['scrapes']} times during the runs with metrics on"
                 + (f", {len(failures)} failed ({failures[0]})" if failures else ", none failed")
                 + ("; control run, metrics off on both sides" if overhead["control"] else "") + ".")
    return "\n".join(lines)


def capacity(runs):
    """Requests per CPU-second of the server with metrics on, over the same without: the rate each
    would reach on the same cores, read from the CPU time each used."""
    off = statistics.median(r["cpu_us"] for r in runs["off"])
    on = statistics.median(r["cpu_us"] for r in runs["on"])
    return off / on if on else 0.0


def verdicts(overhead):
    out = []
    for name, *_ in COMPARED:
        off, on, share = ratio(overhead["results"][name])
        out.append(f"{'met   ' if share >= RATIO_TARGET else 'MISSED'} {name} with metrics on and scraped: "
                   f"{share:.3f} of the rate without (target ≥ {RATIO_TARGET})")
    for name, *_ in COMPARED:
        share = capacity(overhead["results"][name])
        out.append(f"{'met   ' if share >= RATIO_TARGET else 'MISSED'} {name} with metrics on and scraped: "
                   f"{share:.3f} of the requests per CPU-second without (target ≥ {RATIO_TARGET})")
    failures = overhead["scrape_failures"]
    out.append(f"{'met   ' if not failures else 'MISSED'} every scrape of /metrics under load answered "
               f"({overhead['scrapes']} scrapes)")
    return out


def fmt_bound(seconds):
    if seconds == math.inf:
        return "+Inf"
    if seconds < 1e-3:
        return f"{seconds * 1e6:g}µs"
    if seconds < 1:
        return f"{seconds * 1e3:g}ms"
    return f"{seconds:g}s"


def latency_svg(overhead, title):
    """One panel per workload: the share of its requests in each bucket of the scraped histogram,
    with the median and the 99th percentile as the histogram gives them (a bucket's upper bound)."""
    panels = [(label + f" (route {path})", "requests", overhead["histograms"].get(name, []))
              for name, label, path, _ in COMPARED]
    if overhead["payment_calls"]:
        panels.append(("payment service POST /check_pay, its calls during check_pay", "calls", overhead["payment_calls"]))
    panels = [panel for panel in panels if panel[2] and panel[2][-1][1] > 0]
    left, right, top, panel_height, gap = 80, 30, 64, 150, 40
    width = 1000
    plot = width - left - right
    height = top + len(panels) * (panel_height + gap) + 10
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" '
           f'font-size="12">', f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="10" y="22" font-size="14" font-weight="bold">{html.escape(title)}</text>']
    out.append('<text x="10" y="40" fill="#444">From a request\'s first byte to its reply handed to the system; bars: the '
               'share in each bucket, by its upper bound; red: the 99th percentile\'s bucket.</text>')
    for index, (label, what, buckets) in enumerate(panels):
        y0 = top + index * (panel_height + gap)
        bars_top, bars_bottom = y0 + 22, y0 + panel_height - 20
        total = buckets[-1][1]
        counts, previous = [], 0
        for bound, cumulative in buckets:
            counts.append((bound, cumulative - previous))
            previous = cumulative
        p50, p99 = quantile(buckets, 0.5), quantile(buckets, 0.99)
        out.append(f'<text x="{left}" y="{y0 + 12}" font-weight="bold">{html.escape(label)}</text>')
        out.append(f'<text x="{width - right}" y="{y0 + 12}" text-anchor="end" fill="#444">{total:,.0f} {what} · '
                   f'p50 ≤ {fmt_bound(p50)} · p99 ≤ {fmt_bound(p99)}</text>')
        slot = plot / len(counts)
        for share in (0.5, 1.0):
            gy = bars_bottom - (bars_bottom - bars_top) * share
            out.append(f'<line x1="{left}" y1="{gy:.1f}" x2="{width - right}" y2="{gy:.1f}" stroke="#ddd"/>')
            out.append(f'<text x="{left - 6}" y="{gy + 4:.1f}" text-anchor="end" fill="#666">{share:.0%}</text>')
        out.append(f'<line x1="{left}" y1="{bars_bottom}" x2="{width - right}" y2="{bars_bottom}" stroke="#999"/>')
        for i, (bound, count) in enumerate(counts):
            share = count / total if total else 0
            x = left + i * slot
            h = (bars_bottom - bars_top) * share
            colour = "#d5533a" if bound == p99 and p99 != p50 else "#3a7bd5"
            if h > 0:
                out.append(f'<rect x="{x + 2:.1f}" y="{bars_bottom - h:.1f}" width="{slot - 4:.1f}" height="{max(h, 1):.1f}" '
                           f'fill="{colour}"/>')
            if share >= 0.005:
                out.append(f'<text x="{x + slot / 2:.1f}" y="{bars_bottom - h - 4:.1f}" text-anchor="middle" '
                           f'font-size="10">{share:.0%}</text>' if share >= 0.1 else
                           f'<text x="{x + slot / 2:.1f}" y="{bars_bottom - h - 4:.1f}" text-anchor="middle" '
                           f'font-size="10">{share:.1%}</text>')
            out.append(f'<text x="{x + slot / 2:.1f}" y="{bars_bottom + 14}" text-anchor="middle" fill="#666" '
                       f'font-size="10">{fmt_bound(bound)}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"
