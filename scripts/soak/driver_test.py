#!/usr/bin/python3
"""The soak driver's own accounting, with small stand-in programs instead of the node: which
process ends count as crashes, how often, and that a restart never leaves a second copy running.

Usage: driver_test.py (soak.py is found beside this file). Status 0 when every case holds.
"""

import argparse
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no cache files beside the sources
sys.path.insert(0, HERE)
import soak  # noqa: E402

failures = []


def expect(what, got, wanted):
    if got != wanted:
        failures.append(f"{what}: got {got!r}, expected {wanted!r}")


def make_soak():
    s = soak.Soak(argparse.Namespace(seed=7, fault_window_seconds=1.0))
    os.makedirs(s.work)
    os.makedirs(s.logs)
    return s


def service(s, name, script):
    """A stand-in that ends with status 0 on SIGINT, says it is ready, then waits for the file
    "go" before its script (so that an own end comes after the start, when the test says)."""
    try:
        os.remove(os.path.join(s.work, "go"))
    except OSError:
        pass
    wait = "n=0; while [ ! -e go ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done; "
    argv = ["/bin/sh", "-c", "trap 'exit 0' INT; echo ready; " + wait + script]
    return soak.Service(s, name, argv, "ready", os.path.join(s.logs, name))


def go(s):
    open(os.path.join(s.work, "go"), "w").close()


def own_ends():
    """An end the program chose itself, just before the driver's kill or stop, is a crash;
    the driver's own kill of a live process is not; one end is counted once."""
    s = make_soak()
    try:
        cases = [
            # (what, program, driver's step, crashes, stop's answer)
            ("kill9 of a live node", "exec sleep 30", "kill9", 0, None),
            ("kill9 after the node exited 3", "exit 3", "kill9", 1, None),
            ("stop of a live node", "while :; do sleep 0.05; done", "stop", 0, True),
            ("stop after the node exited 0", "exit 0", "stop", 1, None),
            ("stop after the node exited 5", "exit 5", "stop", 1, None),
        ]
        for what, script, step, crashes, answer in cases:
            s.crashes = []
            svc = service(s, "node", script)
            svc.start()
            if "exit" in script:
                go(s)
                svc.proc.wait()
            got = svc.kill9() if step == "kill9" else svc.stop()
            expect(what + ": crashes", len(s.crashes), crashes)
            if step == "stop":
                expect(what + ": stop's answer", got, answer)
            svc.stop()
        # The watcher counted the end first; the driver's kill right after adds nothing.
        s.crashes = []
        svc = service(s, "custodian", "exit 4")
        svc.start()
        go(s)
        svc.proc.wait()
        s.note_end(svc, svc.proc)
        svc.kill9()
        expect("an end seen by the watcher and by kill9: crashes", len(s.crashes), 1)
        expect("the crash names its status", "status 4" in s.crashes[0], True)
    finally:
        shutil.rmtree(s.tmp, ignore_errors=True)


def one_restart():
    """A custodian ends on its own, the watcher sees it, and a scheduled fault kills and
    restarts it before the watcher acts: the watcher then leaves the new run alone, so one copy
    serves and every other started copy has ended."""
    s = make_soak()
    started = []
    try:
        svc = service(s, "custodian", "exit 9")
        s.node, s.custodian = None, svc
        first_start = svc.start

        def start(timeout=120):
            first_start(timeout)
            started.append(svc.proc)
        svc.start = start
        svc.start()
        seen = svc.proc
        go(s)
        seen.wait()  # the watcher's look: ended, not by the driver
        os.remove(os.path.join(s.work, "go"))
        s.fault("custodian")
        expect("the watcher's restart after the fault's", s.revive(svc, seen), True)
        live = [p.pid for p in started if p.poll() is None]
        expect("copies still running", len(live), 1)
        expect("the one running is the service's", live == [svc.proc.pid], True)
        expect("crashes", len(s.crashes), 1)
        expect("kills and restarts", (s.kills["custodian"], s.survived["custodian"]), (1, 1))
        # A crash of the new run is the watcher's to revive.
        go(s)
        svc.proc.wait()
        os.remove(os.path.join(s.work, "go"))
        expect("a revival of the run the fault started", s.revive(svc, svc.proc), True)
        expect("copies still running after it", len([p for p in started if p.poll() is None]),
               1)
        expect("crashes after it", len(s.crashes), 2)
    finally:
        for p in started:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(s.tmp, ignore_errors=True)


def hostile_status():
    """A hostile run counts as "acked" only when the tool ended with status 0; its lines are
    counted either way."""
    s = make_soak()
    try:
        s.port, s.key_file, s.base_env = 1, "/dev/null", dict(os.environ)
        tool = os.path.join(s.tmp, "tool.sh")
        cases = [(0, "acked"), (6, "unknown"), (4, "unknown")]
        for status, state in cases:
            with open(tool, "w") as f:
                f.write(f"#!/bin/sh\necho 'cbor zinq/sparql/1 closed'\n"
                        f"echo 'bind failed' >&2\nexit {status}\n")
            os.chmod(tool, 0o700)
            s.args.hostile_client = tool
            s.ops = {}
            s.hostile_tool("cbor", 1)
            counts = s.ops.get("hostile-cbor", {})
            expect(f"hostile run of status {status}", counts.get(state), 1)
        expect("hostile lines counted", s.hostile.get("cbor"), {"closed": 3})
        expect("the first failure kept", "status 6" in s.first_errors.get("hostile-cbor", ""),
               True)
    finally:
        shutil.rmtree(s.tmp, ignore_errors=True)


def main():
    own_ends()
    one_restart()
    hostile_status()
    for line in failures:
        print("FAIL: " + line)
    print("ok" if not failures else f"{len(failures)} case(s) failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
