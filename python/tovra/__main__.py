"""`python3 -m tovra`: the tovra command."""

from tovra.cli import main

if __name__ == "__main__":
    main()
