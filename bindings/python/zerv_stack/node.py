"""The node: one member's session engine for one group."""

from __future__ import annotations

import json
from typing import List, NamedTuple, Optional, Union

from . import _native
from ._handle import Handle, handle_of
from ._types import BytesLike, Record
from .constants import NodeState
from .errors import ZervError


class Outbound(NamedTuple):
    """A send result: the caller's tag and the frame to carry to the other members (what their
    node's on_wire takes)."""

    caller_tag: int
    frame: bytes


def outbound(function: str, buf: _native.ZervBuffer) -> Outbound:
    data = _native.take_buffer(function, buf)
    return Outbound(int.from_bytes(data[:4], "little"), data[4:])


class Node(Handle):
    """A node for member_id in the group with the given 16-byte id. It starts IDLE; bootstrap it
    with the group's epoch before sending."""

    _destroy = "zerv_node_destroy"

    def __init__(self, member_id: int, group_id: BytesLike) -> None:
        gid = _native.exact_bytes(group_id, 16, "group_id")
        handle = _native.lib().zerv_node_create(member_id, gid)
        if handle == 0:
            raise _native.fail("zerv_node_create")
        super().__init__(handle)

    def _check(self, function: str, ok: bool) -> None:
        # The node's other bool functions fail only for a handle that is no longer registered.
        if not ok:
            raise ZervError(function, f"node handle {self._handle} is not registered")

    @property
    def state(self) -> NodeState:
        code = _native.lib().zerv_node_state(self.handle)
        self._check("zerv_node_state", code >= 0)
        return NodeState(code)

    @property
    def epoch(self) -> int:
        return _native.lib().zerv_node_epoch(self.handle)

    @property
    def last_transition_id(self) -> int:
        return _native.lib().zerv_node_last_transition_id(self.handle)

    def set_epoch(self, epoch: int) -> None:
        """Overwrites the epoch, and nothing else (no event, sequence numbers continue)."""
        self._check("zerv_node_set_epoch", _native.lib().zerv_node_set_epoch(self.handle, epoch))

    def bootstrap_creator(self, epoch: int) -> None:
        """Brings an IDLE node to ACTIVE at epoch; a node bootstraps once."""
        if not _native.lib().zerv_node_bootstrap_creator(self.handle, epoch):
            raise _native.fail("zerv_node_bootstrap_creator")

    def bootstrap_joiner(self, epoch: int, pending_transition_id: int = 0) -> None:
        """As bootstrap_creator, recording an announced transition that is not yet executed."""
        if not _native.lib().zerv_node_bootstrap_joiner(self.handle, epoch,
                                                        pending_transition_id):
            raise _native.fail("zerv_node_bootstrap_joiner")

    def apply_transition(self, transition_id: int) -> None:
        """Moves to the next epoch under transition_id (for the member that proposed it)."""
        self._check("zerv_node_apply_transition",
                    _native.lib().zerv_node_apply_transition(self.handle, transition_id))

    def send_control(self, mls: Union[Handle, int], opcode: int, transition_id: int = 0,
                     request_id: int = 0, args: Optional[BytesLike] = b"",
                     caller_tag: int = 0) -> Outbound:
        """Builds and seals a control message; returns an Outbound."""
        data, size = _native.byte_range(args)
        return outbound("zerv_node_send_control",
                        _native.lib().zerv_node_send_control(self.handle, handle_of(mls),
                                                             caller_tag, opcode, transition_id,
                                                             request_id, data, size))

    def on_wire(self, mls: Union[Handle, int], frame: BytesLike) -> List[Record]:
        """Processes one received frame (without the 4-byte caller tag) and returns every event
        queued on the node as a list of dicts."""
        data, size = _native.byte_range(frame)
        text = _native.call_string("zerv_node_on_wire", self.handle, handle_of(mls), data, size)
        if text == "[]":
            err = _native.last_error()
            if err:  # a handle was not registered
                raise ZervError("zerv_node_on_wire", err)
        return json.loads(text)

    def drain_events(self) -> List[Record]:
        """Every event queued on the node, as a list of dicts (empty when there are none)."""
        return json.loads(_native.call_string("zerv_node_drain_events", self.handle))
