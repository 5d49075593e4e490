"""The access logs written by the log writer: every record of a burst of
keep-alive requests reaches the files exactly once, the records logged
before a rotation (SIGUSR1) in the file moved aside, and those of requests
answered just before the stop (SIGTERM) in the file left behind, also when
the stop comes the moment the client has read its answer; a record shows up
within a bounded delay while the proxy keeps running."""
import os
import re
import signal
import socket
import time

from conftest import read_text, wait_for
from peers import SocketReader, read_response

BURST = 40
RECORD = {"access.log": re.compile(r"burst=(\d+) "),
          "extended.log": re.compile(r"burst=(\d+)\"")}


def burst(port, origin, first, count):
    """<count> GETs on one keep-alive connection, each answered whole before
    the next is sent; their URLs carry burst=<first>...<first+count-1>."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        reader = SocketReader(sock)
        for number in range(first, first + count):
            url = origin.url(f"/echo?burst={number}")
            sock.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n\r\n"
                         .encode())
            response = read_response(reader)
            assert response is not None and response.status == 200, number


def numbers(directory, kind, rotated):
    """burst= numbers of the records in the <kind> files of <directory>: the
    ones moved aside by a rotation (time-stamped names) or the current one."""
    found = []
    for name in sorted(os.listdir(directory)):
        if not name.endswith(kind) or (name != kind) != rotated:
            continue
        found += [int(n) for n in RECORD[kind].findall(read_text(os.path.join(directory, name)))]
    return found


def test_no_record_is_lost_at_rotation_or_stop(forward_proxy, origin, tmp_path):
    proxy, port, _logs = forward_proxy(debug=False, extra=["-j", "2"])
    burst(port, origin, 0, BURST)
    # As before the stop below: the last answer can be read before its
    # records are queued, and a record queued after the rotation belongs in
    # the new file. A moment later both are queued.
    time.sleep(0.03)
    proxy.signal(signal.SIGUSR1)
    assert wait_for(lambda: all(any(name.endswith("-" + kind) for name in os.listdir(tmp_path))
                                for kind in RECORD), timeout=30), os.listdir(tmp_path)
    burst(port, origin, BURST, BURST)
    # The client can read the last answer before its thread has queued both
    # records; a moment later they are queued, and still inside the writer's
    # tenth of a second, so the stop has to flush them.
    time.sleep(0.03)
    proxy.signal(signal.SIGTERM)
    assert proxy.wait(timeout=60) == 0

    for kind in RECORD:
        before = numbers(tmp_path, kind, rotated=True)
        after = numbers(tmp_path, kind, rotated=False)
        assert sorted(before) == list(range(BURST)), (kind, before)
        assert sorted(after) == list(range(BURST, 2 * BURST)), (kind, after)


STOP_ROUNDS = 20


def test_an_answer_read_right_before_the_stop_has_both_records(forward_proxy, origin, tmp_path):
    # The stop comes the moment the client holds its answer, while the
    # connection thread may still be on its way to either record: the stop
    # waits for them before it closes the logs. One proxy per stop.
    for number in range(STOP_ROUNDS):
        proxy, port, _logs = forward_proxy(debug=False)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            url = origin.url(f"/echo?burst={number}")
            sock.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n\r\n"
                         .encode())
            response = read_response(SocketReader(sock))
            proxy.signal(signal.SIGTERM)
            assert response is not None and response.status == 200, number
            assert proxy.wait(timeout=60) == 0
        for kind in RECORD:
            assert numbers(tmp_path, kind, rotated=False).count(number) == 1, (kind, number)


def test_records_reach_the_files_while_the_proxy_runs(forward_proxy, origin, tmp_path):
    _proxy, port, _logs = forward_proxy(debug=False)
    burst(port, origin, 0, 3)
    # The writer's delay is a tenth of a second; a loaded machine gets more.
    assert wait_for(lambda: all(sorted(numbers(tmp_path, kind, rotated=False)) == [0, 1, 2]
                                for kind in RECORD), timeout=10)
