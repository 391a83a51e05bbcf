"""The member session: one member of a group with every host rule built in."""

from __future__ import annotations

import ctypes
import json
from typing import Any, Iterator, List, NamedTuple, Optional

from . import _native
from ._handle import Handle
from ._types import BytesLike, Record


class Message(NamedTuple):
    """One message to send: plane 0 (reliable: in order, no loss) or 1 (media), the destination
    (0: every member of the group, else one member id) and the bytes, which go to
    Session.receive() of each destination."""

    plane: int
    to: int
    data: bytes


RELIABLE, MEDIA = 0, 1


def _options(quiet_ms: int = 0, settle_ms: int = 0, ready_timeout_ms: int = 0,
             execute_timeout_ms: int = 0, retry_ms: int = 0) -> _native.ZervSessionOptions:
    # 0 keeps the library's default.
    return _native.ZervSessionOptions(quiet_ms, settle_ms, ready_timeout_ms, execute_timeout_ms,
                                      retry_ms)


class Session(Handle):
    """One member's session: Session(identity, member_id), then create_group() or key_package()
    for a member of a group to add. Feed it every message that arrives (receive) and the time
    (tick, in milliseconds, every 20 ms or so); send what outgoing() yields. Events come back as
    lists of dicts. Timing options (milliseconds, 0 for the default): quiet_ms, settle_ms,
    ready_timeout_ms, execute_timeout_ms, retry_ms."""

    _destroy = "zerv_session_destroy"

    def __init__(self, identity: Optional[BytesLike], member_id: int,
                 _handle: Optional[int] = None, **options: int) -> None:
        if _handle is None:
            data, size = _native.byte_range(identity)
            _handle = _native.lib().zerv_session_create(data, size, member_id,
                                                        ctypes.byref(_options(**options)))
            if _handle == 0:
                raise _native.fail("zerv_session_create")
        super().__init__(_handle)

    @classmethod
    def restore(cls, saved: BytesLike, **options: int) -> Session:
        """A session from save(); it sends nothing until the group has applied its own update."""
        data, size = _native.byte_range(saved)
        handle = _native.lib().zerv_session_restore(data, size, ctypes.byref(_options(**options)))
        if handle == 0:
            raise _native.fail("zerv_session_restore")
        return cls(None, 0, _handle=handle)

    def _ok(self, function: str, *args: Any) -> None:
        if not getattr(_native.lib(), function)(self.handle, *args):
            raise _native.fail(function)

    def create_group(self) -> None:
        self._ok("zerv_session_create_group")

    def key_package(self) -> bytes:
        return _native.call_buffer("zerv_session_key_package", self.handle)

    def propose_add(self, key_package: BytesLike) -> None:
        self._ok("zerv_session_propose_add", *_native.byte_range(key_package))

    def propose_remove(self, identity: BytesLike) -> None:
        self._ok("zerv_session_propose_remove", *_native.byte_range(identity))

    def propose_update(self) -> None:
        self._ok("zerv_session_propose_update")

    def send_audio(self, frame: BytesLike, rtp_timestamp: int, format: int = 0) -> None:
        """Raises ZervError while media is held (transition, settling, restored)."""
        self._ok("zerv_session_send_audio", *_native.byte_range(frame), rtp_timestamp, format)

    def send_text(self, text: str, format: int = 0) -> None:
        self._ok("zerv_session_send_text", *_native.byte_range(text.encode("utf-8")), format)

    def send_signal(self, signal_type: int, role_claim: int, request_id: int,
                    args: BytesLike = b"", format: int = 0) -> None:
        self._ok("zerv_session_send_signal", signal_type, role_claim, request_id,
                 *_native.byte_range(args), format)

    def receive(self, data: BytesLike) -> List[Record]:
        """Hands in one message; returns the events so far."""
        return json.loads(_native.call_string("zerv_session_receive", self.handle,
                                              *_native.byte_range(data)))

    def tick(self, now_ms: int) -> List[Record]:
        """Advances the clock; returns the events so far."""
        return json.loads(_native.call_string("zerv_session_tick", self.handle, int(now_ms)))

    def events(self) -> List[Record]:
        return json.loads(_native.call_string("zerv_session_events", self.handle))

    def outgoing(self) -> Iterator[Message]:
        """Yields every message waiting to be sent, as Message tuples."""
        plane, to = ctypes.c_uint8(), ctypes.c_uint32()
        while True:
            buf = _native.lib().zerv_session_next_outgoing(self.handle, ctypes.byref(plane),
                                                          ctypes.byref(to))
            if not buf.data:
                return
            yield Message(plane.value, to.value, _native.take_buffer("", buf))

    @property
    def members(self) -> List[Record]:
        return json.loads(_native.call_string("zerv_session_members", self.handle))

    @property
    def status(self) -> str:
        return _native.call_string("zerv_session_status", self.handle)

    @property
    def epoch(self) -> int:
        return _native.lib().zerv_session_epoch(self.handle)

    @property
    def epoch_authenticator(self) -> bytes:
        """32 bytes, equal at every member that agrees on the group's keys."""
        return _native.call_buffer("zerv_session_epoch_authenticator", self.handle)

    def save(self) -> bytes:
        """The whole session as bytes (secret: it holds the member's private keys)."""
        return _native.call_buffer("zerv_session_save", self.handle)
