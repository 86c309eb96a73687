"""Time-outs as the package takes them: ``timeout=`` in seconds (a float, as pyserial has
it), or ``timeout_ms=`` in milliseconds; None waits without end.

Both come to whole milliseconds for the driver, rounded up, so that a short positive wait
never becomes a single try.
"""

import math
from typing import Optional

from .errors import ArgumentTypeError, InvalidArgumentError

__all__ = ["DEFAULT", "DEFAULT_MS", "milliseconds", "seconds"]


class _Default(float):
    """The default of ``timeout=``: its value (0 s), told apart from a 0 the caller gave."""


class _DefaultMs(int):
    """The default of ``timeout_ms=``: its value (0 ms), told apart from a 0 the caller gave."""


DEFAULT = _Default(0.0)
DEFAULT_MS = _DefaultMs(0)


def _number(value: object, name: str) -> float:
    # bool is an int, but True is no time-out.
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ArgumentTypeError(f"{name} must be a number or None, not {type(value).__name__}")
    if math.isnan(value):
        raise InvalidArgumentError(f"{name} must be a number of {'milliseconds' if name == 'timeout_ms' else 'seconds'}, not NaN")
    return float(value)


def milliseconds(timeout: Optional[float], timeout_ms: Optional[float], *, most: int) -> Optional[int]:
    """The time-out given as ``timeout`` (s) or ``timeout_ms``, in whole milliseconds, or None
    for no limit (None, or infinity). ``most`` is the largest finite value the call takes."""
    given_s = timeout is not DEFAULT
    given_ms = timeout_ms is not DEFAULT_MS
    if given_s and given_ms:
        raise ArgumentTypeError("give the time-out as timeout (seconds) or as timeout_ms, not both")
    if given_ms:
        name, value, scale = "timeout_ms", timeout_ms, 1.0
    else:
        name, value, scale = "timeout", timeout, 1000.0
    if value is None:
        return None
    number = _number(value, name)
    if number == math.inf:
        return None
    if number < 0:
        raise InvalidArgumentError(f"{name} must not be negative (got {value!r}); None waits without end")
    # Rounded to the microsecond first: 1.1 s is 1100 ms, not 1101.
    ms = math.ceil(round(number * scale, 6))
    if ms > most:
        unit = "ms" if given_ms else "s"
        limit = most if given_ms else most / 1000
        raise InvalidArgumentError(f"{name} must be at most {limit:g} {unit}, or None for no limit (got {value!r})")
    return ms


def seconds(ms: Optional[int]) -> Optional[float]:
    """A time-out in milliseconds as seconds (None stays None)."""
    return None if ms is None else ms / 1000
