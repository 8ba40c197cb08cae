"""The one thread that writes a run's files, and the tables handed to it:
queued up to a number of bytes, so that a slow disk holds the decoder back
instead of growing memory. A failed write is raised by a later call, never
lost."""

from __future__ import annotations

from collections import deque
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor


class WriterQueue:
    def __init__(self, thread_name: str, limit: int) -> None:
        self.limit = limit
        self._worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix=thread_name)
        self._writing: deque[tuple[Future[None], int]] = deque()
        self._bytes = 0

    def submit(self, work: Callable[[], None], size: int) -> None:
        """Queues work that holds size bytes, first waiting for the oldest
        writes while the queue would pass its limit."""
        while self._writing and self._bytes + size > self.limit:
            self._finish_oldest()
        self._writing.append((self._worker.submit(work), size))
        self._bytes += size

    def reap(self) -> None:
        """Raises what a finished write raised."""
        while self._writing and self._writing[0][0].done():
            self._finish_oldest()

    def wait(self) -> None:
        """Waits for every write queued; raises what one of them raised."""
        while self._writing:
            self._finish_oldest()

    def shutdown(self, *, cancel: bool = False) -> None:
        """Ends the thread: after the writes queued, or without those not begun."""
        self._worker.shutdown(cancel_futures=cancel)

    def _finish_oldest(self) -> None:
        future, size = self._writing.popleft()
        self._bytes -= size
        future.result()
