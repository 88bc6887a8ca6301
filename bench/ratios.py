#!/usr/bin/env python3
"""Reads Google Benchmark's JSON output of orvane-bench and prints each measurement next
to its floor, as ratios of CPU time (the absolute numbers depend on the machine and on
the emulator; the ratios much less). With repetitions, the fastest repetitions are
compared: on a shared machine they are the least disturbed; the coefficient of variation
of each benchmark is printed beside them."""
import json
import sys

SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
# Which entry stands for a benchmark: a single run, else the fastest repetition.
PREFERENCE = {"iteration": 0, "median": 1, "min": 2}


def load(path):
    with open(path) as f:
        entries = json.load(f)["benchmarks"]
    runs, spread, fits, rank = {}, {}, {}, {}
    for e in entries:
        if e.get("error_occurred"):
            sys.exit(f"{e['name']}: {e.get('error_message', 'failed')}")
        kind = e.get("run_type")
        agg = e.get("aggregate_name")
        preference = PREFERENCE.get("iteration" if kind == "iteration" else agg)
        if preference is not None and preference >= rank.get(e["run_name"], -1):
            runs[e["run_name"]], rank[e["run_name"]] = e, preference
        elif agg == "cv":
            spread[e["run_name"]] = e["cpu_time"]
        elif agg == "BigO":
            fits.setdefault(e["run_name"], {})["coef"] = e["cpu_coefficient"], e.get("time_unit", "ns")
        elif agg == "RMS":
            fits.setdefault(e["run_name"], {})["rms"] = e["rms"]
    return runs, spread, fits


def seconds(run):
    return run["cpu_time"] * SCALE[run["time_unit"]]


def show(t):
    for unit, factor in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if t >= factor:
            return f"{t / factor:.3g} {unit}"
    return f"{t / 1e-9:.3g} ns"


def cv(spread, name):
    return f"{spread[name] * 100:.0f}%" if name in spread else "-"


def pairs(runs, measured, floor):
    prefix = measured + "/"
    args = sorted(int(n[len(prefix):]) for n in runs if n.startswith(prefix))
    return [(a, runs[f"{measured}/{a}"], runs.get(f"{floor}/{a}")) for a in args]


def linear_fit(points):
    """Least squares t = c * N through the origin, and its RMS relative to the mean time,
    as Google Benchmark defines them for oN."""
    coef = sum(n * t for n, t in points) / sum(n * n for n, _ in points)
    mean = sum(t for _, t in points) / len(points)
    rms = (sum((t - coef * n) ** 2 for n, t in points) / len(points)) ** 0.5 / mean
    return coef, rms


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(str(c).rjust(w) for c, w in zip(r, widths)))
    print()


def bare_call(runs):
    """CPU seconds of one bare host call: half the floor's element at its smallest size,
    where the host holds about as many live texts as during a command."""
    floors = pairs(runs, "TwoBareHostCalls", "TwoBareHostCalls")
    return seconds(floors[0][1]) / floors[0][0] / 2 if floors else None


def per_call(extra, calls, bare):
    """The extra time spread over the host calls that caused it, and that against a bare call."""
    if not calls:
        return ["-", "-"]
    each = extra / calls
    return [show(each) if each > 0 else "~0", f"{each / bare:.2f}x" if bare and each > 0 else "-"]


def main(path):
    runs, spread, fits = load(path)
    bare = bare_call(runs)

    rows, first = [], None
    for n, m, f in pairs(runs, "SetTextArrayParam", "TwoBareHostCalls"):
        per, floor = seconds(m) / n, (seconds(f) / n if f else None)
        first = first or per
        rows.append([n, show(per), show(floor) if floor else "-", f"{per / floor:.2f}x" if floor else "-",
                     f"{per / first:.2f}x", f"{m.get('calls/elem', 0):.3g}",
                     cv(spread, f"SetTextArrayParam/{n}"), cv(spread, f"TwoBareHostCalls/{n}")])
    if rows:
        print("SetTextArrayParam per element against its floor, two bare host calls (new text, dispose text)")
        table(["entries", "per element", "floor", "ratio", "vs smallest", "calls/elem", "cv", "floor cv"], rows)
        for name in ("SetTextArrayParam", "TwoBareHostCalls"):
            points = [(n, seconds(m)) for n, m, _ in pairs(runs, name, name)]
            if points:
                coef, rms = linear_fit(points)
                print(f"  {name} = {show(coef)} x N, RMS {rms * 100:.0f}% (fit over the table)", end="")
            if name in fits and "coef" in fits[name]:
                coef, unit = fits[name]["coef"]
                print(f"; Google Benchmark's oN fit over every repetition: {show(coef * SCALE[unit])} x N,"
                      f" RMS {fits[name].get('rms', 0) * 100:.0f}%", end="")
            print()
        print()

    rows = []
    for n, m, f in pairs(runs, "Command", "BareWalk"):
        calls = m.get("calls/adapter", 0) * n
        rows.append([n, show(seconds(m)), show(seconds(f)) if f else "-",
                     f"{seconds(m) / seconds(f):.2f}x" if f else "-", f"{calls:.0f}"]
                    + (per_call(seconds(m) - seconds(f), calls, bare) if f else ["-", "-"])
                    + [cv(spread, f"Command/{n}"), cv(spread, f"BareWalk/{n}")])
    if rows:
        print("Whole command over synthetic adapters against the bare walk over the same records;")
        print("the difference spread over the command's host calls, against one bare host call")
        table(["adapters", "command", "bare walk", "ratio", "host calls", "beyond walk/call", "vs bare call",
               "cv", "walk cv"], rows)

    real, query = runs.get("RealCommand"), runs.get("BareQuery")
    if real and query:
        calls = real.get("calls/run", 0)
        print("Real command on this machine against the bare adapter query;")
        print("the difference (walk and outputs) spread over the command's host calls")
        table(["adapters", "command", "bare query", "ratio", "host calls", "beyond query/call", "vs bare call",
               "cv", "query cv"],
              [[int(real.get("adapters", 0)), show(seconds(real)), show(seconds(query)),
                f"{seconds(real) / seconds(query):.2f}x", f"{calls:.0f}"]
               + per_call(seconds(real) - seconds(query), calls, bare)
               + [cv(spread, "RealCommand"), cv(spread, "BareQuery")]])


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "/dev/stdin")
