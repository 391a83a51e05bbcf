"""The MLS participant: one member's identity and its one group."""

from __future__ import annotations

import base64
import ctypes
import json
from typing import List, Optional, Tuple

from . import _native
from ._handle import Handle
from ._types import BytesLike, Record, Text
from .constants import ProcessResult
from .errors import ZervError


class Participant(Handle):
    """One member's MLS identity and group. A new participant is alone in a fresh group at
    epoch 0 with a random 16-byte group id; it joins another group with accept_welcome."""

    _destroy = "zerv_mls_destroy"

    def __init__(self, identity: Optional[Text], *, _handle: Optional[int] = None) -> None:
        if _handle is None:
            if isinstance(identity, str):
                identity = identity.encode("utf-8")
            data, size = _native.byte_range(identity)
            _handle = _native.lib().zerv_mls_create(data, size)
            if _handle == 0:
                raise _native.fail("zerv_mls_create")
        super().__init__(_handle)

    @classmethod
    def restore(cls, state: BytesLike) -> Participant:
        """A new participant from a blob written by export_state (the original may live on:
        only one of the two copies may go on taking part in the group)."""
        data, size = _native.byte_range(state)
        handle = _native.lib().zerv_mls_restore_state(data, size)
        if handle == 0:
            raise _native.fail("zerv_mls_restore_state")
        return cls(None, _handle=handle)

    @property
    def epoch(self) -> int:
        return _native.lib().zerv_mls_epoch(self.handle)

    @property
    def group_id(self) -> bytes:
        """The group id as 16 bytes (a shorter id is padded with zero bytes)."""
        out = ctypes.create_string_buffer(16)
        if not _native.lib().zerv_mls_group_id(self.handle, out):
            raise _native.fail("zerv_mls_group_id")
        return out.raw

    def members(self) -> List[Record]:
        """The group's members in the current epoch, in leaf order: dicts with "leaf", "identity"
        (the bytes of a basic credential, None for another credential type) and "self" (True for
        this member). Only applied commits change it. Empty once this member was removed."""
        text = _native.take_string(_native.lib().zerv_mls_members(self.handle))
        if text == "[]":
            error = _native.last_error()
            if error:
                raise ZervError("zerv_mls_members", error)
        return [{"leaf": m["leaf"],
                 "identity": None if m["identity_b64"] is None
                 else base64.b64decode(m["identity_b64"], validate=True),
                 "self": m["self"]} for m in json.loads(text)]

    @property
    def removed(self) -> bool:
        """True once a commit that removed this member was applied: it is in no group any more."""
        return not self.members()

    def key_package(self) -> bytes:
        """The key package made at creation (always the same bytes). Raises once it is used
        up: after the member has been in a group with other members."""
        return _native.call_buffer("zerv_mls_export_key_package", self.handle)

    def invite(self, key_package: BytesLike) -> bytes:
        """Adds a member and applies the commit at once; returns the Welcome. Fits a group whose
        only member is this one: other members would never see the commit."""
        data, size = _native.byte_range(key_package)
        return _native.call_buffer("zerv_mls_invite", self.handle, data, size)

    def invite_full(self, key_package: BytesLike) -> Tuple[bytes, bytes]:
        """Adds a member and leaves the commit pending; returns (commit, welcome)."""
        data, size = _native.byte_range(key_package)
        result = _native.call_buffer("zerv_mls_invite_full", self.handle, data, size)
        commit_len = int.from_bytes(result[:4], "little")
        if len(result) < 4 or commit_len > len(result) - 4:
            raise ZervError("zerv_mls_invite_full", "malformed result")
        return result[4:4 + commit_len], result[4 + commit_len:]

    def remove(self, leaf_index: int) -> bytes:
        """Removes the member at leaf_index and leaves the commit pending; returns the commit."""
        return _native.call_buffer("zerv_mls_remove", self.handle, leaf_index)

    def remove_identity(self, identity: Text) -> bytes:
        """Removes the one member whose credential carries `identity` (bytes, or str as UTF-8)
        and leaves the commit pending; returns the commit. Raises when no member or more than one
        carries it (then remove by the leaf from members())."""
        if isinstance(identity, str):
            identity = identity.encode("utf-8")
        data, size = _native.byte_range(identity)
        return _native.call_buffer("zerv_mls_remove_identity", self.handle, data, size)

    def update(self) -> bytes:
        """Builds a commit that renews only this member's own keys and leaves it pending; returns
        the commit. A restored member sends nothing until such a commit of its own is applied."""
        return _native.call_buffer("zerv_mls_update", self.handle)

    def finalize_commit(self) -> None:
        """Applies the held received commit, then this member's own pending commit."""
        if not _native.lib().zerv_mls_finalize_commit(self.handle):
            raise _native.fail("zerv_mls_finalize_commit")

    def clear_pending_commit(self) -> None:
        """Drops the held received commit and discards this member's own pending commit."""
        if not _native.lib().zerv_mls_clear_pending_commit(self.handle):
            raise _native.fail("zerv_mls_clear_pending_commit")

    def process_message(self, message: BytesLike) -> ProcessResult:
        """Processes one MLS message of the group; a commit is held until finalize_commit.
        COMMIT_REMOVES_SELF tells that the commit removes this member."""
        data, size = _native.byte_range(message)
        result = _native.lib().zerv_mls_process_message(self.handle, data, size)
        if result == 0:
            raise _native.fail("zerv_mls_process_message")
        try:
            return ProcessResult(result)
        except ValueError:
            raise ZervError("zerv_mls_process_message", f"unexpected result {result}") from None

    def accept_welcome(self, welcome: BytesLike) -> None:
        """Joins the group of a Welcome made for this participant's key package. Refused while
        the member is in a group with other members: make a new Participant to join another."""
        data, size = _native.byte_range(welcome)
        if not _native.lib().zerv_mls_accept_welcome(self.handle, data, size):
            raise _native.fail("zerv_mls_accept_welcome")

    def export_state(self) -> bytes:
        """The participant's state blob. It holds private keys: store it as a secret."""
        return _native.call_buffer("zerv_mls_export_state", self.handle)
