"""The exception every failed library call raises."""


class ZervError(Exception):
    """A library call failed. `function` is the C function that failed and `message` the reason
    the library gave (its last error on the calling thread)."""

    def __init__(self, function, message):
        super().__init__(f"{function}: {message}")
        self.function = function
        self.message = message
