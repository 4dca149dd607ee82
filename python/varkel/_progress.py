"""Progress on a terminal: one line, redrawn in place, for every stage of a run.

Each stage (reading, grouping, writing, drawing) shows its name, a bar, a
percentage and an estimate of the time left. Reading and writing count
bytes; a stage without steps of its own (the grouping) is measured against
an expected duration and holds at 99 % until it ends. Nothing is written
when standard error is not a terminal.
"""
from __future__ import annotations

import contextlib
import os
import shutil
import sys
import threading
import time

# A redraw at most this often (seconds), and a stage's clock ticks this often.
_REDRAW = 0.1
_TICK = 0.2
_WIDTH = 24


def stderr_is_terminal() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def _duration(seconds):
    seconds = max(0.0, seconds)
    if seconds < 60:
        return f"{seconds:.0f} s"
    return f"{int(seconds // 60)} min {int(seconds % 60):02d} s"


class _Line:
    """The one line on the terminal that every stage draws on."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()
        self.shown = False

    def draw(self, text):
        columns = 0
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (AttributeError, OSError, ValueError):
            pass
        if columns <= 0:  # a terminal that does not say (a fresh pseudo-terminal)
            columns = shutil.get_terminal_size((80, 24)).columns or 80
        # One column short of the width, so the terminal never wraps the line.
        text = text[: max(columns - 1, 1)]
        with self.lock:
            try:
                self.stream.write("\r" + text + "\x1b[K")
                self.stream.flush()
            except (OSError, ValueError):
                return
            self.shown = True

    def clear(self):
        self._leave("\r\x1b[K")

    def end(self):
        self._leave("\n")

    def _leave(self, text):
        with self.lock:
            if not self.shown:
                return
            try:
                self.stream.write(text)
                self.stream.flush()
            except (OSError, ValueError):
                pass
            self.shown = False


class _Bar:
    """One stage: done out of total (bytes), or out of an expected duration when total is None."""

    def __init__(self, line, label, total=None, expected=None):
        self.line, self.label = line, label
        self.total = max(int(total), 1) if total is not None else None
        self.expected = expected
        self.done = 0
        self.start = time.monotonic()
        self.last = 0.0
        self.closed = False
        self.draw()

    def share(self):
        if self.total is not None:
            return min(self.done / self.total, 1.0)
        if self.expected:
            return min((time.monotonic() - self.start) / self.expected, 0.99)
        return None

    def draw(self, final=False):
        elapsed = time.monotonic() - self.start
        share = 1.0 if final else self.share()
        if share is None:
            self.line.draw(f"{self.label} {_duration(elapsed)}")
            return
        filled = int(share * _WIDTH)
        text = f"{self.label} [{'#' * filled}{'.' * (_WIDTH - filled)}] {share:4.0%}"
        if final:
            text += f" {_duration(elapsed)}"
        elif self.total is not None and self.done:
            text += f" {_duration(elapsed * (self.total - self.done) / self.done)} left"
        elif self.expected:
            left = self.expected - elapsed
            text += f" about {_duration(left)} left" if left > 0 else " longer than expected"
        self.line.draw(text)

    def update(self, done):
        """Done so far. A count below the last one starts a second pass over the same total."""
        if self.closed:
            return
        if done < self.done:
            self.label = self.label.split(" (again)")[0] + " (again)"
            self.start = time.monotonic()
        self.done = done
        now = time.monotonic()
        if now - self.last >= _REDRAW:
            self.last = now
            self.draw()

    def close(self):
        """Shows the stage as complete; the next stage draws over it."""
        if not self.closed:
            self.closed = True
            self.draw(final=True)


class Progress:
    """The stages of one command on one terminal line.

    bar(label, total) is a stage counted in bytes, with update(done) and
    close(); stage(label, total=None, expected=None) is a block that shows
    its own stage and returns it. close() wipes the line.
    """

    def __init__(self, enabled: bool, stream=None):
        self.line = _Line(stream or sys.stderr) if enabled else None

    def bar(self, label, total):
        return _Bar(self.line, label, total) if self.line else _NoBar()

    @contextlib.contextmanager
    def stage(self, label, total=None, expected=None):
        """A stage while the block runs: counted when the block calls update(), else against
        `expected` seconds. Its clock ticks meanwhile (the engine releases the GIL, so it can)."""
        if not self.line:
            yield _NoBar()
            return
        bar = _Bar(self.line, label, total, expected)
        stop = threading.Event()

        def tick():
            while not stop.wait(_TICK):
                bar.draw()

        ticker = threading.Thread(target=tick, daemon=True)
        ticker.start()
        try:
            yield bar
            bar.close()
        finally:
            stop.set()
            ticker.join()

    def clear(self):
        """Wipes the line, so a message starts at the left edge; the next stage draws it again."""
        if self.line:
            self.line.clear()

    close = clear

    def end(self):
        """Leaves the line as it stands and moves below it, for a line that outlives its command."""
        if self.line:
            self.line.end()


@contextlib.contextmanager
def counting(progress, label, total):
    """A stage that a compiled reader or writer counts through a callback: yields the
    callback (None without progress) and closes the stage however the block ends."""
    if progress is None:
        yield None
        return
    bar = progress.bar(label, total)
    try:
        yield bar.update
    finally:
        bar.close()


class _NoBar:
    def update(self, done):
        pass

    def close(self):
        pass
