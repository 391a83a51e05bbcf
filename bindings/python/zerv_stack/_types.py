"""Type aliases of the public interface's annotations."""

from __future__ import annotations

from typing import Any, Dict, Union

# Bytes going in: any bytes-like object (bytes come back out).
BytesLike = Union[bytes, bytearray, memoryview]
# Identities and labels: bytes, or a str taken as UTF-8.
Text = Union[str, bytes, bytearray, memoryview]
# A node event, an accept result or a member entry: a dict decoded from the library's JSON.
Record = Dict[str, Any]
