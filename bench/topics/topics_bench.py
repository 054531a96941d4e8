"""Figures of many followed topics (not a test): the app following 1 and then 50 topics of the
development service, side by side with the ratio of 50 to 1.

- start-up CPU: CPU time of the app and its WebKit processes from their start until 10 s after
  the page loaded;
- idle, once every topic's gateway is connected and the start has settled: wake-ups (context
  switches, voluntary and not, of every thread) per second and CPU, over VYR_IDLE_SECONDS
  (default 60).

Goals: idle wake-ups that do not grow with the number of topics, idle CPU and start-up CPU with 50
topics at most 1.2x the 1-topic app. VYR_IDLE_ROUNDS (default 1) repeats the pair, interleaved,
on a loaded machine. Runs inside the GUI test environment (run by bench_topics)."""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["VYR_SOURCE_DIR"], "tests", "gui"))
sys.path.insert(0, os.path.join(os.environ["VYR_SOURCE_DIR"], "bench", "shell"))

from conftest import Session, wait_for  # noqa: E402
from shell_bench import children, name  # noqa: E402
from test_inbox_views import DevService, write_config  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
IDLE_SECONDS = float(os.environ.get("VYR_IDLE_SECONDS", "60"))
ROUNDS = int(os.environ.get("VYR_IDLE_ROUNDS", "1"))
AFTER_LOAD = 10.0  # seconds of the start counted after the page loaded
SETTLE = 5.0  # seconds between the last gateway connected and the idle window


class TopicsSession(Session):
    """An app whose settings follow `count` topics of a running development service."""

    def __init__(self, tmp, count):
        self.count = count
        super().__init__(tmp)

    def _start_services(self, notifications, watcher=True):
        super()._start_services(notifications, watcher)
        self.service = DevService(self.dir)
        self.procs.append(self.service.proc)
        self.topics = [self.service.topic("topic-%d" % i) for i in range(self.count)]
        write_config(self.config_dir, self.topics)
        self.env["SSL_CERT_FILE"] = self.service.ca


def processes(app_pid):
    """The app and its WebKit processes."""
    return [app_pid] + [p for p in children(app_pid) if name(p).startswith("WebKit")]


def cpu_seconds(pid):
    """User and system time of every thread of the process, living or ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
        return 0.0


def switches(pid):
    """Context switches of each living thread of the process, by thread id."""
    out = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, t)) as f:
                n = 0
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        n += int(line.split()[1])
                out[t] = n
        except OSError:
            pass
    return out


def switched(before, after):
    """Switches in between of the threads alive at both ends, and those begun since (a thread
    that ended in between takes its count with it; at idle there are few)."""
    return sum(n - before.get(t, 0) for t, n in after.items())


def measure(count):
    """One app following `count` topics: its start-up and idle figures."""
    with tempfile.TemporaryDirectory() as tmp:
        s = TopicsSession(tmp, count)
        try:
            loaded = s.driver.execute_script(
                "const n = performance.getEntriesByType('navigation')[0];"
                "return performance.timeOrigin + n.loadEventEnd;") / 1000.0
            time.sleep(max(0.0, loaded + AFTER_LOAD - time.time()))
            procs = processes(s.app.pid)
            start_cpu = {p: cpu_seconds(p) for p in procs}
            for t in s.topics:
                wait_for("the gateway of " + t, lambda t=t: s.service.connections(t) >= 1, timeout=60)
            time.sleep(SETTLE)
            procs = processes(s.app.pid)
            cpu0 = {p: cpu_seconds(p) for p in procs}
            sw0 = {p: switches(p) for p in procs}
            t0 = time.monotonic()
            time.sleep(IDLE_SECONDS)
            elapsed = time.monotonic() - t0
            idle = {}
            for p in procs:
                idle[p] = (switched(sw0[p], switches(p)) / elapsed, (cpu_seconds(p) - cpu0[p]) / elapsed * 100)
            app = s.app.pid
            return {
                "app_wakeups": idle[app][0],
                "app_cpu": idle[app][1],
                "start": sum(start_cpu.values()),
                "start_by": {name(p): start_cpu[p] for p in start_cpu},
                "wakeups": sum(v[0] for v in idle.values()),
                "cpu": sum(v[1] for v in idle.values()),
                "idle_by": {name(p): idle[p] for p in idle},
                "alive": s.app.poll() is None,
            }
        finally:
            s.stop()


def ratio(a, b):
    return b / a if a > 0 else float("inf")


def main():
    runs = {1: [], 50: []}
    for _ in range(ROUNDS):
        for count in (1, 50):
            runs[count].append(measure(count))
    mean = {c: {k: sum(r[k] for r in runs[c]) / len(runs[c]) for k in ("start", "wakeups", "cpu", "app_wakeups", "app_cpu")}
            for c in runs}
    print("followed topics: 1 against 50; %d round(s); idle window %.0f s; start-up = CPU from exec to "
          "%.0f s after the page loaded" % (ROUNDS, IDLE_SECONDS, AFTER_LOAD))
    print("%-34s %10s %10s %8s  %s" % ("figure", "1 topic", "50 topics", "50/1", "goal"))
    rows = [
        ("idle wake-ups (ctx switches) /s", "wakeups", "%10.1f", "not growing with topics"),
        ("idle CPU (% of a core)", "cpu", "%10.2f", "50/1 <= 1.2"),
        ("start-up CPU (s)", "start", "%10.2f", "50/1 <= 1.2"),
        # The app's own process, without WebKit's (whose idle figures vary more between runs).
        ("  app process: idle wake-ups /s", "app_wakeups", "%10.1f", ""),
        ("  app process: idle CPU (%)", "app_cpu", "%10.2f", ""),
    ]
    for label, key, fmt, goal in rows:
        print("%-34s %s %s %8.2f  %s" % (label, fmt % mean[1][key], fmt % mean[50][key],
                                         ratio(mean[1][key], mean[50][key]), goal))
    print("by process (last round): idle wake-ups/s, idle CPU %, start-up CPU s")
    for count in (1, 50):
        r = runs[count][-1]
        for proc, (w, c) in sorted(r["idle_by"].items()):
            print("  %2d topic(s) %-22s %8.1f %8.2f %8.2f" % (count, proc, w, c, r["start_by"].get(proc, 0.0)))
    alive = all(r["alive"] for c in runs for r in runs[c])
    print("apps alive to the end: %s" % alive)
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
