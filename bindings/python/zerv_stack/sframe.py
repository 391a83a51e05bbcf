"""SFrame media encryption keyed from the MLS group: sessions decrypt, encryptors encrypt.

Both take their keys from the participant's epoch at creation and never follow later epochs:
make new ones after every epoch change, with the same label on all members.
"""

from __future__ import annotations

import ctypes
from typing import Optional, Tuple, Union

from . import _native
from ._handle import Handle, handle_of
from ._types import BytesLike, Text
from .constants import SframeSuite


def _label_bytes(label: Text) -> bytes:
    return label.encode("utf-8") if isinstance(label, str) else bytes(label)


class SframeSession(Handle):
    """The receiving side for one group epoch, label and cipher suite."""

    _destroy = "zerv_sframe_session_free"

    def __init__(self, mls: Union[Handle, int], label: Text = b"",
                 suite: int = SframeSuite.AES_128_GCM_SHA256_128) -> None:
        self.label = _label_bytes(label)
        self.suite = suite
        handle = _native.lib().zerv_sframe_session_create(handle_of(mls), suite, self.label,
                                                          len(self.label))
        if handle == 0:
            raise _native.fail("zerv_sframe_session_create")
        super().__init__(handle)

    def decrypt(self, ciphertext: BytesLike,
                metadata: Optional[BytesLike] = b"") -> Tuple[bytes, int]:
        """Returns (payload, sender_id) for an SFrame ciphertext; metadata must be the bytes
        the sender authenticated."""
        data, size = _native.byte_range(ciphertext)
        meta, meta_size = _native.byte_range(metadata)
        sender = ctypes.c_uint32(0)
        buf = _native.lib().zerv_sframe_decrypt(self.handle, data, size, meta, meta_size,
                                                ctypes.byref(sender))
        return _native.take_buffer("zerv_sframe_decrypt", buf), sender.value

    def encryptor(self, mls: Union[Handle, int], sender_id: int) -> SframeEncryptor:
        """An encryptor for sender_id under this session, with the session's label and suite."""
        return SframeEncryptor(mls, self, sender_id, self.label, self.suite)


class SframeEncryptor(Handle):
    """The sending side for one sender id. Handles for the same (session, sender id) share one
    counter while the session lives."""

    _destroy = "zerv_sframe_encryptor_free"

    def __init__(self, mls: Union[Handle, int], session: Union[SframeSession, int],
                 sender_id: int, label: Text = b"",
                 suite: int = SframeSuite.AES_128_GCM_SHA256_128) -> None:
        label = _label_bytes(label)
        handle = _native.lib().zerv_sframe_encryptor_create(handle_of(mls), handle_of(session),
                                                            sender_id, suite, label, len(label))
        if handle == 0:
            raise _native.fail("zerv_sframe_encryptor_create")
        super().__init__(handle)

    def encrypt(self, frame: BytesLike, metadata: Optional[BytesLike] = b"") -> bytes:
        data, size = _native.byte_range(frame)
        meta, meta_size = _native.byte_range(metadata)
        return _native.call_buffer("zerv_sframe_encrypt", self.handle, data, size, meta,
                                   meta_size)
