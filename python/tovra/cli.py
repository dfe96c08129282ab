"""The tovra command: `tovra <command> [<args>]`, also `python3 -m tovra` and `python3 -m tovra.cli`.

main() prints the logo, reads the command word and hands the rest of the command line to
its runner (train, train_spt, predict, visualize) or prints its own text (demo, version,
flower), exactly as the `tovra` program does: it is the same C++ dispatcher.
"""

import sys

from tovra import _core

_RUNNER_WORDS = ("train", "train_spt", "train_rssp", "predict", "visualize")


def main():
    """Runs the command line in sys.argv; ends the process with the command's status when it
    is not 0 (1 for an unrecognised command or a failed run, 2 for a usage error)."""
    argv = [str(a) for a in sys.argv]
    if not argv:
        argv = ["tovra"]
    if len(argv) >= 2 and argv[1] in _RUNNER_WORDS:
        # The runners read the rewritten list: the program name, then what follows the
        # command word.
        sys.argv[:] = [argv[0]] + argv[2:]
    # Local workers (--workers N) are this interpreter running the same command line.
    _core.cli._set_worker_command([sys.executable, "-m", "tovra", *argv[1:]])
    _core.install_caching_cpu_allocator()  # as the tovra program does
    status = _core.cli.main(argv)
    if status != 0:
        raise SystemExit(status)


if __name__ == "__main__":
    main()
