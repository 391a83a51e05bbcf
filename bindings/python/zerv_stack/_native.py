"""Loading libzerv_stack and declaring its C functions for ctypes.

Every call that can fail is made through helpers that read the thread's last error at once, on
the same thread, and turn a failure into ZervError. Buffers and strings the library returns are
copied into Python objects and given back to the library immediately.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import pathlib
import subprocess
from typing import Optional

from .errors import ZervError


class ZervBuffer(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.POINTER(ctypes.c_uint8)),
        ("len", ctypes.c_size_t),
        ("cap", ctypes.c_size_t),
    ]


def _checked(base):
    """An unsigned argument type that refuses values out of range instead of letting ctypes cut
    them to their low bits (a member id of 2**32 + 1 must not become member 1)."""
    limit = 1 << (8 * ctypes.sizeof(base))

    class Checked(base):
        @classmethod
        def from_param(cls, value):
            value = int(value)  # IntEnums and other integers; refuses floats and None
            if not 0 <= value < limit:
                raise OverflowError(f"{value} is out of range for {base.__name__}")
            return base(value)

    Checked.__name__ = base.__name__
    return Checked


_u8, _u16, _u32, _u64 = (_checked(t) for t in (ctypes.c_uint8, ctypes.c_uint16,
                                               ctypes.c_uint32, ctypes.c_uint64))
_i32, _size, _bool = ctypes.c_int32, ctypes.c_size_t, ctypes.c_bool
_ret_u32, _ret_u64 = ctypes.c_uint32, ctypes.c_uint64
_ptr = ctypes.c_void_p  # input byte ranges (bytes objects or None) and returned C strings
_buf = ZervBuffer


class ZervSessionOptions(ctypes.Structure):
    _fields_ = [("quiet_ms", ctypes.c_uint32), ("settle_ms", ctypes.c_uint32),
                ("ready_timeout_ms", ctypes.c_uint32), ("execute_timeout_ms", ctypes.c_uint32),
                ("retry_ms", ctypes.c_uint32)]


_opts = ctypes.POINTER(ZervSessionOptions)
_u8_out, _u32_out = ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_uint32)

# name: (result type, argument types). Returned C strings are declared as void pointers so that the
# address survives to be handed back to zerv_string_free.
SIGNATURES = {
    "zerv_last_error": (_ptr, []),
    "zerv_buffer_free": (None, [_buf]),
    "zerv_string_free": (None, [_ptr]),
    "zerv_version": (_ptr, []),
    "zerv_error_lookup": (_buf, [_u16]),
    "zerv_frame_encode_v": (_buf, [_u8, _ptr, _u64, _u32, _u8, _u32, _u16, _u32, _ptr, _size]),
    "zerv_node_create": (_ret_u32, [_u32, _ptr]),
    "zerv_node_destroy": (None, [_u32]),
    "zerv_node_state": (_i32, [_u32]),
    "zerv_node_epoch": (_ret_u64, [_u32]),
    "zerv_node_last_transition_id": (_ret_u32, [_u32]),
    "zerv_node_set_epoch": (_bool, [_u32, _u64]),
    "zerv_node_bootstrap_creator": (_bool, [_u32, _u64]),
    "zerv_node_bootstrap_joiner": (_bool, [_u32, _u64, _u32]),
    "zerv_node_apply_transition": (_bool, [_u32, _u32]),
    "zerv_node_send_control": (_buf, [_u32, _u32, _u32, _u16, _u32, _u32, _ptr, _size]),
    "zerv_node_on_wire": (_ptr, [_u32, _u32, _ptr, _size]),
    "zerv_node_drain_events": (_ptr, [_u32]),
    "zerv_mls_create": (_ret_u32, [_ptr, _size]),
    "zerv_mls_destroy": (None, [_u32]),
    "zerv_mls_epoch": (_ret_u64, [_u32]),
    "zerv_mls_group_id": (_bool, [_u32, _ptr]),
    "zerv_mls_members": (_ptr, [_u32]),
    "zerv_mls_export_key_package": (_buf, [_u32]),
    "zerv_mls_invite": (_buf, [_u32, _ptr, _size]),
    "zerv_mls_invite_full": (_buf, [_u32, _ptr, _size]),
    "zerv_mls_remove": (_buf, [_u32, _u32]),
    "zerv_mls_remove_identity": (_buf, [_u32, _ptr, _size]),
    "zerv_mls_update": (_buf, [_u32]),
    "zerv_mls_finalize_commit": (_bool, [_u32]),
    "zerv_mls_clear_pending_commit": (_bool, [_u32]),
    "zerv_mls_process_message": (_i32, [_u32, _ptr, _size]),
    "zerv_mls_accept_welcome": (_bool, [_u32, _ptr, _size]),
    "zerv_mls_export_state": (_buf, [_u32]),
    "zerv_mls_restore_state": (_ret_u32, [_ptr, _size]),
    "zerv_sframe_session_create": (_ret_u32, [_u32, _u8, _ptr, _size]),
    "zerv_sframe_session_free": (None, [_u32]),
    "zerv_sframe_encryptor_create": (_ret_u32, [_u32, _u32, _u32, _u8, _ptr, _size]),
    "zerv_sframe_encryptor_free": (None, [_u32]),
    "zerv_sframe_encrypt": (_buf, [_u32, _ptr, _size, _ptr, _size]),
    "zerv_sframe_decrypt": (
        _buf, [_u32, _ptr, _size, _ptr, _size, ctypes.POINTER(ctypes.c_uint32)]),
    "vokt_client_create": (_ret_u32, []),
    "vokt_client_destroy": (None, [_u32]),
    "vokt_client_reset": (None, [_u32]),
    "vokt_client_send": (_buf, [_u32, _u32, _u32, _u32, _u32, _u64, _ptr, _size, _u8]),
    "vokt_client_accept": (_ptr, [_u32, _u64, _ptr, _size, _u8]),
    "myrk_client_create": (_ret_u32, []),
    "myrk_client_destroy": (None, [_u32]),
    "myrk_client_reset": (None, [_u32]),
    "myrk_client_send": (_buf, [_u32, _u32, _u32, _u32, _u32, _u32, _u32, _u8]),
    "myrk_client_send_with_args": (
        _buf, [_u32, _u32, _u32, _u32, _u32, _u32, _u32, _ptr, _size, _u8]),
    "myrk_client_accept": (_ptr, [_u32, _u64, _ptr, _size, _u8]),
    "druv_client_create": (_ret_u32, []),
    "druv_client_destroy": (None, [_u32]),
    "druv_client_reset": (None, [_u32]),
    "druv_client_send": (_buf, [_u32, _u32, _u32, _u32, _u64, _ptr, _size, _u8]),
    "druv_client_accept": (_ptr, [_u32, _u64, _ptr, _size, _u8]),
    "zerv_session_create": (_ret_u32, [_ptr, _size, _u32, _opts]),
    "zerv_session_restore": (_ret_u32, [_ptr, _size, _opts]),
    "zerv_session_destroy": (None, [_u32]),
    "zerv_session_create_group": (_bool, [_u32]),
    "zerv_session_key_package": (_buf, [_u32]),
    "zerv_session_propose_add": (_bool, [_u32, _ptr, _size]),
    "zerv_session_propose_remove": (_bool, [_u32, _ptr, _size]),
    "zerv_session_propose_update": (_bool, [_u32]),
    "zerv_session_send_audio": (_bool, [_u32, _ptr, _size, _u64, _u8]),
    "zerv_session_send_text": (_bool, [_u32, _ptr, _size, _u8]),
    "zerv_session_send_signal": (_bool, [_u32, _u32, _u32, _u32, _ptr, _size, _u8]),
    "zerv_session_receive": (_ptr, [_u32, _ptr, _size]),
    "zerv_session_tick": (_ptr, [_u32, _u64]),
    "zerv_session_events": (_ptr, [_u32]),
    "zerv_session_next_outgoing": (_buf, [_u32, _u8_out, _u32_out]),
    "zerv_session_members": (_ptr, [_u32]),
    "zerv_session_status": (_ptr, [_u32]),
    "zerv_session_epoch": (_ret_u64, [_u32]),
    "zerv_session_epoch_authenticator": (_buf, [_u32]),
    "zerv_session_save": (_buf, [_u32]),
}

LIBRARY_NAME = "libzerv_stack.so"


def _pkg_config_libdir() -> Optional[str]:
    # The libdir of an installed zerv_stack.pc (`make install`, the -dev package), if any.
    try:
        found = subprocess.run(["pkg-config", "--variable=libdir", "zerv_stack"],
                               capture_output=True, text=True, timeout=10, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = found.stdout.strip()
    return libdir if found.returncode == 0 and libdir else None


def library_path() -> str:
    """Where the library is looked for: $ZERV_LIBRARY, then the build folder of the checkout
    that holds this package, then the libdir that pkg-config gives for zerv_stack, then the
    system's library search path."""
    explicit = os.environ.get("ZERV_LIBRARY")
    if explicit:
        return explicit
    here = pathlib.Path(__file__).resolve().parent
    candidates = [here / LIBRARY_NAME, here.parents[2] / "build" / LIBRARY_NAME]
    libdir = _pkg_config_libdir()
    if libdir:
        candidates.append(pathlib.Path(libdir).resolve() / LIBRARY_NAME)
    for candidate in candidates:
        if candidate.exists():
            return str(candidate)
    return ctypes.util.find_library("zerv_stack") or LIBRARY_NAME


