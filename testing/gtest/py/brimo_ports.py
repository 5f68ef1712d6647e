"""Loopback TCP ports that no other program gets while a test holds them.

A port found free and then let go can be taken by any other process before the
program it was meant for binds it (tests of several people run at the same
time on one machine). A ReservedPort keeps its socket: bound to 127.0.0.1 with
SO_REUSEADDR and never listening, so the kernel gives the port to no one else,
a connection to it is refused (a safe "nothing listens here" port), and the
program under test can still listen on it while it is held, as long as it sets
SO_REUSEADDR (the core, Qt's QTcpServer, socketserver and Go all do). Keep it
until the program using the port has ended.
"""
import socket


class ReservedPort:
    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._sock.bind(("127.0.0.1", 0))
        except OSError:
            self._sock.close()
            raise
        self.port = self._sock.getsockname()[1]

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __int__(self):
        return self.port
