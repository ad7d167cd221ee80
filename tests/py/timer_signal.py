"""A timer signal repeating every few milliseconds, for the tests of interrupts: Python runs
a signal's handler only when the engine lets it between pages, so the handler's runs show
whether the engine does."""

from __future__ import annotations

import contextlib
import signal
from typing import Any, Callable, Iterator


@contextlib.contextmanager
def timer_signal(handler: Callable[..., Any], interval: float = 0.005) -> Iterator[None]:
    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def interrupt_once() -> Callable[..., None]:
    """A handler that raises KeyboardInterrupt the first time only: the timer may fire again
    before it is stopped."""
    raised = []

    def handler(*_: Any) -> None:
        if not raised:
            raised.append(1)
            raise KeyboardInterrupt

    return handler
