"""Builds and runs the benchmarks, printing ours beside the raw baseline.

C++ benchmarks come in pairs named `<name>/ours...` and `<name>/raw...`; the
ratio of their CPU times is printed. The Python benchmarks print their own
figures. Usage: `make bench` (or `python bench/run.py [--skip-build]`).
"""

import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "bench"
PY_BENCHES = ["doubletalk_stoi.py", "python_overhead.py", "transport_bench.py", "rooms_bench.py", "events_bench.py", "voice_bench.py", "scale_bench.py", "crypto_bench.py", "sockets_bench.py"]
# Reports that print their own figures: quality and cost of the effects.
CPP_REPORTS = ["vorn_vad_quality", "vorn_apm_bench", "vorn_vi_bench"]


def build() -> None:
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DVORN_BUILD_BENCH=ON",
                    "-DVORN_BUILD_PYTHON=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD)], check=True)


def cpp_pairs() -> None:
    exe = BUILD / "bench" / "vorn_bench"
    out = subprocess.run([str(exe), "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    rows = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        for side in ("/ours", "/raw"):
            if side in name:
                key = name.replace(side, "", 1)
                rows.setdefault(key, {})[side[1:]] = b["cpu_time"], b["time_unit"]
    print(f"{'benchmark':56} {'ours':>12} {'raw':>12} {'ratio':>7}")
    for key, sides in sorted(rows.items()):
        if "ours" in sides and "raw" in sides:
            (ours, unit), (raw, _) = sides["ours"], sides["raw"]
            print(f"{key:56} {ours:10.3f}{unit:>2} {raw:10.3f}{unit:>2} {ours / raw:7.3f}")


def cpp_reports() -> None:
    for name in CPP_REPORTS:
        exe = BUILD / "bench" / name
        if exe.exists():
            print(f"\n== {name}", flush=True)
            subprocess.run([str(exe)], check=False)


def python_benches() -> None:
    for script in PY_BENCHES:
        path = ROOT / "bench" / script
        if path.exists():
            print(f"\n== {script}", flush=True)
            subprocess.run([sys.executable, str(path)], check=False)


def main() -> int:
    if "--skip-build" not in sys.argv:
        build()
    cpp_pairs()
    cpp_reports()
    python_benches()
    return 0


if __name__ == "__main__":
    sys.exit(main())
