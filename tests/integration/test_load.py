"""Load: 200 clients at once, each on one keep-alive connection, each
request with its own URL, so that a response delivered to the wrong client
or mixed with another is seen. Every thread and socket is bounded by
time-outs; the proxy must stay up and its sanitizers silent."""
import socket
import threading

from peers import SocketReader, proxy_request, read_response, sha256

N_CLIENTS = 200
REQUESTS_PER_CLIENT = 5
CLIENT_TIMEOUT_SECS = 180


def run_client(port, origin, number, barrier, results):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT_SECS) as sock:
            barrier.wait()
            reader = SocketReader(sock)
            for n in range(REQUESTS_PER_CLIENT):
                target = f"/echo?client={number}&request={n}"
                sock.sendall(proxy_request("GET", origin.url(target),
                                           f"127.0.0.1:{origin.port}"))
                response = read_response(reader)
                want = b"method=GET target=%s length=0 sha256=%s\n" % (target.encode(),
                                                                        sha256(b"").encode())
                if response is None or (response.status, response.body) != (200, want):
                    results[number] = f"request {n}: {response}"
                    return
            results[number] = "ok"
    except (OSError, ValueError, threading.BrokenBarrierError) as error:
        results[number] = f"{type(error).__name__}: {error}"


def test_200_concurrent_keepalive_clients_get_their_own_answers(forward_proxy, origin):
    proxy, port, logs = forward_proxy(debug=False)
    barrier = threading.Barrier(N_CLIENTS, timeout=120)
    results = [None] * N_CLIENTS
    threads = [threading.Thread(target=run_client, args=(port, origin, n, barrier, results),
                                daemon=True) for n in range(N_CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(CLIENT_TIMEOUT_SECS + 60)
    failures = {n: result for n, result in enumerate(results) if result != "ok"}
    assert not failures, (f"{len(failures)} clients failed, e.g. "
                          f"{dict(list(failures.items())[:5])}\n" + proxy.log_text()[-4000:])
    assert proxy.process.poll() is None, "the proxy stopped"
    total = N_CLIENTS * REQUESTS_PER_CLIENT
    native, extended = logs.wait(total, timeout=120)
    assert len(native) == total and len(extended) == total
    assert {r["status"] for r in native} == {"200"}
    assert {r["url"] for r in native} == {
        origin.url(f"/echo?client={c}&request={n}")
        for c in range(N_CLIENTS) for n in range(REQUESTS_PER_CLIENT)}
    # Each client's requests share one record id prefix: its client id.
    by_client = {}
    for record in extended:
        by_client.setdefault(record["client_id"], set()).add(record["url"].split("&")[0])
    assert len(by_client) == N_CLIENTS and all(len(v) == 1 for v in by_client.values())
