"""The `tovra train_rssp` runner: main() reads its options from sys.argv."""

import sys

from tovra import _core


def main():
    """Runs the train_rssp runner on sys.argv (program name, then its options); ends the process
    with the runner's status when it is not 0."""
    _core.install_caching_cpu_allocator()  # as the tovra program does
    status = _core.cli.run_train_rssp([str(a) for a in sys.argv] or ["tovra"])
    if status != 0:
        raise SystemExit(status)


if __name__ == "__main__":
    main()
