#!/usr/bin/env python3
"""The command line against pandas.read_csv + kdeplot + save, side by side.

Each side runs in a process of its own, started from the same interpreter:

- cli:      ``python -m lumivex kde FILE --column value [--label group]``
- baseline: ``pandas.read_csv(FILE, usecols=...)``, the same ``kdeplot`` call
  on the columns' arrays and ``Figure.save`` to the same kind of page.

The file is a 3-column CSV (lognormal values, CLASSES text classes, one
column neither side plots). Rounds interleave the two sides; the figures are
medians of wall time and of peak resident memory (the process's maximum
RSS, from wait4), and their ratios.

Usage: python bench/cli.py [--sizes 1e6,1e7] [--repeats N] [--quick]
"""

import argparse
import os
import platform
import sys
import tempfile
from pathlib import Path

import numpy as np
from _memory import run_measured

CLASSES = 5
SEED = 20240601
GOAL = 1.2

BASELINE = r"""
import sys, warnings
import pandas as pd
from lumivex.plot.plots.densityplot import kdeplot
path, out, label = sys.argv[1], sys.argv[2], sys.argv[3] or None
columns = ["value"] if label is None else ["value", label]
frame = pd.read_csv(path, usecols=columns)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    fig = kdeplot(frame["value"].to_numpy(),
                  label=None if label is None else frame[label].to_numpy())
fig.save(out, title="value", xlabel="value")
"""


def write_table(path, n, rng):
    """The benchmark's CSV: value (lognormal), group (text), other (normal)."""
    import pandas as pd

    names = np.array(["alpha", "beta", "gamma", "delta", "epsilon"][:CLASSES])
    pd.DataFrame(
        {
            "value": rng.lognormal(0.0, 1.0, n),
            "group": names[rng.integers(0, CLASSES, n)],
            "other": rng.standard_normal(n),
        }
    ).to_csv(path, index=False)


def sides(path, out, label):
    cli = [sys.executable, "-m", "lumivex", "kde", str(path), "--column", "value",
           "-o", str(out)]
    if label:
        cli += ["--label", label]
    baseline = [sys.executable, "-c", BASELINE, str(path), str(out), label or ""]
    return cli, baseline


def compare(n, path, out, repeats):
    rows = []
    for label in ("group", None):
        cli, baseline = sides(path, out, label)
        samples = {"cli": [], "baseline": []}
        for _ in range(repeats):
            samples["cli"].append(run_measured(cli, "cli")[:2])
            samples["baseline"].append(run_measured(baseline, "baseline")[:2])
        med = {k: np.median(np.array(v), axis=0) for k, v in samples.items()}
        rows.append((label, med["cli"], med["baseline"]))
    for label, (t_cli, m_cli), (t_base, m_base) in rows:
        time_ratio, memory_ratio = t_cli / t_base, m_cli / m_base
        rows_label = f"1e{int(round(np.log10(n)))}"
        classes = "--label group" if label else "no label"
        print(f"{rows_label:>6} {classes:<13} {t_cli:8.2f} {t_base:8.2f} {time_ratio:7.3f} "
              f"{mark(time_ratio)} {m_cli:9.0f} {m_base:9.0f} {memory_ratio:7.3f} "
              f"{mark(memory_ratio)}")


def mark(ratio):
    return "ok    " if ratio <= GOAL else "MISSED"


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1e6,1e7",
                        help="comma-separated row counts (default: 1e6,1e7)")
    parser.add_argument("--repeats", type=int, default=3, help="rounds per size")
    parser.add_argument("--quick", action="store_true",
                        help="one small size, one round, to check that it runs")
    args = parser.parse_args(argv)
    args.sizes = [int(float(s)) for s in args.sizes.split(",")]
    if args.quick:
        args.sizes, args.repeats = [10 ** 4], 1
    return args


def main(argv=None):
    args = parse_args(argv)
    import pandas as pd
    import pyarrow as pa

    print(f"lumivex command line benchmark: Python {platform.python_version()}, "
          f"numpy {np.__version__}, pandas {pd.__version__}, pyarrow {pa.__version__}, "
          f"{os.cpu_count() or 0} CPUs")
    print(f"medians of {args.repeats} interleaved rounds; goal: cli / baseline <= {GOAL:.1f} "
          "in time and peak memory")
    print(f"{'rows':>6} {'classes':<13} {'cli s':>8} {'base s':>8} {'time':>7} {'':>6} "
          f"{'cli MB':>9} {'base MB':>9} {'memory':>7}")
    rng = np.random.default_rng(SEED)
    with tempfile.TemporaryDirectory(prefix="lumivex-bench-") as folder:
        for n in args.sizes:
            path = Path(folder) / "table.csv"
            write_table(path, n, rng)
            compare(n, path, Path(folder) / "page.html", args.repeats)
            path.unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main())
