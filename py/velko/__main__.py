"""`python -m velko`: the `velko` command."""

from .cli import run

if __name__ == "__main__":
    run()
