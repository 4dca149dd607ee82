"""python3 -m varkel POINTS [--eps N] [--output FILE] [--plot PNG] ...: see varkel._cli."""
import sys

from ._cli import main

if __name__ == "__main__":
    sys.exit(main())
