"""Figures of the desktop shell (not a test): start to page loaded, resident memory of the app
and of WebKit's processes at idle, idle CPU over 10 s, and the invoke round trip.
Runs inside the GUI test environment (run by bench_shell)."""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["VYR_SOURCE_DIR"], "tests", "gui"))

from conftest import Session, wait_for  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    out.append(int(d))
            except OSError:
                pass
    return out


def name(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        starts = []
        for run in range(3):
            d = os.path.join(tmp, "run%d" % run)
            os.makedirs(d)
            t0 = time.time()
            s = Session(d)
            try:
                loaded = s.driver.execute_script(
                    "const n = performance.getEntriesByType('navigation')[0];"
                    "return performance.timeOrigin + n.loadEventEnd;") / 1000.0
                starts.append((loaded - t0) * 1000)
                if run < 2:
                    continue
                procs = [s.app.pid] + [p for p in children(s.app.pid) if name(p).startswith("WebKit")]
                time.sleep(5)
                print("resident memory at idle:")
                for p in procs:
                    print("  %-22s %7.1f MB" % (name(p), rss_kb(p) / 1024))
                before = {p: cpu_ticks(p) for p in procs}
                time.sleep(10)
                print("idle CPU over 10 s:")
                for p in procs:
                    used = (cpu_ticks(p) - before[p]) / TICK
                    print("  %-22s %6.2f s (%.2f %%)" % (name(p), used, used * 10))
                for cmd in ("Get_config", "get_config"):
                    per = s.driver.execute_async_script(
                        "const done = arguments[1]; const n = 500; const t = performance.now();"
                        "(async () => { for (let i = 0; i < n; i++) { try { await window.vyr.invoke(arguments[0]); }"
                        " catch (e) {} } done((performance.now() - t) / n); })();", cmd)
                    what = "unknown command (main thread only)" if cmd == "Get_config" else "get_config (a task)"
                    print("invoke round trip, %s: %.3f ms (500 in a row)" % (what, per))
            finally:
                s.stop()
        print("start to page loaded: " + ", ".join("%.0f ms" % x for x in starts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
