"""The exception every failed library call raises."""

from __future__ import annotations


class ZervError(Exception):
    """A library call failed. `function` is the C function that failed and `message` the reason
    the library gave (its last error on the calling thread)."""

    function: str
    message: str

    def __init__(self, function: str, message: str) -> None:
        super().__init__(f"{function}: {message}")
        self.function = function
        self.message = message
