#!/usr/bin/python3
"""filterbench.py - what Pelmora's content filters cost, beside e2guardian.

Pelmora relays 1 KiB and 64 KiB HTML pages twice: plain (the repository's
configuration), and with the filters on: 1,000 URL-filter deny rules (one
host pattern each), 500 weighted keywords scored on every HTML body (each a
plain word with the content type "^text/html"; the threshold is above what
the pages score), a MIME rule set and a header rule set (lines removed from
requests and responses, one added to each). e2guardian (Debian's, standalone)
relays the same pages with the same 500 weighted phrases (singular mode,
raw text, no other phrase list) and the same 1,000 sites banned. wrk runs
with keep-alive clients through each, the runs interleaved; the best of the
rounds is kept. The table shows requests per second, p50 and p99 latency and
the proxy's CPU time per request, and the ratios filtered/plain (the target
is at least 0.70 at 1 KiB) and Pelmora filtered over e2guardian.

Before measuring it checks that the filters are on: a banned host and a page
holding enough keywords are refused by both proxies, and the benchmark pages
come back whole.

Tunables (environment): BENCH_SECONDS (5) per wrk run, BENCH_ROUNDS (2),
BENCH_CONNECTIONS (50).

DESIGN: it reuses proxybench's process handling (every daemon in the
foreground from a private configuration in one temporary directory, stopped
in a finally block) and its wrk runner.
"""
import datetime
import http.client
import os
import random
import re
import shutil
from xml.sax.saxutils import escape as xml_escape

import proxybench as pb

PAGES = [("1 KiB", "1k.html", 1024), ("64 KiB", "64k.html", 65536)]
PROXIES = ["pelmora", "pelmora-filtered", "e2guardian-filtered"]
N_URL_RULES = 1000
N_KEYWORDS = 500
KEYWORD_SCORE = 5
THRESHOLD = 1000                 # the pages score far less; the "bad" page more
BAD_PAGE = "bad.html"


def words(rng, count, length_range=(5, 10)):
    """<count> distinct lower-case pseudo words."""
    out = set()
    while len(out) < count:
        out.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyz")
                        for _ in range(rng.randint(*length_range))))
    return sorted(out)


def make_page(rng, vocabulary, keywords, size):
    """An HTML page of exactly <size> bytes of ordinary words, with three of
    the keywords in it (scored, far below the threshold)."""
    head = "<!DOCTYPE html>\n<html><head><title>Bench page</title></head><body>\n<p>"
    tail = "</p>\n</body></html>\n"
    text = []
    length = len(head) + len(tail)
    planted = rng.sample(keywords, 3)
    while length < size:
        word = planted.pop() if planted and rng.random() < 0.05 else rng.choice(vocabulary)
        text.append(word)
        length += len(word) + 1
    body = (head + " ".join(text))[:size - len(tail)]
    return (body + tail).encode()


def start_html_origin(workdir, port, pages):
    """proxybench's origin, also serving <pages> (name -> bytes) as text/html
    under /cache/."""
    process, _digests = pb.start_origin(workdir, port, "application/octet-stream bin; "
                                        "text/html html;")
    for name, data in pages.items():
        with open(os.path.join(workdir, "html", "cache", name), "wb") as handle:
            handle.write(data)
    return process


def xml_rule(element, values):
    inner = "".join(f"<{name}>{xml_escape(str(value))}</{name}>" for name, value in values)
    return f"    <{element}>{inner}</{element}>\n"


def replace_section(text, name, body):
    text, count = re.subn(rf"<{name}>.*?</{name}>", lambda _: f"<{name}>\n{body}  </{name}>",
                          text, count=1, flags=re.S)
    if count != 1:
        raise pb.BenchError(f"etc/pelmora.xml has no <{name}> section")
    return text


