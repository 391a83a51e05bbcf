"""The application clients: audio (vokt), signalling (myrk) and text (druv).

A client is tied to no node or group: each send names the node and the participant to use, and
each accept takes a payload that a node delivered (a payload_received event) with the receiver's
epoch and the event's "codec". Accept results are dicts with a "status" of "new", "late" or
"duplicate", or "error" with a "reason".
"""

from __future__ import annotations

import json
from typing import Optional, Union

from . import _native
from ._handle import Handle, handle_of
from ._types import BytesLike, Record, Text
from .constants import PayloadFormat
from .node import Outbound, outbound


class _Client(Handle):
    _prefix: str = ""

    def __init__(self) -> None:
        super().__init__(getattr(_native.lib(), self._prefix + "_client_create")())

    def reset(self) -> None:
        """Forgets all sequence and duplicate state, as if new."""
        getattr(_native.lib(), self._prefix + "_client_reset")(self.handle)

    def accept(self, epoch: int, payload: BytesLike, format: int = PayloadFormat.CBOR) -> Record:
        """Classifies one received payload against the receiver's current epoch."""
        data, size = _native.byte_range(payload)
        name = self._prefix + "_client_accept"
        return json.loads(_native.call_string(name, self.handle, epoch, data, size, format))


class AudioClient(_Client):
    """Numbers Opus frames per media source and classifies received ones as new or late."""

    _prefix = "vokt"
    _destroy = "vokt_client_destroy"

    def send(self, node: Union[Handle, int], mls: Union[Handle, int], opus: BytesLike,
             media_source_id: int, rtp_timestamp: int, format: int = PayloadFormat.CBOR,
             caller_tag: int = 0) -> Outbound:
        data, size = _native.byte_range(opus)
        return outbound("vokt_client_send",
                        _native.lib().vokt_client_send(self.handle, handle_of(node),
                                                       handle_of(mls), caller_tag,
                                                       media_source_id, rtp_timestamp, data, size,
                                                       format))


class SignalClient(_Client):
    """Sends signals (SignalType) with optional CBOR argument blocks; drops repeated request
    ids."""

    _prefix = "myrk"
    _destroy = "myrk_client_destroy"

    def send(self, node: Union[Handle, int], mls: Union[Handle, int], signal_type: int,
             request_id: int, role_claim: int = 0, args: Optional[BytesLike] = None,
             format: int = PayloadFormat.CBOR, caller_tag: int = 0) -> Outbound:
        """Sends one signal; `args` is the encoded CBOR argument block, or None for none."""
        lib = _native.lib()
        common = (self.handle, handle_of(node), handle_of(mls), caller_tag, signal_type,
                  role_claim, request_id)
        if args is None:
            return outbound("myrk_client_send", lib.myrk_client_send(*common, format))
        data, size = _native.byte_range(args)
        return outbound("myrk_client_send_with_args",
                        lib.myrk_client_send_with_args(*common, data, size, format))


class TextClient(_Client):
    """Sends chat texts (UTF-8) and drops repeated (sender, message id) pairs."""

    _prefix = "druv"
    _destroy = "druv_client_destroy"

    def send(self, node: Union[Handle, int], mls: Union[Handle, int], text: Text,
             message_id: int, format: int = PayloadFormat.CBOR, caller_tag: int = 0) -> Outbound:
        """Sends a text: a str, or bytes that must be valid UTF-8."""
        if isinstance(text, str):
            text = text.encode("utf-8")
        data, size = _native.byte_range(text)
        return outbound("druv_client_send",
                        _native.lib().druv_client_send(self.handle, handle_of(node),
                                                       handle_of(mls), caller_tag, message_id,
                                                       data, size, format))
