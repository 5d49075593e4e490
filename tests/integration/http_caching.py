"""What the HTTP caching tables stand on: an origin whose answers each case
writes, a client that asks the proxy once per request, and the runner that
plays a case's steps in order and compares what each step got with what it
expected (a hit, a miss, a revalidation or a status), counting the origin's
requests."""
import email.utils
import socket
import time
from dataclasses import dataclass, field

import pytest

from peers import Answer, OriginServer, SocketReader, proxy_request, read_response


def http_date(offset_secs=0):
    """The IMF-fixdate of now plus <offset_secs>."""
    return email.utils.formatdate(time.time() + offset_secs, usegmt=True)


class ScriptOrigin(OriginServer):
    """Every path answers what the running case put in <script>: a function
    of (request, n) giving an Answer, where n counts that path's requests
    from 1. A path without a script gets 404."""

    def __init__(self):
        self.script = {}
        super().__init__()

    def reset(self):
        super().reset()
        self.script = {}

    def asked(self, path):
        """The requests the origin received for <path>, in order."""
        return [r for r in self.requests() if r.target.split("?", 1)[0] == path]

    def _route(self, request):
        path = request.target.split("?", 1)[0]
        answer = self.script.get(path)
        if answer is None:
            return Answer(status=404, reason="Not Found", headers=[], body=b"no script\n")
        return answer(request, len(self.asked(path)))


@pytest.fixture
def script_origin():
    """A ScriptOrigin for one test (import it into the test module)."""
    server = ScriptOrigin()
    yield server
    server.stop()


def ask_proxy(port, origin, path, method="GET", headers=(), body=b""):
    """One request through the proxy on a new connection, read to its end."""
    extra = list(headers) + ["Connection: close"]
    if body or method in ("POST", "PUT", "PATCH"):
        extra.append(f"Content-Length: {len(body)}")
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(proxy_request(method, origin.url(path), f"127.0.0.1:{origin.port}",
                                   headers=extra, body=body))
        response = read_response(SocketReader(sock), head_request=method == "HEAD")
    assert response is not None, f"no answer to {method} {path}"
    return response


@dataclass
class Step:
    """One request of a case and what it must get. <origin_asked> is
    whether the origin saw this request (False: answered from the cache;
    None: not counted, for a request the proxy may follow with one of its
    own while the client reads);
    <status> the status the client gets; <checks> more (name, predicate of
    the response) pairs."""
    method: str = "GET"
    headers: tuple = ()
    origin_asked: bool = True
    status: int = 200
    body: bytes = None
    checks: list = field(default_factory=list)
    wait_secs: float = 0


def run_steps(port, origin, path, steps):
    """Plays <steps> against <path> in order; returns the responses, each
    with <elapsed>, the seconds its request took. Each step's response and
    the origin's request count are checked as it goes, so a failure names
    the step."""
    responses = []
    for number, step in enumerate(steps, 1):
        if step.wait_secs:
            time.sleep(step.wait_secs)
        before = len(origin.asked(path))
        started = time.time()
        response = ask_proxy(port, origin, path, step.method, step.headers)
        response.elapsed = time.time() - started
        asked = len(origin.asked(path)) > before
        where = f"step {number} ({step.method} {step.headers})"
        assert step.origin_asked is None or asked == step.origin_asked, (
            f"{where}: origin {'asked' if asked else 'not asked'}; "
            f"response {response.status} {response.headers}")
        assert response.status == step.status, f"{where}: {response.status} {response.headers}"
        if step.body is not None:
            assert response.body == step.body, f"{where}: {response.body[:200]!r}"
        for name, check in step.checks:
            assert check(response), f"{where}: {name}: {response.headers}"
        responses.append(response)
    return responses
