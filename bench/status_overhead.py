#!/usr/bin/env python3
"""What a call through the Python package costs beside the same call from C.

Starts the emulated printer on a loopback port, in a driver namespace of its own, and times
in alternating rounds, on printer 1 in a transaction:

- PrtDeviceStatus with time-out 0 (one poll of the print unit on the line): from C
  (status_call_bench), through ctypes alone, and as ``printer.status()``;
- PrtGetEnvVars (the driver alone, no exchange with the printer): from C, through ctypes
  alone, and as ``printer.counters()``.

It prints nanoseconds a call (the median of the rounds), the ratios to C, the median of
each round's own ratio, and what printer.status() costs over the bare ctypes call when the
two are called in turn (the binding's own share, which a busy machine hardly sways).

    /usr/bin/python3 bench/status_overhead.py [--build build-release] [--calls 2000] [--rounds 5] [--cts 1|2]
"""

import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, List

SOURCE = Path(__file__).resolve().parents[1]


def per_call(fn: Callable[[], object], calls: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(calls):
        fn()
    return (time.perf_counter_ns() - start) / calls


def alternating(a: Callable[[], object], b: Callable[[], object], calls: int) -> float:
    """b's time over a's, the two called in turn: what b adds to a, whatever the line and
    the machine's load do meanwhile."""
    spent_a = spent_b = 0
    for _ in range(calls):
        t0 = time.perf_counter_ns()
        a()
        t1 = time.perf_counter_ns()
        b()
        t2 = time.perf_counter_ns()
        spent_a += t1 - t0
        spent_b += t2 - t1
    return spent_b / spent_a


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=str(SOURCE / "build-release"))
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cts", type=int, choices=(1, 2), default=2,
                        help="CTS mode of the line: 2 RTS held on (default), 1 the byte-paced handshake")
    args = parser.parse_args()
    build = Path(args.build).resolve()

    work = Path(tempfile.mkdtemp(prefix="status_overhead."))
    # The driver may make its runtime directory again as the process ends: one kept per user.
    runtime = Path(tempfile.gettempdir()) / f"prtstack-bench-{os.getuid()}"
    runtime.mkdir(mode=0o700, exist_ok=True)
    os.environ.update(
        PRT_NAMESPACE=f"bench{os.getpid()}",
        PRT_RUNTIME_DIR=str(runtime),
        PRT_STATE_DIR=str(runtime / "state"),
        PRT_CONFIG_DIR=str(work),
        PRTSTACK_LIBRARY_PATH=f"{build / 'prtapi'}:{build / 'kvr8260'}:{build / 'prtsvc'}",
    )
    sim = subprocess.Popen([str(build / "emulator" / "prtsim"), "--listen", "127.0.0.1:0"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert sim.stdout is not None
        address = sim.stdout.readline().split()[-1]
        (work / "registry.reg").write_text(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            f'[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS]\r\n"CTS_Line"=dword:{args.cts:08x}\r\n\r\n'
            '[HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS\\PRINTER_1]\r\n"ComPort"=dword:00000001\r\n\r\n'
            f'[HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports]\r\n"COM1"="rfc2217://{address}"\r\n'
        )
        sys.path.insert(0, str(SOURCE / "python"))
        import prtstack
        from prtstack import _lib

        results: Dict[str, List[float]] = {k: [] for k in
                                           ("c status", "ctypes status", "prtstack status",
                                            "c env", "ctypes env", "prtstack env")}
        binding: List[float] = []  # printer.status() over the bare ctypes call, in turn
        for _ in range(args.rounds):
            out = subprocess.run([str(build / "bench" / "status_call_bench"), str(args.calls)],
                                 capture_output=True, text=True, check=True).stdout
            fields = dict(item.split("=") for item in out.split())
            results["c status"].append(float(fields["status_ns"]))
            results["c env"].append(float(fields["env_ns"]))

            with prtstack.open(1, timeout_ms=2000) as printer, printer.transaction():
                printer.status()
                api = _lib.api()
                handle = printer.handle
                record = (ctypes.c_uint16 * 3)()
                length = ctypes.c_uint16(6)
                words = (ctypes.c_uint16 * 4)()

                def raw_status() -> object:
                    length.value = 6
                    return api.PrtDeviceStatus(handle, 1, 0, record, ctypes.byref(length))

                binding.append(alternating(raw_status, printer.status, args.calls))
                results["ctypes status"].append(per_call(raw_status, args.calls))
                results["prtstack status"].append(per_call(printer.status, args.calls))
                results["ctypes env"].append(per_call(lambda: api.PrtGetEnvVars(handle, 1, words, 0), args.calls))
                results["prtstack env"].append(per_call(printer.counters, args.calls))
    finally:
        if sim.stdin is not None:
            sim.stdin.close()
        sim.wait()
        shutil.rmtree(work, ignore_errors=True)

    median = {k: statistics.median(v) for k, v in results.items()}
    print(f"{args.calls} calls x {args.rounds} rounds, CTS mode {args.cts}; nanoseconds a call (median of rounds)")
    for call in ("status", "env"):
        c = median[f"c {call}"]
        what = "PrtDeviceStatus (one poll on the line)" if call == "status" else "PrtGetEnvVars (no exchange)"
        print(f"{what}:")
        print(f"  C                 {c:12.0f}")
        for way in ("ctypes", "prtstack"):
            value = median[f"{way} {call}"]
            # Each round times C and Python back to back: the median of the rounds' own
            # ratios is less swayed by a busy machine than the ratio of the medians.
            rounds = statistics.median(
                p / q for p, q in zip(results[f"{way} {call}"], results[f"c {call}"])
            )
            print(f"  {way:<17} {value:12.0f}   ratio {value / c:6.2f}   +{value - c:.0f} ns"
                  f"   (median ratio of the rounds {rounds:.2f})")
    print(f"printer.status() over the bare ctypes call, called in turn: {statistics.median(binding):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