def filtered_config(path, banned_hosts, keywords):
    """The repository's configuration with the four filters on, written to
    <path>."""
    with open(pb.CONFIG_FILE) as handle:
        text = handle.read()
    url_rules = "".join(xml_rule("deny", [
        ("enabled", "true"), ("comment", ""), ("ldap_profiles", ""), ("profiles", ""),
        ("host", "^" + re.escape(host) + "$"), ("file", ""), ("ip_ranges", ""), ("template", "")])
        for host in banned_hosts)
    text = replace_section(text, "url-filtering", "    <enabled>true</enabled>\n"
                           "    <allow_first>false</allow_first>\n    <template></template>\n"
                           + url_rules)
    keyword_rules = "".join(xml_rule("keyword", [
        ("enabled", "true"), ("comment", ""), ("ldap_profiles", ""), ("profiles", ""),
        ("mime_type", "^text/html"), ("keyword", word), ("score", KEYWORD_SCORE)])
        for word in keywords)
    text = replace_section(text, "keywords-filtering", "    <enabled>true</enabled>\n"
                           f"    <threshold>{THRESHOLD}</threshold>\n    <template></template>\n"
                           + keyword_rules)
    mime_rules = "".join(xml_rule("deny", [
        ("enabled", "true"), ("comment", ""), ("ldap_profiles", ""), ("profiles", ""),
        ("host", ""), ("file", ""), ("mime_type", mime), ("template", "")])
        for mime in ("^video/", "^audio/", "application/x-msdownload",
                     "application/x-shockwave-flash", "application/x-bittorrent"))
    text = replace_section(text, "mime-filtering", "    <enabled>true</enabled>\n"
                           "    <allow_first>false</allow_first>\n    <template></template>\n"
                           + mime_rules)

    def header_rule(element, name, value, direction):
        return xml_rule(element, [("enabled", "true"), ("comment", ""), ("ldap_profiles", ""),
                                  ("profiles", ""), ("name", name), ("value", value),
                                  ("direction", direction)])
    header_rules = (header_rule("deny", "^x-powered-by$", "", "response")
                    + header_rule("deny", "^server$", "", "response")
                    + header_rule("deny", "^x-tracking", "", "request")
                    + header_rule("deny", "^from$", "", "request")
                    + header_rule("add", "X-Filtered", "pelmora", "response")
                    + header_rule("add", "DNT", "1", "request"))
    text = replace_section(text, "header-filtering", "    <enabled>true</enabled>\n"
                           "    <default_deny>false</default_deny>\n" + header_rules)
    with open(path, "w") as handle:
        handle.write(text)


def start_pelmora_with(binary, workdir, name, port, config):
    """proxybench's Pelmora, from <config> instead of the repository's."""
    saved = pb.CONFIG_FILE
    pb.CONFIG_FILE = config
    try:
        return pb.start_pelmora(binary, workdir, name, port, [], cache=False)
    finally:
        pb.CONFIG_FILE = saved


def start_e2guardian_filtered(workdir, port, workers, banned_hosts, keywords):
    """e2guardian with the same keywords as weighted phrases (each counted
    once a page, raw text) and the same hosts banned; no other phrase list."""
    phrases = "".join(f"<{word}><{KEYWORD_SCORE}>\n" for word in keywords)
    return pb.start_e2guardian(
        workdir, port, workers,
        settings={"weightedphrasemode": "2", "phrasefiltermode": "0", "preservecase": "0"},
        group_settings={"naughtynesslimit": str(THRESHOLD)},
        lists={"weightedphraselist": phrases, "bannedphraselist": "",
               "exceptionphraselist": "", "bannedsitelist": "\n".join(banned_hosts) + "\n"})


def fetch(port, url):
    """One GET through the proxy on <port>: (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        conn.request("GET", url)
        resp = conn.getresponse()
        return resp.status, resp.read()
    except (OSError, http.client.HTTPException):
        return 0, b""
    finally:
        conn.close()


def is_refusal(status, body):
    """A filter's answer: 403, or a page that says it denied or banned."""
    text = body.lower()
    return status == 403 or (status != 0 and (b"denied" in text or b"banned" in text
                                               or b"blocked" in text))


