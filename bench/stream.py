#!/usr/bin/env python3
"""Streamed estimates from Parquet files against pyarrow's own scan of the same column.

The benchmark writes N rows of float64 (normal) into Parquet files under a temporary folder on
local disk, and deletes them after. Each side runs in a process of its own, rounds interleaved:

- floor:     ``pyarrow.dataset`` scanning the column, ``pyarrow.compute.sum`` of each batch (the
             I/O floor: reading and decoding the column once, nothing kept)
- stream:    ``lumivex._stream.estimate_files`` in one process (two passes over the batches)
- cluster:   ``lumivex._dask.estimate_files`` on a ``distributed.LocalCluster`` of WORKERS
             worker processes of one thread each (one task per file and pass); the cluster's
             start is timed apart

Every side uses at most WORKERS cores, and glibc's fixed mmap threshold of the command line's
streaming (MALLOC_MMAP_THRESHOLD_). The goals: each estimate at most 1.5 times two floor
scans (two passes read the data twice); peak resident memory under 1 GB for the process and
for each worker. The figures are medians of wall time and of peak RSS (wait4; the workers'
own getrusage).

Usage: python bench/stream.py [--sizes 1e8,1e9] [--repeats N] [--workers 4] [--quick]
"""

import argparse
import json
import os
import platform
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from _memory import run_measured

SEED = 20261226
ROWS_PER_FILE = 2_500_000
ROW_GROUP = 1 << 20
TIME_GOAL = 1.5  # against two floor scans
MEMORY_GOAL_MB = 1024

COMMON = r"""
import json, os, resource, sys, time
workers = int(sys.argv[2])
import pyarrow as pa
pa.set_cpu_count(workers)
"""

FLOOR = COMMON + r"""
import pyarrow.compute as pc
import pyarrow.dataset as ds
start = time.perf_counter()
total = 0.0
for batch in ds.dataset(sys.argv[1], format="parquet").to_batches(columns=["x"]):
    total += pc.sum(batch.column(0)).as_py() or 0.0
print(json.dumps({"seconds": time.perf_counter() - start}))
"""

STREAM = COMMON + r"""
from lumivex import _stream
start = time.perf_counter()
est = _stream.estimate_files(sys.argv[1], _stream.Fields("x"), _stream.Settings(),
                             threads=workers)
assert est.rows == int(sys.argv[3]), est.rows
print(json.dumps({"seconds": time.perf_counter() - start}))
"""

CLUSTER = COMMON + r"""
import logging
from distributed import Client, LocalCluster
from lumivex import _dask, _stream

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

if __name__ == "__main__":
    begun = time.perf_counter()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=":0", memory_limit="2GiB",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        client.run(lambda: __import__("lumivex._density"))
        start = time.perf_counter()
        est = _dask.estimate_files(_stream.file_source(sys.argv[1]), _stream.Fields("x"),
                                   _stream.Settings())
        seconds = time.perf_counter() - start
        assert est.rows == int(sys.argv[3]), est.rows
        workers_mb = list(client.run(peak_mb).values())
    print(json.dumps({"seconds": seconds, "start": start - begun, "workers_mb": workers_mb}))
"""

SIDES = {"floor": FLOOR, "stream": STREAM, "cluster": CLUSTER}


def write_files(folder, n, rng):
    """n rows of float64 in files of ROWS_PER_FILE rows."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    written = 0
    index = 0
    while written < n:
        size = min(ROWS_PER_FILE, n - written)
        table = pa.table({"x": rng.standard_normal(size)})
        pq.write_table(table, folder / f"part-{index:05d}.parquet", row_group_size=ROW_GROUP)
        written += size
        index += 1


def measure(side, folder, n, workers):
    """The child's report, with its peak RSS in MB."""
    # glibc's heap as the command line sets it for streaming (lumivex/cli/stream.py), for
    # every side and the cluster's workers alike
    argv = [sys.executable, "-c", SIDES[side], str(folder), str(workers), str(n)]
    _, mb, out = run_measured(argv, side, {"MALLOC_MMAP_THRESHOLD_": "131072"})
    report = json.loads(out.strip().splitlines()[-1])
    report["mb"] = mb
    return report


def compare(n, folder, repeats, workers):
    reports = {side: [] for side in SIDES}
    for _ in range(repeats):
        for side in SIDES:
            reports[side].append(measure(side, folder, n, workers))
    med = {side: {key: float(np.median([r[key] for r in runs]))
                  for key in ("seconds", "mb")} for side, runs in reports.items()}
    workers_mb = max(max(r["workers_mb"]) for r in reports["cluster"])
    start = float(np.median([r["start"] for r in reports["cluster"]]))
    floor = med["floor"]["seconds"]
    label = f"1e{int(round(np.log10(n)))}"
    print(f"| {label} | {floor:.2f} | {med['floor']['mb']:.0f} | "
          f"{med['stream']['seconds']:.2f} | {med['stream']['seconds'] / (2 * floor):.2f} "
          f"{mark(med['stream']['seconds'] / (2 * floor) <= TIME_GOAL)} | "
          f"{med['stream']['mb']:.0f} {mark(med['stream']['mb'] < MEMORY_GOAL_MB)} | "
          f"{med['cluster']['seconds']:.2f} (+{start:.1f} start) | "
          f"{med['cluster']['seconds'] / (2 * floor):.2f} "
          f"{mark(med['cluster']['seconds'] / (2 * floor) <= TIME_GOAL)} | "
          f"{med['cluster']['mb']:.0f} / {workers_mb:.0f} "
          f"{mark(max(med['cluster']['mb'], workers_mb) < MEMORY_GOAL_MB)} |", flush=True)


def mark(ok):
    return "ok" if ok else "MISSED"


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1e8", help="comma-separated row counts")
    parser.add_argument("--repeats", type=int, default=3, help="rounds per size")
    parser.add_argument("--workers", type=int, default=4,
                        help="cores for each side: threads, or cluster workers")
    parser.add_argument("--dir", default=None,
                        help="where the files go (default: the system's temporary folder)")
    parser.add_argument("--quick", action="store_true",
                        help="one small size, one round, to check that it runs")
    args = parser.parse_args(argv)
    args.sizes = [int(float(s)) for s in args.sizes.split(",")]
    if args.quick:
        args.sizes, args.repeats = [10 ** 6], 1
    return args


def main(argv=None):
    args = parse_args(argv)
    import dask
    import pyarrow as pa

    print(f"lumivex streaming benchmark: Python {platform.python_version()}, "
          f"numpy {np.__version__}, pyarrow {pa.__version__}, dask {dask.__version__}, "
          f"{args.workers} of {os.cpu_count() or 0} CPUs; medians of {args.repeats} "
          "interleaved rounds")
    print("| rows | floor s | floor MB | stream s | / 2 floors | stream MB | cluster s "
          "| / 2 floors | client / worker MB |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    rng = np.random.default_rng(SEED)
    for n in args.sizes:
        folder = Path(tempfile.mkdtemp(prefix="lumivex-stream-", dir=args.dir))
        try:
            begun = time.perf_counter()
            write_files(folder, n, rng)
            print(f"(wrote {n:,} rows in {time.perf_counter() - begun:.0f} s)",
                  file=sys.stderr, flush=True)
            compare(n, folder, args.repeats, args.workers)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
