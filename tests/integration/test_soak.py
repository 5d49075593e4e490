"""The soak driver (bench/soak.py) in short: a minute of its mixed traffic
through the test build with every check it makes on a long run, so that the
script keeps working; and its verdicts on made-up samples and answers, so
that its checks are seen to fail when they must."""
import os
import subprocess
import sys

import pytest

from conftest import BINARY, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
import soak  # noqa: E402

SHORT_SECONDS = 60


def samples(*rows, interval=10):
    """Samples every <interval> seconds from (rss KiB, threads, fds) rows."""
    return [{"t": interval * (n + 1), "rss": rss, "threads": threads, "fds": fds}
            for n, (rss, threads, fds) in enumerate(rows)]


FLAT = [(100000, 20, 40)] * 6
# name, rows (warm-up: the first 4 samples, 40 s), the figures that fail
GROWTH_CASES = [
    ("flat", FLAT, set()),
    ("memory within its margin", FLAT[:4] + [(125000, 20, 40)] * 2, set()),
    ("memory past its floor (32 MiB)", FLAT[:4] + [(100000 + 32769, 20, 40)] * 3, {"rss"}),
    ("memory at 25 %", [(400000, 20, 40)] * 4 + [(500000, 20, 40)] * 3, set()),
    ("memory past 25 %", [(400000, 20, 40)] * 4 + [(500001, 20, 40)] * 3, {"rss"}),
    ("one spike at the end", FLAT + [(400000, 60, 200)], set()),
    ("threads past 8 more", FLAT[:4] + [(100000, 29, 40)] * 3, {"threads"}),
    ("threads 8 more", FLAT[:4] + [(100000, 28, 40)] * 3, set()),
    ("descriptors past their floor", FLAT[:4] + [(100000, 20, 57)] * 3, {"fds"}),
    ("descriptors past 25 %", [(100000, 20, 400)] * 4 + [(100000, 20, 501)] * 3, {"fds"}),
    ("peak of the warm-up's second half", [(100000, 20, 40), (100000, 20, 40),
                                           (140000, 27, 60), (100000, 20, 40)]
     + [(170000, 35, 76)] * 3, set()),
    ("early warm-up peak does not count", [(300000, 60, 200)] + FLAT[:3]
     + [(140000, 30, 60)] * 3, {"rss", "threads", "fds"}),
]


@pytest.mark.parametrize("rows,failing", [case[1:] for case in GROWTH_CASES],
                         ids=[case[0] for case in GROWTH_CASES])
def test_growth_checks_fail_exactly_past_their_margins(rows, failing):
    checks = soak.growth_checks(samples(*rows), warmup=40)
    assert {key for key, _start, _end, _bound, ok in checks if not ok} == failing, checks


TAG = "x1"
BODY = soak.body_of(TAG, 512)
# kind, path, status, body, whether the answer is the one the kind must get
JUDGE_CASES = [
    ("miss", f"/fresh/512/{TAG}", 200, BODY, True),
    ("miss", f"/fresh/512/{TAG}", 200, BODY[:-1], False),
    ("miss", f"/fresh/512/{TAG}", 200, soak.body_of("x2", 512), False),
    ("hit", f"/obj/512/{TAG}", 304, b"", False),
    ("page", f"/page/{TAG}", 200, soak.page_of(TAG, False), True),
    ("url", f"/blocked/{TAG}", 403, b"blocked", True),
    ("url", f"/blocked/{TAG}", 200, b"", False),
    ("mime", f"/media/{TAG}", 502, b"", False),
    ("virus", f"/eicar/{TAG}", 403, b"virus found", True),
    ("virus", f"/eicar/{TAG}", 403, b"<pre>" + soak.pb.EICAR, False),
    ("keyword", f"/bad/{TAG}", 403, soak.page_of(TAG, True), False),
]


@pytest.mark.parametrize("kind,path,status,body,right", JUDGE_CASES)
def test_answers_are_judged_by_their_kind(kind, path, status, body, right):
    assert (soak.judge(kind, TAG, path, status, body) is None) == right


def test_a_minute_of_soak_passes_every_check(tmp_path):
    command = [sys.executable, os.path.join(SOURCE_DIR, "bench", "soak.py"),
               "--pelmora", BINARY, "--seconds", str(SHORT_SECONDS), "--warmup", "20",
               "--interval", "5", "--results", str(tmp_path)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=900)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output[-6000:]
    assert "soak: passed" in output
    tsv = [name for name in os.listdir(tmp_path) if name.endswith(".tsv")]
    assert len(tsv) == 1
    with open(tmp_path / tsv[0]) as handle:
        lines = handle.read().splitlines()
    assert lines[0].split("\t")[:4] == ["seconds", "rss_kib", "threads", "fds"]
    assert len(lines) - 1 >= SHORT_SECONDS // 5 - 1, lines
