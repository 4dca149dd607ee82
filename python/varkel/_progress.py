"""Progress on a terminal for the command line: a bar while reading, a ticking clock for each later stage.

tqdm draws it when installed; plain text otherwise. Nothing is written when
standard error is not a terminal.
"""
from __future__ import annotations

import contextlib
import sys
import threading
import time


def stderr_is_terminal() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


class _Plain:
    def __init__(self, stream):
        self.stream = stream

    def bar(self, label, total):
        return _PlainBar(self.stream, label, total)

    def clock(self, label):
        return _PlainClock(self.stream, label)


class _PlainBar:
    def __init__(self, stream, label, total):
        self.stream, self.label, self.total = stream, label, max(total, 1)
        self.done, self.last = 0, 0.0
        self.draw()

    def draw(self):
        share = min(self.done / self.total, 1.0)
        filled = int(share * 30)
        self.stream.write(
            f"\r{self.label} [{'#' * filled}{'.' * (30 - filled)}] {share:4.0%} "
            f"{self.done / 1e6:.1f}/{self.total / 1e6:.1f} MB"
        )
        self.stream.flush()

    def update(self, done):
        self.done = done
        now = time.monotonic()
        if now - self.last >= 0.1:
            self.last = now
            self.draw()

    def close(self):
        self.draw()
        self.stream.write("\n")
        self.stream.flush()


class _PlainClock:
    def __init__(self, stream, label):
        self.stream, self.label, self.start = stream, label, time.monotonic()

    def refresh(self, final=False):
        self.stream.write(f"\r{self.label} {time.monotonic() - self.start:.1f} s" + ("\n" if final else ""))
        self.stream.flush()


class _Tqdm:
    def __init__(self, tqdm, stream):
        self.tqdm, self.stream = tqdm, stream

    def bar(self, label, total):
        return _TqdmBar(self.tqdm(total=total, desc=label, unit="B", unit_scale=True, file=self.stream, leave=True))

    def clock(self, label):
        return _TqdmClock(self.tqdm(total=None, desc=label, bar_format="{desc} {elapsed}", file=self.stream, leave=True))


class _TqdmBar:
    def __init__(self, bar):
        self.bar, self.done = bar, 0

    def update(self, done):
        self.bar.update(done - self.done)
        self.done = done

    def close(self):
        self.bar.close()


class _TqdmClock:
    def __init__(self, bar):
        self.bar = bar

    def refresh(self, final=False):
        if final:
            self.bar.close()
        else:
            self.bar.refresh()


class Progress:
    """Stages of one command: bar(label, total) for reading, stage(label) for work without steps of its own."""

    def __init__(self, enabled: bool):
        self.backend = None
        if enabled:
            try:
                from tqdm import tqdm
            except ImportError:
                self.backend = _Plain(sys.stderr)
            else:
                self.backend = _Tqdm(tqdm, sys.stderr)

    def bar(self, label, total):
        return self.backend.bar(label, total) if self.backend else _NoBar()

    @contextlib.contextmanager
    def stage(self, label):
        """A clock that ticks while the block runs (the engine releases the GIL, so it can)."""
        if not self.backend:
            yield
            return
        clock = self.backend.clock(label)
        stop = threading.Event()

        def tick():
            while not stop.wait(0.2):
                clock.refresh()

        ticker = threading.Thread(target=tick, daemon=True)
        ticker.start()
        try:
            yield
        finally:
            stop.set()
            ticker.join()
            clock.refresh(final=True)


class _NoBar:
    def update(self, done):
        pass

    def close(self):
        pass
