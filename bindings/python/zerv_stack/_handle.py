"""Base class of the objects that own a library handle."""

import weakref

from . import _native


def _release(destroy, handle):
    getattr(_native.lib(), destroy)(handle)


class Handle:
    """Owns one library handle and gives it back exactly once: on close(), at the end of a with
    block, or when the object is garbage collected. Using a closed object raises ValueError."""

    _destroy = None  # name of the C function that releases the handle

    def __init__(self, handle):
        self._handle = handle
        self._finalizer = weakref.finalize(self, _release, self._destroy, handle)

    @property
    def handle(self):
        """The library's handle number, for code that calls the C functions directly."""
        if not self._finalizer.alive:
            raise ValueError(f"{type(self).__name__} is closed")
        return self._handle

    @property
    def closed(self):
        return not self._finalizer.alive

    def close(self):
        """Releases the handle; later calls on this object raise ValueError. Idempotent."""
        self._finalizer()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else f"handle={self._handle}"
        return f"<{type(self).__name__} {state}>"


def handle_of(obj):
    """The handle of a Handle object, or an int handle given as is."""
    return obj.handle if isinstance(obj, Handle) else int(obj)
