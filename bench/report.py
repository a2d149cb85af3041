#!/usr/bin/env python3
"""Turns lvpm_bench's JSON output into the README table and the cost plot.

    report.py RESULTS.json [--png cost_per_row.png] [--table] [--also LABEL=JSON]

The plot shows the cost of one listing row against the number of rows, for
the library and the floor, on a logarithmic row axis: flat lines mean linear
growth.

"list" and "download" runs use the lending transport (the host's preloaded
answer itself); "list_copy" and "download_copy" the same calls through a
transport that mallocs a copy of the answer per call.
"""
import argparse
import json
import re
import sys
from collections import defaultdict

NAME = re.compile(r"^(floor|list|list_copy)/(\w+)/(\d+)")
DIRECT = re.compile(r"^(floor|download|download_copy)/directdl/(\d+)")
THREADS = re.compile(r"^threads/(\w+)/.*threads:(\d+)")


def load(path):
    """The context and one run per benchmark: the median when the run was
    repeated (--benchmark_repetitions), else the run itself. Each run's name
    is the benchmark's own name, without aggregate suffixes."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    chosen = {}
    order = []
    for b in doc["benchmarks"]:
        key = b.get("run_name", b["name"])
        median = b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"
        if b.get("run_type") == "aggregate" and not median:
            continue
        if key not in chosen:
            order.append(key)
        if median or key not in chosen:
            chosen[key] = dict(b, name=key)
    return doc.get("context", {}), [chosen[k] for k in order]


def ns(run):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
    return run["real_time"] * scale


def listings(runs):
    """{kind: {rows: {"floor": run, "list": run, "list_copy": run}}}"""
    out = defaultdict(lambda: defaultdict(dict))
    for r in runs:
        m = NAME.match(r["name"])
        if m and not r.get("error_occurred"):
            out[m.group(2)][int(m.group(3))][m.group(1)] = r
    return out


def fmt_rows(n):
    return f"{n // 1000:,}k" if n >= 1000 else str(n)


def table(ctx, runs):
    lines = []
    cores = ctx.get("num_cpus", "?")
    mhz = ctx.get("mhz_per_cpu", "?")
    lines.append(f"Machine: {cores} cores at {mhz} MHz; build type Release; "
                 f"heap accounting: {ctx.get('heap_accounting', '?')}.")
    lines.append("")
    lines.append("| listing | rows | answer MB | library ms | floor ms | x floor "
                 "| ns/row library | ns/row floor | MB/s library | page faults library / floor "
                 "| peak MB library / floor | (peak - floor peak) / output "
                 "| copying transport: ms | x floor | page faults |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    data = listings(runs)
    for kind in ("files", "folder", "transfers"):
        for n in sorted(data.get(kind, {})):
            pair = data[kind][n]
            lib, flo = pair.get("list"), pair.get("floor")
            if not lib or not flo:
                continue
            cp = pair.get("list_copy")
            copy_cols = (f"| {ns(cp) / 1e6:.2f} | {ns(cp) / ns(flo):.2f} "
                         f"| {cp.get('faults', 0):,.0f} |" if cp else "| | | |")
            lines.append(
                f"| {kind} | {fmt_rows(n)} | {lib['answer_MB']:.1f} "
                f"| {ns(lib) / 1e6:.2f} | {ns(flo) / 1e6:.2f} | {ns(lib) / ns(flo):.2f} "
                f"| {ns(lib) / n:.0f} | {ns(flo) / n:.0f} "
                f"| {lib['bytes_per_second'] / 1e6:.0f} "
                f"| {lib.get('faults', 0):,.0f} / {flo.get('faults', 0):,.0f} "
                f"| {lib.get('peak_MB', float('nan')):.1f} / {flo.get('peak_MB', float('nan')):.1f} "
                f"| {(lib.get('peak_MB', float('nan')) - flo.get('peak_MB', float('nan'))) / lib['output_MB']:.2f} "
                + copy_cols)
    lines.append("")
    for kind in ("files", "folder", "transfers"):
        by_n = data.get(kind, {})
        ends = [by_n.get(10_000, {}), by_n.get(1_000_000, {})]
        if all("list" in e and "floor" in e for e in ends):
            grow = {who: (ns(ends[1][who]) / 1_000_000) / (ns(ends[0][who]) / 10_000) - 1
                    for who in ("list", "floor")}
            lines.append(f"- {kind}: cost per row from 10k to 1M rows grows by "
                         f"{grow['list'] * 100:.0f}% (library) and "
                         f"{grow['floor'] * 100:.0f}% (floor)")
    lines.append("")
    direct = {}
    for r in runs:
        m = DIRECT.match(r["name"])
        if m and not r.get("error_occurred"):
            direct.setdefault(int(m.group(2)), {})[m.group(1)] = r
    if any("floor" in p and len(p) >= 2 for p in direct.values()):
        lines.append("| download over transfer/directdl | transport | answer MB | library ms "
                     "| floor ms | x floor | page faults library / floor |")
        lines.append("|---|---|---:|---:|---:|---:|---:|")
        for n, p in sorted(direct.items()):
            flo = p.get("floor")
            if not flo:
                continue
            for who, how in (("download", "lending"), ("download_copy", "copying")):
                lib = p.get(who)
                if not lib:
                    continue
                lines.append(f"| {fmt_rows(n)} rows | {how} | {lib['answer_MB']:.1f} "
                             f"| {ns(lib) / 1e6:.2f} | {ns(flo) / 1e6:.2f} "
                             f"| {ns(lib) / ns(flo):.2f} "
                             f"| {lib.get('faults', 0):,.0f} / {flo.get('faults', 0):,.0f} |")
        lines.append("")
    lines.append("| call | time | per second |")
    lines.append("|---|---:|---:|")
    for r in runs:
        if r["name"].startswith(("call/", "piece/")) and not r.get("error_occurred"):
            rate = r.get("items_per_second", 0)
            extra = ""
            if "bytes_per_second" in r and r["name"].startswith("piece/"):
                extra = f", {r['bytes_per_second'] / 1e6:.0f} MB/s"
            lines.append(f"| {r['name']} | {r['real_time']:.0f} {r['time_unit']} "
                         f"| {rate:,.0f} items{extra} |")
    lines.append("")
    thr = defaultdict(dict)
    for r in runs:
        m = THREADS.match(r["name"])
        if m and not r.get("error_occurred"):
            thr[m.group(1)][int(m.group(2))] = r.get("items_per_second", 0)
    if thr:
        counts = sorted({t for v in thr.values() for t in v})
        lines.append("| operation (calls/s, all threads) | " +
                     " | ".join(f"{t} thr" for t in counts) + " | speed-up at "
                     f"{counts[-1]} |")
        lines.append("|---|" + "---:|" * (len(counts) + 1))
        for op, v in thr.items():
            base = v.get(1) or 1
            lines.append(f"| {op} | " + " | ".join(f"{v.get(t, 0):,.0f}" for t in counts) +
                         f" | {v.get(counts[-1], 0) / base:.1f}x |")
    return "\n".join(lines)


def plot(runs, png, extra=()):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    data = listings(runs)
    kinds = [k for k in ("files", "folder", "transfers") if k in data]
    fig, axes = plt.subplots(1, len(kinds), figsize=(4.2 * len(kinds), 4.2),
                             squeeze=False)
    series = [("library", runs, "list", "-o", "tab:blue"),
              ("library, copying transport", runs, "list_copy", "-.v", "tab:green"),
              ("floor", runs, "floor", "--s", "tab:gray")]
    for label, other in extra:
        series.append((f"library, {label}", other, "list", ":^", "tab:orange"))
    for ax, kind in zip(axes[0], kinds):
        for label, rs, who, style, colour in series:
            by_n = listings(rs).get(kind, {})
            pts = [(n, ns(by_n[n][who]) / n) for n in sorted(by_n) if who in by_n[n]]
            if pts:
                ax.plot([p[0] for p in pts], [p[1] for p in pts], style,
                        color=colour, label=label)
        ax.set_xscale("log")
        ax.set_ylim(bottom=0)
        ax.set_title(f"{kind} listing")
        ax.set_xlabel("rows in the answer")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("ns per row (one call)")
    axes[0][0].legend(fontsize="small")
    fig.suptitle("Cost per row against rows: a flat line is linear growth")
    fig.tight_layout()
    fig.savefig(png, dpi=100)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--png")
    ap.add_argument("--table", action="store_true")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=JSON",
                    help="another run to tabulate and overlay, e.g. with huge pages")
    a = ap.parse_args()
    ctx, runs = load(a.results)
    extra = []
    for item in a.also:
        label, _, path = item.partition("=")
        extra.append((label, load(path)[1]))
    if a.table:
        print(table(ctx, runs))
        for label, other in extra:
            print(f"\n### {label}\n")
            print(table(ctx, other).split("\n\n| call |")[0])
    if a.png:
        plot(runs, a.png, extra)
    return 0


if __name__ == "__main__":
    sys.exit(main())
