"""What the processes of the UDP example put on the wire around the library's frames.

Two planes, both on 127.0.0.1:
- The reliable plane: one TCP connection from each member to the hub in the relay process.
  A message is a 4-byte big-endian length and a JSON object; bytes travel as base64 text. The
  hub routes a message to the member ids in its "to" list and stamps "from" with the id the
  sending connection registered, so no member can speak for another on this plane.
- The media plane: UDP datagrams through the relay. A datagram is a 9-byte header (kind, the
  sending member's id, the sender's datagram number) and, for media, one frame from the library.
  The header is this host's bookkeeping only: the frame inside carries its own checks.
"""

import base64
import json
import select
import socket
import struct
import time

MAX_MESSAGE = 1 << 20  # far above any commit, Welcome or key package of a small group

# Datagram kinds.
MEDIA = 0   # a frame from the library
MARKER = 1  # "I send nothing more in this epoch": the relay first lets out what it holds back

_HEADER = struct.Struct("!BII")  # kind, member id, datagram number
HEADER_SIZE = _HEADER.size


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text, validate=True)


def datagram(kind, member_id, number, frame=b""):
    return _HEADER.pack(kind, member_id, number) + frame


def parse_datagram(data):
    """(kind, member id, datagram number, frame), or None for a datagram too short or of an
    unknown kind."""
    if len(data) < HEADER_SIZE:
        return None
    kind, member_id, number = _HEADER.unpack_from(data)
    if kind not in (MEDIA, MARKER):
        return None
    return kind, member_id, number, data[HEADER_SIZE:]


def udp_socket():
    """A UDP socket on a free loopback port, with a receive buffer large enough that a process
    the scheduler leaves waiting for a while loses nothing."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    return sock


class Channel:
    """One end of a reliable-plane connection: send() writes a whole message, feed() takes what
    the socket has and returns the complete messages received so far."""

    def __init__(self, sock):
        self.sock = sock
        self._buffer = bytearray()
        self.closed = False

    def send(self, message):
        body = json.dumps(message, separators=(",", ":")).encode("utf-8")
        self.sock.sendall(struct.pack("!I", len(body)) + body)

    def feed(self):
        try:
            chunk = self.sock.recv(1 << 16)
        except (BlockingIOError, InterruptedError):
            return []
        except ConnectionError:
            chunk = b""
        if not chunk:
            self.closed = True
            return []
        self._buffer += chunk
        messages = []
        while len(self._buffer) >= 4:
            size = int.from_bytes(self._buffer[:4], "big")
            if size > MAX_MESSAGE:
                raise ValueError(f"a reliable-plane message announces {size} bytes")
            if len(self._buffer) < 4 + size:
                break
            body = bytes(self._buffer[4:4 + size])
            del self._buffer[:4 + size]
            message = json.loads(body)
            if not isinstance(message, dict):
                raise ValueError("a reliable-plane message is not a JSON object")
            messages.append(message)
        return messages


def connect(port):
    """A channel to the hub on a loopback port."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return Channel(sock)


def deadline(unix_time):
    """A time.monotonic() value for a deadline given as Unix time (what a parent process can
    hand to its children)."""
    return time.monotonic() + (unix_time - time.time())


def readable(socks, deadline):
    """The sockets of `socks` that can be read, waiting at most until `deadline` (a
    time.monotonic() value) and at least not at all."""
    timeout = max(0.0, deadline - time.monotonic())
    ready, _, _ = select.select(socks, [], [], timeout)
    return ready
