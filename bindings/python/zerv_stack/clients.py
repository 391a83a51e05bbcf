"""The application clients: audio (vokt), signalling (myrk) and text (druv).

A client is tied to no node or group: each send names the node and the participant to use, and
each accept takes a payload that a node delivered (a payload_received event) with the receiver's
epoch and the event's "codec". Accept results are dicts with a "status" of "new", "late" or
"duplicate", or "error" with a "reason".
"""

import json

from . import _native
from ._handle import Handle, handle_of
from .constants import PayloadFormat
from .node import outbound


class _Client(Handle):
    _prefix = None

    def __init__(self):
        super().__init__(getattr(_native.lib(), self._prefix + "_client_create")())

    def reset(self):
        """Forgets all sequence and duplicate state, as if new."""
        getattr(_native.lib(), self._prefix + "_client_reset")(self.handle)

    def accept(self, epoch, payload, format=PayloadFormat.CBOR):
        """Classifies one received payload against the receiver's current epoch."""
        data, size = _native.byte_range(payload)
        name = self._prefix + "_client_accept"
        return json.loads(_native.call_string(name, self.handle, epoch, data, size, format))


class AudioClient(_Client):
    """Numbers Opus frames per media source and classifies received ones as new or late."""

    _prefix = "vokt"
    _destroy = "vokt_client_destroy"

    def send(self, node, mls, opus, media_source_id, rtp_timestamp,
             format=PayloadFormat.CBOR, caller_tag=0):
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

    def send(self, node, mls, signal_type, request_id, role_claim=0, args=None,
             format=PayloadFormat.CBOR, caller_tag=0):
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

    def send(self, node, mls, text, message_id, format=PayloadFormat.CBOR, caller_tag=0):
        """Sends a text: a str, or bytes that must be valid UTF-8."""
        if isinstance(text, str):
            text = text.encode("utf-8")
        data, size = _native.byte_range(text)
        return outbound("druv_client_send",
                        _native.lib().druv_client_send(self.handle, handle_of(node),
                                                       handle_of(mls), caller_tag, message_id,
                                                       data, size, format))