def _plain_argument_errors(name, fn):
    # ctypes reports a refused argument as ctypes.ArgumentError; callers expect the usual kinds.
    def call(*args):
        try:
            return fn(*args)
        except ctypes.ArgumentError as e:
            kind = OverflowError if "OverflowError" in str(e) else TypeError
            raise kind(f"{name}: {e}") from None

    call.__name__ = name
    return call


class _Library:
    """The loaded library, with every exported function declared. A function that this build
    does not export raises ZervError when called, so a partial build stays usable."""

    def __init__(self, path):
        self.path = path
        self._dll = ctypes.CDLL(path)
        self.missing = set()
        for name, (restype, argtypes) in SIGNATURES.items():
            try:
                fn = getattr(self._dll, name)
            except AttributeError:
                self.missing.add(name)
                continue
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, _plain_argument_errors(name, fn))

    def __getattr__(self, name):
        # Only reached for names that were not bound above.
        if name in SIGNATURES:
            raise ZervError(name, "not exported by " + self.path)
        raise AttributeError(name)


_library = None


def lib():
    global _library
    if _library is None:
        _library = _Library(library_path())
    return _library


def available(name):
    """Whether the loaded library exports the function `name`."""
    return name in SIGNATURES and name not in lib().missing


def take_string(address):
    """Copies a returned C string and gives it back to the library."""
    if not address:
        return ""  # never happens: the library's strings are never null
    try:
        return ctypes.string_at(address).decode("utf-8", errors="replace")
    finally:
        lib().zerv_string_free(address)


def last_error():
    return take_string(lib().zerv_last_error())


def fail(function):
    """ZervError for a call that just failed, with this thread's last error."""
    return ZervError(function, last_error())


def take_buffer(function, buf):
    """Copies a returned buffer and gives it back; a null buffer raises ZervError."""
    if not buf.data:
        raise fail(function)
    try:
        return ctypes.string_at(buf.data, buf.len)
    finally:
        lib().zerv_buffer_free(buf)


def call_buffer(function, *args):
    return take_buffer(function, getattr(lib(), function)(*args))


def call_string(function, *args):
    return take_string(getattr(lib(), function)(*args))


def byte_range(data):
    """(pointer argument, length) for a host byte range: bytes-like objects or None."""
    if data is None:
        return None, 0
    if isinstance(data, str):
        raise TypeError("expected bytes, got str")
    data = bytes(data)
    return data, len(data)


def exact_bytes(data, size, what):
    """Bytes of exactly `size` length, for arguments the library reads at a fixed size."""
    data = bytes(data)
    if len(data) != size:
        raise ValueError(f"{what} must be {size} bytes, got {len(data)}")
    return data
