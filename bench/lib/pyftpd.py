#!/usr/bin/python3
"""pyftpdlib peer: pyftpd.py HOST PORT PASV_FIRST PASV_LAST USER PASSWORD HOME"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main(argv):
    host, port, first, last, user, password, home = argv[1:8]
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, home, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = range(int(first), int(last) + 1)
    handler.banner = "pyftpdlib ready."
    server = FTPServer((host, int(port)), handler)
    server.max_cons = 4096
    server.max_cons_per_ip = 0
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main(sys.argv)
