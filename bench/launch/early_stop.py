"""Stops at random moments of the start (not a test): starts the app again and again, each time on
a fresh profile, sends it SIGTERM a random 0-300 ms after its own code began (the moment it
catches the signal: loading its libraries before that takes a few hundred ms on a loaded machine)
and counts how each try ended. A stop is a Quit at any moment from there on: status 0 and one
line "SIGTERM received: quitting". Anything else (the start-up failure 101, another status, an
app that does not end) is a fault: that try's folder (its log, and its trace with --strace) is
kept in the folder printed at the end.

The tries run on an X server of the script's own that resets as its last client leaves, as
Xvfb and Xorg do unless started with -noreset (xvfb-run starts it so): tries that end while
others open the display make it reset then, as the programs of a desktop may. --display noreset
starts it with -noreset, --display env uses the DISPLAY given. --strace keeps, for each faulty
try, the trace of its main thread's calls on sockets (where the display is opened).

Runs inside the GUI test environment (a private session bus, a temporary HOME), as
bench_early_stop does. The figures for the record: a few thousand tries,
  tests/gui/run_gui_tests.sh build/src/app/vyr /tmp/a --bench $PWD/bench/launch/early_stop.py --tries 3000
with VYR_BENCH_SECONDS=3600 (about 25 min with 3 tries at a time on 8 cores).
Usage: early_stop.py [--tries N] [--parallel N] [--max-ms N] [--display reset|noreset|env]
                     [--keep DIR] [--strace] [--binary PATH]
"""
import argparse
import collections
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# How long a stopped app may take to end, with its saves, on a loaded machine.
END_BOUND = 60.0


def catches_sigterm(pid):
    """Whether `pid` has its SIGTERM handler in place: the program's first moment has run."""
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
    except OSError:
        pass
    return False


def app_child(pid, binary):
    """The child of `pid` running `binary`, or `pid` while there is none."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(k) for k in f.read().split()]
    except OSError:
        return pid
    for kid in kids:
        try:
            if os.path.realpath("/proc/%d/exe" % kid) == os.path.realpath(binary):
                return kid
        except OSError:
            continue
    return pid


def one_try(binary, tmp, index, max_ms, strace):
    """Starts the app on a fresh profile, stops it and answers (outcome, delay in ms, its folder)."""
    d = os.path.join(tmp, "try%05d" % index)
    home = os.path.join(d, "home")
    os.makedirs(os.path.join(d, "cwd"))
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
    })
    os.makedirs(home)
    argv = [binary]
    if strace:
        # The main thread's calls on sockets and the signals, stamped to the microsecond; a trace
        # of every thread slows the start down too much for the race to show.
        argv = ["strace", "-tt", "-qq", "-e", "trace=connect,writev,sendmsg,recvfrom,recvmsg,poll",
                "-o", os.path.join(d, "strace"), "--"] + argv
    delay = random.uniform(0, max_ms / 1000.0)
    with open(os.path.join(d, "app.log"), "wb") as log:
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env,
                             cwd=os.path.join(d, "cwd"), start_new_session=True)
        target = p.pid
        if strace:
            # The signal goes to the app, not to strace: its child running the app (strace starts
            # others of its own first).
            end = time.monotonic() + 10
            while target == p.pid and time.monotonic() < end:
                target = app_child(p.pid, binary)
                time.sleep(0.0005)
        # From the program's first moment on (its handler is in place).
        end = time.monotonic() + END_BOUND
        while not catches_sigterm(target) and p.poll() is None and time.monotonic() < end:
            time.sleep(0.0002)
        time.sleep(delay)
        try:
            os.kill(target, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            code = p.wait(timeout=END_BOUND)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            code = None
    with open(os.path.join(d, "app.log"), "rb") as f:
        text = f.read().decode("utf-8", "replace")
    if code is None:
        outcome = "did not end within %.0f s" % END_BOUND
    elif code == 0 and "SIGTERM received: quitting" in text and "panic" not in text:
        outcome = "quit (0)"
        if "the display did not open; trying again" in text:
            outcome += ", the display opened at a later try"
    elif code == 101:
        first = [l for l in text.splitlines() if "panic" in l]
        outcome = "panic (101): " + (first[0].split("panic:", 1)[-1].strip() if first else "?")
    else:
        outcome = "status %s" % code
    return outcome, delay * 1000.0, d


def own_display(reset):
    """Starts an X server of its own; answers (its process, its DISPLAY)."""
    r, w = os.pipe()
    argv = ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"]
    if not reset:
        argv.append("-noreset")
    xvfb = subprocess.Popen(argv, pass_fds=[w], stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            sys.exit("early_stop: Xvfb did not start")
        number += chunk
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tries", type=int, default=300)
    ap.add_argument("--parallel", type=int, default=3)
    ap.add_argument("--max-ms", type=float, default=300.0)
    ap.add_argument("--display", choices=["reset", "noreset", "env"], default="reset")
    ap.add_argument("--keep", default="")
    ap.add_argument("--strace", action="store_true")
    ap.add_argument("--binary", default=os.environ.get("VYR_BINARY", ""))
    args = ap.parse_args()
    if not args.binary:
        sys.exit("early_stop: no binary (--binary or VYR_BINARY)")
    # A SIGTERM (a bound on the run) still ends the X server of its own.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    xvfb = None
    if args.display != "env":
        xvfb, os.environ["DISPLAY"] = own_display(args.display == "reset")
    try:
        return run(args)
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


def run(args):
    keep = args.keep or tempfile.mkdtemp(prefix="vyr-early-stop-kept.")
    os.makedirs(keep, exist_ok=True)
    counts = collections.Counter()
    faults = []
    lock = threading.Lock()
    next_index = [0]
    started = time.monotonic()

    with tempfile.TemporaryDirectory(prefix="vyr-early-stop.") as tmp:
        def worker():
            while True:
                with lock:
                    if next_index[0] >= args.tries:
                        return
                    index = next_index[0]
                    next_index[0] += 1
                outcome, ms, d = one_try(args.binary, tmp, index, args.max_ms, args.strace)
                fault = not outcome.startswith("quit")
                if fault:
                    kept = os.path.join(keep, "try%05d-at-%03.0fms" % (index, ms))
                    shutil.copytree(d, kept, ignore=shutil.ignore_patterns("home"), symlinks=True)
                    state = os.path.join(d, "home", ".local", "state")
                    if os.path.isdir(state):
                        shutil.copytree(state, os.path.join(kept, "state"), symlinks=True)
                shutil.rmtree(d, ignore_errors=True)
                with lock:
                    counts[outcome] += 1
                    if fault:
                        faults.append((index, ms, outcome))
                        print("try %d at %.0f ms: %s" % (index, ms, outcome), flush=True)
                    done = sum(counts.values())
                    if done % 100 == 0:
                        print("%d tries, %.0f s" % (done, time.monotonic() - started), flush=True)

        threads = [threading.Thread(target=worker) for _ in range(args.parallel)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    total = sum(counts.values())
    print("early stop: %d tries in %.0f s, SIGTERM 0-%.0f ms after the first moment, %d at a time, "
          "display %s, load %.1f" % (total, time.monotonic() - started, args.max_ms, args.parallel,
                                     args.display, os.getloadavg()[0]))
    for outcome, n in counts.most_common():
        print("  %5d  %s" % (n, outcome))
    if faults:
        print("the logs of the %d faulty tries are in %s" % (len(faults), keep))
    else:
        shutil.rmtree(keep, ignore_errors=True)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