def check_filtering(name, port, origin, pages, banned_host, filtered):
    """The pages come back whole; with the filters on, a banned host and a
    page with enough keywords are refused."""
    for _label, file_name, _size in PAGES:
        status, body = fetch(port, f"http://127.0.0.1:{origin}/cache/{file_name}")
        if status != 200 or body != pages[file_name]:
            raise pb.BenchError(f"{name} does not relay {file_name}: status {status}, "
                                f"{len(body)} bytes")
    if not filtered:
        return
    status, body = fetch(port, f"http://127.0.0.1:{origin}/cache/{BAD_PAGE}")
    if body == pages[BAD_PAGE] or not is_refusal(status, body):
        raise pb.BenchError(f"{name} lets the page full of keywords through (status "
                            f"{status}): its phrase filter is off")
    status, body = fetch(port, f"http://{banned_host}/")
    if not is_refusal(status, body):
        raise pb.BenchError(f"{name} does not refuse the banned host (status {status})")


def main():
    opts = pb.bench_options(__doc__, ("nginx", "wrk", "e2guardian"))
    seconds = pb.env_int("BENCH_SECONDS", 5)
    rounds = pb.env_int("BENCH_ROUNDS", 2)
    connections = pb.env_int("BENCH_CONNECTIONS", 50)
    binary = opts.pelmora

    pb.raise_nofile()
    rng = random.Random(14)
    keywords = words(rng, N_KEYWORDS, (6, 10))
    vocabulary = [w for w in words(rng, 3000, (2, 9)) if w not in set(keywords)]
    banned_hosts = [f"banned{n:04d}.example" for n in range(N_URL_RULES)]
    pages = {file_name: make_page(rng, vocabulary, keywords, size)
             for _label, file_name, size in PAGES}
    bad = " ".join(keywords[:THRESHOLD // KEYWORD_SCORE + 20])
    pages[BAD_PAGE] = f"<html><body><p>{bad}</p></body></html>\n".encode()

    started_at = datetime.datetime.now()
    meta = {"date": started_at.strftime("%Y-%m-%d %H:%M"), "machine": pb.machine(),
            "load average at start": pb.loadavg(),
            "runs": f"wrk -t2 -c{connections} -d{seconds}s keep-alive, best of {rounds} "
                    "interleaved rounds"}
    print(f"filterbench: {meta['machine']}; load average {meta['load average at start']}")
    with pb.bench_workdir("filterbench", "pelmora-filterbench-") as workdir:
        origin = pb.free_port()
        start_html_origin(workdir, origin, pages)
        ports = {name: pb.free_port() for name in PROXIES}
        config = os.path.join(workdir, "filtered.xml")
        filtered_config(config, banned_hosts, keywords)
        procs = {
            "pelmora": pb.start_pelmora(binary, workdir, "pelmora", ports["pelmora"], [],
                                        cache=False),
            "pelmora-filtered": start_pelmora_with(binary, workdir, "pelmora-filtered",
                                                   ports["pelmora-filtered"], config),
            "e2guardian-filtered": start_e2guardian_filtered(
                workdir, ports["e2guardian-filtered"], connections + 100, banned_hosts,
                keywords)}
        for name in PROXIES:
            check_filtering(name, ports[name], origin, pages, banned_hosts[-1],
                            filtered=name != "pelmora")
        print("filterbench: every proxy relays the pages whole; both filtered ones refuse a "
              "banned host and a page full of keywords")

        host = f"127.0.0.1:{origin}"
        best, runs_log = {}, []
        for round_no in range(1, rounds + 1):
            for _label, file_name, size in PAGES:
                for name in PROXIES:
                    figures = pb.run_wrk(ports[name], f"http://{host}/cache/{file_name}", host,
                                         False, seconds, connections, procs[name].pid)
                    if figures["requests"] and figures["bytes"] < figures["requests"] * size:
                        raise pb.BenchError(f"{name}: {figures['bytes']} bytes for "
                                            f"{figures['requests']} answers of {size} bytes")
                    runs_log.append((round_no, name, file_name, figures))
                    key = (name, file_name)
                    if key not in best or figures["rps"] > best[key]["rps"]:
                        best[key] = figures
                    errors = figures["status_errors"] + figures["io_errors"]
                    print(f"filterbench: round {round_no} {name:<20} {file_name:<9} "
                          f"{figures['rps']:>9,.0f} req/s  p50 {figures['p50_us'] / 1000:.2f} ms"
                          f"  p99 {figures['p99_us'] / 1000:.2f} ms  CPU "
                          f"{figures['cpu_us'] or 0:.0f} us/req"
                          + (f"  ERRORS {errors}" if errors else ""), flush=True)
        for name in PROXIES:
            if procs[name].poll() is not None:
                raise pb.BenchError(f"{name} stopped during the run")

        meta["load average at end"] = pb.loadavg()
        rows = []
        for label, file_name, _size in PAGES:
            plain = best[("pelmora", file_name)]["rps"]
            filtered = best[("pelmora-filtered", file_name)]["rps"]
            e2g = best[("e2guardian-filtered", file_name)]["rps"]
            rows.append({"page": f"{label} HTML", "file": file_name,
                         "figures": {name: best[(name, file_name)] for name in PROXIES},
                         "filtered_over_plain": filtered / plain if plain else 0.0,
                         "filtered_over_e2g": filtered / e2g if e2g else 0.0})
        print()
        print(f"Pelmora's filters and e2guardian, {meta['date']}, {meta['machine']}")
        print(f"{meta['runs']}; load average {meta['load average at start']} -> "
              f"{meta['load average at end']}")
        print(f"filters: {N_URL_RULES} URL rules, {N_KEYWORDS} weighted keywords, MIME and "
              "header rules; e2guardian: the same phrases (weighted, singular) and sites")
        print()
        head = f"{'page':<12}" + "".join(f"{name:>22}" for name in PROXIES) \
            + f"{'filt/plain':>12}{'filt/e2g':>10}"
        print(head)
        for row in rows:
            cells = [f"{row['figures'][name]['rps']:,.0f}/s "
                     f"{row['figures'][name]['p99_us'] / 1000:.1f}ms "
                     f"{row['figures'][name]['cpu_us'] or 0:.0f}us" for name in PROXIES]
            print(f"{row['page']:<12}" + "".join(f"{cell:>22}" for cell in cells)
                  + f"{row['filtered_over_plain']:>12.2f}{row['filtered_over_e2g']:>10.2f}")
        print("(cells: requests per second, p99 latency, proxy CPU time per request)")

        os.makedirs(opts.results, exist_ok=True)
        stamp = started_at.strftime("%Y%m%d-%H%M%S")
        path = os.path.join(opts.results, f"filters-{stamp}.tsv")
        with open(path, "w") as handle:
            for key, value in meta.items():
                handle.write(f"# {key}: {value}\n")
            handle.write("page\tproxy\treq_per_s\tp50_us\tp99_us\tcpu_us_per_req"
                         "\tfiltered_over_plain\tfiltered_over_e2guardian\n")
            for row in rows:
                for name in PROXIES:
                    f = row["figures"][name]
                    handle.write(f"{row['page']}\t{name}\t{f['rps']:.1f}\t{f['p50_us']}\t"
                                 f"{f['p99_us']}\t{'' if f['cpu_us'] is None else format(f['cpu_us'], '.1f')}"
                                 f"\t{row['filtered_over_plain']:.3f}\t{row['filtered_over_e2g']:.3f}\n")
        shutil.copyfile(path, os.path.join(opts.results, "filters-latest.tsv"))
        print(f"\nfilterbench: wrote {path}")


if __name__ == "__main__":
    pb.run_main(main, "filterbench")
