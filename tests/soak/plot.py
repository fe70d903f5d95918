#!/usr/bin/python3
"""Plots a soak report's samples: one PNG per program under DIR/plots, its threads and its
resident memory over the run, with the fault windows shaded (hostile peers red, process
faults grey).

Usage: plot.py DIR   (DIR holds samples.csv and faults.csv, as the soak writes them)
Prints the file names it wrote, one a line.
"""
import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def main(argv):
    folder = argv[1]
    samples = read(os.path.join(folder, "samples.csv"))
    faults = read(os.path.join(folder, "faults.csv"))
    programs = {}
    for row in samples:
        programs.setdefault(row["program"], []).append(row)
    out_dir = os.path.join(folder, "plots")
    os.makedirs(out_dir, exist_ok=True)
    for program, rows in sorted(programs.items()):
        t = [float(r["seconds"]) for r in rows]
        threads = [int(r["threads"]) for r in rows]
        resident = [int(r["resident_bytes"]) / (1 << 20) for r in rows]
        fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(10, 5.5))
        for axis in (top, bottom):
            for fault in faults:
                hostile = fault["hostile"] == "1"
                axis.axvspan(float(fault["from_seconds"]), float(fault["to_seconds"]),
                             color="tab:red" if hostile else "0.6",
                             alpha=0.15 if hostile else 0.25, linewidth=0)
            axis.grid(True, alpha=0.3)
        for fault in faults:
            top.annotate(fault["index"], (float(fault["from_seconds"]), 1.0),
                         xycoords=("data", "axes fraction"), xytext=(2, -10),
                         textcoords="offset points", fontsize=7, color="0.3")
        # A new process of the program starts a new line, so that a restart shows as a gap.
        start = 0
        for i in range(1, len(rows) + 1):
            if i == len(rows) or rows[i]["pid"] != rows[start]["pid"]:
                top.plot(t[start:i], threads[start:i], color="tab:blue", linewidth=1)
                bottom.plot(t[start:i], resident[start:i], color="tab:green", linewidth=1)
                start = i
        top.set_ylabel("threads")
        bottom.set_ylabel("resident memory (MiB)")
        bottom.set_xlabel("seconds since the start of the schedule")
        top.set_title(program)
        fig.tight_layout()
        name = program + ".png"
        fig.savefig(os.path.join(out_dir, name), dpi=90)
        plt.close(fig)
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
