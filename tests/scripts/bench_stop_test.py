#!/usr/bin/env python3
"""A benchmark program stopped from outside ends what it started: kestrune_bench_mcp_bench, once
the real application it started runs the reference MCP server, is sent SIGTERM, SIGINT or SIGHUP;
it exits as that signal would have ended it, and none of the processes below it (the application,
the application's MCP server, the SDK's client and its server) is left running.
Usage: bench_stop_test.py <build-dir>"""
import os
import signal
import subprocess
import sys
import time
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.abspath("build")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(BUILD, "bench", "kestrune_bench_mcp_bench")
REFERENCE = os.path.join(SOURCE, "tests", "mcp_reference", "node_modules", ".bin", "mcp-server-everything")


def stat_of(pid):
    """(state, parent) of a process, None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            line = f.read()
    except OSError:
        return None
    fields = line[line.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def live_descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            found = stat_of(int(entry))
            if found and found[0] not in ("Z", "X"):
                parents[int(entry)] = found[1]
    out, todo = [], [root]
    while todo:
        parent = todo.pop()
        for pid, ppid in parents.items():
            if ppid == parent:
                out.append(pid)
                todo.append(pid)
    return out


def alive(pid):
    found = stat_of(pid)
    return found is not None and found[0] not in ("Z", "X")


class BenchStopTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(BENCH):
            self.skipTest("the benchmarks are not built (Google Benchmark missing)")
        if not os.path.exists(REFERENCE):
            if os.environ.get("KESTRUNE_REQUIRE_MCP_REFERENCE") == "1":
                self.fail("the MCP reference packages are not installed (scripts/setup)")
            self.skipTest("the MCP reference packages are not installed (scripts/setup)")

    def test_a_stopped_run_leaves_nothing_running(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                bench = subprocess.Popen([BENCH, "--benchmark_filter=BM_AppCallToolVsSdk"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                below = []
                try:
                    # Until the application runs with its MCP server below it (a start, not a
                    # measured time).
                    deadline = time.monotonic() + 120
                    while time.monotonic() < deadline and bench.poll() is None:
                        below = live_descendants(bench.pid)
                        apps = [pid for pid in below if name_of(pid) == "kestrune"]
                        if apps and live_descendants(apps[0]):
                            break
                        time.sleep(0.1)
                    else:
                        self.fail("the application with its MCP server never ran below the benchmark")
                    below = live_descendants(bench.pid)
                    self.assertGreaterEqual(len(below), 3, below)
                    bench.send_signal(sig)
                    code = bench.wait(timeout=60)
                    self.assertEqual(code, 128 + sig)
                    # The pids taken before the stop, none alive (given a moment for init to reap).
                    deadline = time.monotonic() + 5
                    while time.monotonic() < deadline and any(alive(pid) for pid in below):
                        time.sleep(0.05)
                    left = [(pid, name_of(pid)) for pid in below if alive(pid)]
                    self.assertEqual(left, [])
                finally:
                    if bench.poll() is None:
                        bench.kill()
                        bench.wait()
                    # A failed stop leaves nothing behind for the next case either.
                    for pid in below:
                        if alive(pid):
                            os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
