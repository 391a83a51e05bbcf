"""Base class of the objects that own a library handle."""

from __future__ import annotations

import weakref
from typing import ClassVar, TypeVar, Union

from . import _native

H = TypeVar("H", bound="Handle")


def _release(destroy: str, handle: int) -> None:
    getattr(_native.lib(), destroy)(handle)


class Handle:
    """Owns one library handle and gives it back exactly once: on close(), at the end of a with
    block, or when the object is garbage collected. Using a closed object raises ValueError."""

    _destroy: ClassVar[str] = ""  # name of the C function that releases the handle

    def __init__(self, handle: int) -> None:
        self._handle = handle
        self._finalizer = weakref.finalize(self, _release, self._destroy, handle)

    @property
    def handle(self) -> int:
        """The library's handle number, for code that calls the C functions directly."""
        if not self._finalizer.alive:
            raise ValueError(f"{type(self).__name__} is closed")
        return self._handle

    @property
    def closed(self) -> bool:
        return not self._finalizer.alive

    def close(self) -> None:
        """Releases the handle; later calls on this object raise ValueError. Idempotent."""
        self._finalizer()

    def __enter__(self: H) -> H:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle={self._handle}"
        return f"<{type(self).__name__} {state}>"


def handle_of(obj: Union[Handle, int]) -> int:
    """The handle of a Handle object, or an int handle given as is."""
    return obj.handle if isinstance(obj, Handle) else int(obj)
