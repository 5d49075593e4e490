"""The furniture every scripted stream peer of the integration tests stands
on: a listening socket on loopback (or a Unix socket path), an accept loop
that notices a stop within a fraction of a second, one thread per
connection running the peer's own handler, and a stop() that ends all of
it within a bounded time, so that no test leaves a thread or a socket
behind.

A peer either hands a function to ScriptedServer or subclasses it and
overrides handle(). What a peer says, when, and how it ends a connection
stays in its handler; the base only accepts, counts, tracks and closes."""
import os
import socket
import threading

ACCEPT_POLL_SECS = 0.2      # how soon the accept loop notices a stop
JOIN_SECS = 10              # default wait for each thread at a stop


def listening_socket(host="127.0.0.1", port=0, unix_path=None, backlog=16):
    """A socket listening on <host>:<port> (0: a free port; an IPv6 address
    such as "::1" gives an IPv6 socket) or, with <unix_path>, on that Unix
    socket path. Its accept() gives up after ACCEPT_POLL_SECS."""
    if unix_path is not None:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(unix_path)
    else:
        listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        # A given port may still have connections in TIME_WAIT from an
        # earlier peer on it.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
    listener.listen(backlog)
    listener.settimeout(ACCEPT_POLL_SECS)
    return listener


class ScriptedServer:
    """Accepts connections in a thread of its own and runs
    handle(sock, number) for each in a new thread; <number> counts the
    connections from 1 (reset() starts again). <handler>, when given, is
    what handle() calls. The socket is closed once the handler returns; an
    OSError from the handler ends the connection quietly, as a peer whose
    client went away.

    <host>, <port>, <unix_path> and <backlog> are as for listening_socket();
    <join_secs> bounds the wait for each thread at a stop. Usable as a
    context manager, which stops it on the way out."""

    def __init__(self, handler=None, host="127.0.0.1", port=0, unix_path=None, backlog=16,
                 join_secs=JOIN_SECS):
        self.handler = handler
        self.host = host
        self.unix_path = unix_path
        self.join_secs = join_secs
        self.lock = threading.Lock()
        self.stopping = threading.Event()       # set by stop(); handlers may wait on it
        self.n_connections = 0
        self.sockets = set()                    # connections whose handler still runs
        self.threads = []
        self.listener = listening_socket(host, port, unix_path, backlog)
        self.port = None if unix_path is not None else self.listener.getsockname()[1]
        self.accept_thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.accept_thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.stop()

    def handle(self, sock, number):
        """Serves one connection; subclasses override it."""
        self.handler(sock, number)

    def accepted(self, sock, number):
        """Called on the accept thread before the connection's own thread
        starts, for what must be recorded as soon as a client is in."""

    def reset(self):
        """Numbers the next connection 1 again."""
        with self.lock:
            self.n_connections = 0

    def stop(self):
        """Stops accepting, closes the listener, shuts every live connection
        down (so that handlers blocked in a read return) and waits up to
        <join_secs> for each thread. Safe to call twice."""
        self.stopping.set()
        self.accept_thread.join(self.join_secs)
        self.listener.close()
        with self.lock:
            live = list(self.sockets)
            threads = list(self.threads)
        for sock in live:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in threads:
            thread.join(self.join_secs)
        if self.unix_path is not None and os.path.exists(self.unix_path):
            os.unlink(self.unix_path)

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.n_connections += 1
                number = self.n_connections
                self.sockets.add(sock)
                self.threads = [thread for thread in self.threads if thread.is_alive()]
            self.accepted(sock, number)
            thread = threading.Thread(target=self._run, args=(sock, number), daemon=True)
            with self.lock:
                self.threads.append(thread)
            thread.start()

    def _run(self, sock, number):
        try:
            self.handle(sock, number)
        except OSError:
            pass
        finally:
            with self.lock:
                self.sockets.discard(sock)
            try:
                sock.close()
            except OSError:
                pass
