#!/usr/bin/python3
"""The tail of small hits: Pelmora's and squid's memory hits of 1 KiB on kept-alive
connections, and the origin straight (nginx, the floor the load generator
itself sets), at several client counts.

The main table keeps each proxy's best-rate round out of two; a p99 of a few
milliseconds moves more than that from round to round on a machine of two
cores, where wrk's two threads, the proxy and the origin share the processors.
Here every figure is run in TAIL_ROUNDS interleaved rounds (origin, Pelmora,
squid for each client count, then again), and the table gives the median of
each column and in how many rounds Pelmora's p99 was below squid's.

env: TAIL_ROUNDS (5), TAIL_SECONDS (5), TAIL_CLIENTS ("10 50 200").
Writes hittail.tsv (every run) to --results.
"""
import datetime
import os
import statistics

import proxybench as pb

# (target, heading of its rate column); each column is as wide as its heading.
COLUMNS = [("direct", "origin req/s"), ("pelmora-hit", "pelmora req/s"),
           ("squid-hit", "squid req/s")]
TARGETS = [name for name, _title in COLUMNS]


def env_list(name, default):
    return [int(item) for item in os.environ.get(name, default).split()]


def run_rounds(ports, procs, host, url, clients, rounds, seconds):
    """{(target, clients): [figures of each round]}, interleaved."""
    runs = {}
    for round_no in range(1, rounds + 1):
        for count in clients:
            for name in TARGETS:
                figures = pb.run_wrk(ports[name], url, host, False, seconds, count,
                                     procs[name].pid)
                runs.setdefault((name, count), []).append(figures)
                print(f"hittail: round {round_no} {name:<12} {count:>4} clients "
                      f"{figures['rps']:9.0f} req/s  p99 {figures['p99_us'] / 1000:7.2f} ms",
                      flush=True)
    return runs


def print_table(runs, clients):
    print("\n1 KiB keep-alive hits, medians of the interleaved rounds (p99 in ms)")
    print(f"{'clients':>8}" + "".join(f"{title:>{len(title) + 2}}{'p99':>8}"
                                      for _name, title in COLUMNS)
          + "  pelmora p99 below squid's")
    for count in clients:
        cells = ""
        for name, title in COLUMNS:
            figures = runs[(name, count)]
            rps = statistics.median(f["rps"] for f in figures)
            p99 = statistics.median(f["p99_us"] for f in figures) / 1000
            cells += f"{rps:>{len(title) + 2}.0f}{p99:>8.2f}"
        pel = runs[("pelmora-hit", count)]
        squid = runs[("squid-hit", count)]
        below = sum(1 for p, s in zip(pel, squid) if p["p99_us"] < s["p99_us"])
        print(f"{count:>8}{cells}  in {below} of {len(pel)} rounds")


def write_tsv(path, runs):
    with open(path, "w") as handle:
        handle.write("target\tclients\tround\treq_per_s\tp50_us\tp99_us\tcpu_us\n")
        for (name, count), figures in sorted(runs.items()):
            for round_no, f in enumerate(figures, 1):
                cpu = "" if f["cpu_us"] is None else f"{f['cpu_us']:.1f}"
                handle.write(f"{name}\t{count}\t{round_no}\t{f['rps']:.1f}\t{f['p50_us']}\t"
                             f"{f['p99_us']}\t{cpu}\n")


def main():
    opts = pb.bench_options(__doc__, ("nginx", "wrk", "squid"))
    rounds = pb.env_int("TAIL_ROUNDS", 5)
    seconds = pb.env_int("TAIL_SECONDS", 5)
    clients = env_list("TAIL_CLIENTS", "10 50 200")
    pb.raise_nofile()
    print(f"hittail: {pb.machine()}; load average {pb.loadavg()}; "
          f"{datetime.datetime.now():%Y-%m-%d %H:%M}")
    with pb.bench_workdir("hittail", "pelmora-tail-") as workdir:
        origin = pb.free_port()
        nginx, digests = pb.start_origin(workdir, origin)
        ports = {"direct": origin, "pelmora-hit": pb.free_port(), "squid-hit": pb.free_port()}
        procs = {"direct": nginx,
                 "pelmora-hit": pb.start_pelmora(opts.pelmora, workdir,
                                                 "pelmora-hit", ports["pelmora-hit"], [],
                                                 cache=True),
                 "squid-hit": pb.start_squid(workdir, "squid-hit", ports["squid-hit"],
                                             cache=True)}
        for name in ("pelmora-hit", "squid-hit"):
            pb.check_relays(name, ports[name], origin, digests, want_hit=True)
        host = f"127.0.0.1:{origin}"
        runs = run_rounds(ports, procs, host, f"http://{host}/cache/1k.bin", clients, rounds,
                          seconds)
        print_table(runs, clients)
        os.makedirs(opts.results, exist_ok=True)
        write_tsv(os.path.join(opts.results, "hittail.tsv"), runs)


if __name__ == "__main__":
    pb.run_main(main, "hittail")
