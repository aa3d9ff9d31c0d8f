#!/usr/bin/env python3
"""Ratios of the Ours/... and OpenSSL/... pairs in a Google Benchmark JSON file.

    build-bench/bench/bench --benchmark_enable_random_interleaving=true \
        --benchmark_repetitions=30 --benchmark_min_time=0.05 --benchmark_format=json > bench.json
    bench/ratios.py bench.json

Times are CPU times per iteration (not wall time, so that other load on the machine matters
less).  For each benchmark the best (minimum) and the median over the repetitions are shown;
a ratio is OpenSSL's time divided by ours, above 1 meaning ours is faster.
"""
import json
import statistics
import sys


def main(path):
    with open(path) as f:
        report = json.load(f)
    times = {}
    sizes = {}
    for b in report["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        times.setdefault(name, []).append(b["cpu_time"])
        sizes[name] = (b["time_unit"], b.get("bytes_per_second") is not None)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

    def show(name, t):
        unit, is_rate = sizes[name]
        if is_rate:
            size = int(name.rsplit("/", 1)[1])
            return f"{size / (t * scale[unit]) / 1e6:8.0f} MB/s"
        return f"{t:8.1f} {unit}/op"

    print(f"{'benchmark':22} {'ours best':>14} {'OpenSSL best':>14} {'ratio best':>10}"
          f" {'ratio median':>12} {'n':>3}")
    def order(name):  # the registration order of bench.cpp, sizes ascending
        family, _, size = name[len("Ours/"):].partition("/")
        families = ["SHA1", "SHA1_portable", "DES_key_and_block", "Base64_encode",
                    "Base64_decode"]
        rank = families.index(family) if family in families else len(families)
        return (rank, family, int(size) if size.isdigit() else 0)

    for name in sorted((n for n in times if n.startswith("Ours/")), key=order):
        ours = times[name]
        # The portable SHA-1 path is compared with the same OpenSSL SHA-1.
        other_name = "OpenSSL/" + name[len("Ours/"):].replace("SHA1_portable", "SHA1")
        other = times.get(other_name)
        if other is None:
            continue
        best = min(other) / min(ours)
        median = statistics.median(other) / statistics.median(ours)
        print(f"{name[len('Ours/'):]:22} {show(name, min(ours)):>14} "
              f"{show(other_name, min(other)):>14} {best:10.2f}"
              f" {median:12.2f} {len(ours):3d}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "/dev/stdin")
