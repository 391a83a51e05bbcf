"""Codes used across the interface, as IntEnums (plain ints are accepted everywhere too)."""

import enum


class PayloadFormat(enum.IntEnum):
    """Encoding of an application payload; the node reports it as "codec"."""
    CBOR = 0
    PROTOBUF = 1
    FLATBUFFERS = 2


class StreamType(enum.IntEnum):
    CONTROL = 0
    AUDIO = 1
    TEXT = 2
    SIGNAL = 3


class NodeState(enum.IntEnum):
    IDLE = 0
    CONNECTING = 1
    ESTABLISHING_GROUP = 2
    ACTIVE = 3
    RESYNCING = 4
    FAILED = 5
    CLOSED = 6


class ControlOpcode(enum.IntEnum):
    PREPARE_TRANSITION = 1
    READY_FOR_TRANSITION = 2
    EXECUTE_TRANSITION = 3
    ABORT_TRANSITION = 4
    GROUP_STATE_DIGEST_REQUEST = 5
    GROUP_STATE_DIGEST_RESPONSE = 6
    REPORT_INVALID_COMMIT = 7
    CAPABILITIES_ADVERTISE = 8
    ACK = 9
    NACK = 10


class SignalType(enum.IntEnum):
    JOIN = 100
    LEAVE = 101
    ROLE_CHANGE = 102
    MUTE = 200
    UNMUTE = 201
    STREAM_START = 300
    STREAM_STOP = 301
    CODEC_UPDATE = 400


class ProcessResult(enum.IntEnum):
    """What Participant.process_message found in a valid message."""
    COMMIT = 1            # held until finalize_commit (or dropped by clear_pending_commit)
    APPLICATION = 2
    PROPOSAL = 3
    EXTERNAL_JOIN_PROPOSAL = 4
    COMMIT_REMOVES_SELF = 5  # held; once finalize_commit applies it this member is out


class SframeSuite(enum.IntEnum):
    AES_128_GCM_SHA256_128 = 0
    AES_256_GCM_SHA512_128 = 1
