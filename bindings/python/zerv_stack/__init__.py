"""Python bindings of libzerv_stack (ctypes, standard library only).

    import zerv_stack as zs
    with zs.Participant(b"alice") as alice, zs.Participant(b"bob") as bob:
        bob.accept_welcome(alice.invite(bob.key_package()))

The library is found through $ZERV_LIBRARY, else in the build folder of the checkout that holds
this package, else on the system's library path. Objects that own a library handle release it on
close(), at the end of a with block, or when collected. Failed calls raise ZervError with the
library's reason; node events and accept results come back as dicts; bytes go in and out.
"""

from __future__ import annotations

import base64
from typing import Optional

from . import _native
from ._types import BytesLike, Record
from .clients import AudioClient, SignalClient, TextClient
from .constants import (ControlOpcode, NodeState, PayloadFormat, ProcessResult, SframeSuite,
                        SignalType, StreamType)
from .errors import ZervError
from .mls import Participant
from .node import Node, Outbound
from .session import MEDIA, RELIABLE, Message, Session
from .sframe import SframeEncryptor, SframeSession

__all__ = [
    "AudioClient", "ControlOpcode", "MEDIA", "Message", "Node", "NodeState", "Outbound",
    "Participant", "RELIABLE", "Session",
    "PayloadFormat", "ProcessResult", "SframeEncryptor", "SframeSession", "SframeSuite",
    "SignalClient", "SignalType", "StreamType", "TextClient", "ZervError", "available",
    "error_lookup", "error_record", "frame_encode", "last_error", "library_path", "payload",
    "version",
]


def version() -> str:
    """The library's version text."""
    return _native.call_string("zerv_version")


def last_error() -> str:
    """The calling thread's last error text ("" when none). Failed calls already carry it in
    their ZervError; this is for code that calls the C functions directly."""
    return _native.last_error()


def library_path() -> str:
    """The path of the loaded library."""
    return _native.lib().path


def available(function: str) -> bool:
    """Whether the loaded library exports the C function of that name."""
    return _native.available(function)


def error_lookup(code: int) -> bytes:
    """The CBOR error record of a protocol error code (raises ZervError for an unknown code)."""
    return _native.call_buffer("zerv_error_lookup", code)


def error_record(code: int) -> Record:
    """The error record of a code as a dict: code, class, retryable, fatal, reason, det."""
    return _decode_record(error_lookup(code))


def frame_encode(version: int, group_id: BytesLike, epoch: int, transition_id: int,
                 stream_type: int, stream_id: int, flags: int, seq: int,
                 payload: Optional[BytesLike]) -> bytes:
    """A frame envelope around `payload`, which is placed as given (nothing is sealed)."""
    gid = _native.exact_bytes(group_id, 16, "group_id")
    data, size = _native.byte_range(payload)
    return _native.call_buffer("zerv_frame_encode_v", version, gid, epoch, transition_id,
                               stream_type, stream_id, flags, seq, data, size)


def payload(event: Record) -> bytes:
    """The plaintext bytes of a payload_received event."""
    return base64.b64decode(event["plaintext_b64"], validate=True)


def _decode_record(data: bytes) -> Record:
    # The record is one flat CBOR map of text keys to unsigned, boolean, text or byte values.
    pos = 0

    def head():
        nonlocal pos
        if pos >= len(data):
            raise ValueError("truncated error record")
        major, info = data[pos] >> 5, data[pos] & 0x1F
        pos += 1
        if info < 24:
            return major, info
        width = {24: 1, 25: 2, 26: 4, 27: 8}.get(info)
        if width is None or pos + width > len(data):
            raise ValueError("malformed error record")
        value = int.from_bytes(data[pos:pos + width], "big")
        pos += width
        return major, value

    def item():
        nonlocal pos
        major, value = head()
        if major == 0:
            return value
        if major in (2, 3):
            raw = data[pos:pos + value]
            if len(raw) != value:
                raise ValueError("truncated error record")
            pos += value
            return raw if major == 2 else raw.decode("utf-8")
        if major == 7 and value in (20, 21):
            return value == 21
        raise ValueError("unexpected item in error record")

    major, count = head()
    if major != 5:
        raise ValueError("error record is not a map")
    return {item(): item() for _ in range(count)}
