#!/usr/bin/python3
"""request_cost.py - what one request costs Pelmora, counted rather than timed.

Figures that stay put on a busy machine, where requests per second do not:
- instructions per request: Pelmora runs under callgrind twice, serving N and
  then M requests on one keep-alive connection (after the same warm-up); the
  difference of the two totals over N - M is the cost of one request, start-up
  and exit cancelled out. The connection threads' share (process_entry and
  what it calls) is the figure to compare: the whole process's also counts
  the timer and log threads, which wake by the clock and so count more on a
  busy machine, where valgrind runs longer;
- system calls per request, by call: the same with `strace -c -f`;
- threads and resident memory for new client connections that send nothing,
  read from /proc once they are all accepted.
The requests fetch a 1 KiB object from a private nginx through Pelmora with its
cache off (a relay) or on ("--hit": every request after the first is a memory
hit). Pelmora logs as in `make bench` (system log, access log, extended log).
"--filtered PAGE" relays filterbench's HTML page PAGE (1k.html or 64k.html)
through filterbench's configuration instead: 1,000 URL-filter rules, 500
keywords, MIME and header rules.

Usage: request_cost.py --pelmora BUILD/pelmora [--hit | --filtered PAGE]
                       [--what instr|syscalls|silent] [--n 600] [--m 100] [--silent 1000]
"""
import argparse
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxybench  # noqa: E402  (the bench's peers and helpers)
import filterbench  # noqa: E402  (its filtered configuration and pages)

WARMUP = 20

# Under valgrind the start-up takes far longer than the bench allows for it.
_wait_port = proxybench.wait_port
proxybench.wait_port = lambda port, process, timeout=180.0: _wait_port(port, process, timeout)


def requests_on_one_connection(port, url, host, count):
    """<count> GETs of <url> on one keep-alive connection, each answer read whole."""
    request = f"GET {url} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        for i in range(count):
            sock.sendall(request)
            if not proxybench.read_answer(sock):
                raise proxybench.BenchError(f"request {i + 1} of {count} got no whole answer")


def run_wrapped(args, wrapper, out_path, n, hit):
    """Pelmora under <wrapper> (a list of arguments ending where Pelmora's
    binary goes), WARMUP + <n> requests, then a clean stop. Returns the
    wrapper's output file's text."""
    workdir = tempfile.mkdtemp(prefix="pelmora-cost-")
    try:
        origin_port, port = proxybench.free_port(), proxybench.free_port()
        config = None
        if args.filtered:
            config = filtered_setup(workdir, origin_port)
        else:
            proxybench.start_origin(workdir, origin_port)
        url = f"http://127.0.0.1:{origin_port}/cache/{args.filtered or '1k.bin'}"
        host = f"127.0.0.1:{origin_port}"
        process = proxybench.start_pelmora(wrapper[0], workdir, "pelmora", port,
                                           wrapper[1:] + [os.path.abspath(args.pelmora)],
                                           cache=hit, config=config)
        requests_on_one_connection(port, url, host, WARMUP)
        requests_on_one_connection(port, url, host, n)
        # Under strace Pelmora is the wrapper's child; under valgrind, itself.
        pids = proxybench.tree_pids(process.pid)
        os.kill(pids[1] if len(pids) > 1 else process.pid, signal.SIGTERM)
        process.wait(timeout=120)
        with open(out_path, errors="replace") as handle:
            return handle.read()
    finally:
        proxybench.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)


def filtered_setup(workdir, origin_port):
    """filterbench's HTML origin on <origin_port> and its filtered
    configuration; returns the configuration's path."""
    rng = random.Random(14)
    keywords = filterbench.words(rng, filterbench.N_KEYWORDS, (6, 10))
    vocabulary = [w for w in filterbench.words(rng, 3000, (2, 9)) if w not in set(keywords)]
    banned_hosts = [f"banned{n:04d}.example" for n in range(filterbench.N_URL_RULES)]
    pages = {file_name: filterbench.make_page(rng, vocabulary, keywords, size)
             for _label, file_name, size in filterbench.PAGES}
    filterbench.start_html_origin(workdir, origin_port, pages)
    config = os.path.join(workdir, "filtered.xml")
    filterbench.filtered_config(config, banned_hosts, keywords)
    return config


