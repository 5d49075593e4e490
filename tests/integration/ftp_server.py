"""An FTP server for the gateway's tests (pyftpdlib), one account per process:
anonymous and read-only by default, or a user with write permission.

    ftp_server.py ROOT PORT PASV_LOW PASV_HIGH [--user NAME PASSWORD] [--masquerade ADDRESS]
                  [--idle SECONDS]

Prints "ready" once it listens on 127.0.0.1:PORT; logs every command to
standard error."""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main(argv):
    root, port, low, high = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    rest = argv[5:]
    authorizer = DummyAuthorizer()
    handler = FTPHandler
    if "--user" in rest:
        at = rest.index("--user")
        authorizer.add_user(rest[at + 1], rest[at + 2], root, perm="elradfmwMT")
    else:
        authorizer.add_anonymous(root)
    if "--masquerade" in rest:
        handler.masquerade_address = rest[rest.index("--masquerade") + 1]
    if "--idle" in rest:
        handler.timeout = float(rest[rest.index("--idle") + 1])
    handler.authorizer = authorizer
    handler.passive_ports = range(low, high + 1)
    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG,
                        format="%(message)s")
    server = FTPServer(("127.0.0.1", port), handler)
    print("ready", flush=True)
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main(sys.argv)
