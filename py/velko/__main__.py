"""`python -m velko`: the `velko` command."""

from .cli import run

run()