def instructions(args, n):
    out = os.path.join(tempfile.gettempdir(), f"callgrind.cost.{os.getpid()}.{n}")
    text = run_wrapped(args, ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"],
                       out, n, args.hit)
    # The connection threads' own share: the whole process also counts the
    # timer and log threads, whose wake-ups follow the clock, not the
    # requests, and so vary with how busy the machine is.
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                               capture_output=True, text=True, check=True).stdout
    threads = re.search(r"^\s*([\d,]+)\s.*process_entry\(void\*\)", annotated, re.M)
    if args.keep:
        print(f"callgrind output of {n} requests: {out}")
    else:
        os.unlink(out)
    match = re.search(r"^(?:summary|totals):\s*(\d+)", text, re.M)
    if match is None or threads is None:
        raise proxybench.BenchError("no totals in the callgrind output")
    return int(match.group(1)), int(threads.group(1).replace(",", ""))


def syscalls(args, n):
    out = os.path.join(tempfile.gettempdir(), f"strace.cost.{os.getpid()}.{n}")
    text = run_wrapped(args, ["strace", "-c", "-f", "-o", out], out, n, args.hit)
    os.unlink(out)
    counts = {}
    for line in text.splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(fields) >= 5 and fields[3].isdigit() and not fields[-1].startswith("total"):
            counts[fields[-1]] = int(fields[3])
    return counts


def silent(args):
    """Threads and VmRSS of Pelmora before and after <args.silent> new
    connections that send nothing."""
    workdir = tempfile.mkdtemp(prefix="pelmora-cost-")
    sockets = []
    try:
        port = proxybench.free_port()
        process = proxybench.start_pelmora(os.path.abspath(args.pelmora), workdir, "pelmora",
                                           port, [], cache=False)
        time.sleep(1)
        before = proc_status(process.pid)
        for _ in range(args.silent):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=30))
        time.sleep(2)
        after = proc_status(process.pid)
        print(f"{args.silent} silent connections: threads {before[0]} -> {after[0]}, "
              f"VmRSS {before[1]} -> {after[1]} kB "
              f"({(after[1] - before[1]) * 1024 / args.silent:.0f} bytes each)")
    finally:
        for sock in sockets:
            sock.close()
        proxybench.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as handle:
        for line in handle:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pelmora", required=True)
    parser.add_argument("--hit", action="store_true", help="cache on: memory hits")
    parser.add_argument("--filtered", choices=[name for _l, name, _s in filterbench.PAGES],
                        help="relay this HTML page through the filtered configuration")
    parser.add_argument("--what", choices=["instr", "syscalls", "silent"], default="instr")
    parser.add_argument("--n", type=int, default=600)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--silent", type=int, default=1000)
    parser.add_argument("--keep", action="store_true", help="keep the callgrind files")
    args = parser.parse_args()
    resource.setrlimit(resource.RLIMIT_NOFILE, (proxybench.NOFILE, proxybench.NOFILE))
    signal.signal(signal.SIGTERM, proxybench.on_signal)
    kind = "1 KiB hit" if args.hit else "1 KiB relay"
    if args.filtered:
        kind = f"filtered {args.filtered} relay"
    if args.what == "silent":
        silent(args)
    elif args.what == "instr":
        big, small = instructions(args, args.n), instructions(args, args.m)
        per = [(b - s) / (args.n - args.m) for b, s in zip(big, small)]
        print(f"{kind}: {per[1]:,.0f} instructions per request in the connection threads "
              f"({per[0]:,.0f} in the whole process)")
    else:
        big, small = syscalls(args, args.n), syscalls(args, args.m)
        per = {name: (big.get(name, 0) - small.get(name, 0)) / (args.n - args.m)
               for name in set(big) | set(small)}
        per = {name: value for name, value in per.items() if abs(value) >= 0.005}
        total = sum(per.values())
        detail = ", ".join(f"{name} {value:.2f}"
                           for name, value in sorted(per.items(), key=lambda kv: -kv[1]))
        print(f"{kind}: {total:.2f} system calls per request ({detail})")


if __name__ == "__main__":
    main()
