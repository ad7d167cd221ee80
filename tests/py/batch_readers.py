"""Readers for velko.batch.run_local that misbehave, imported by its worker processes."""
import os

from velko.batch import file_rows


def dies_on_crash_files(path):
    """Reads like velko.batch.file_rows, but the worker process dies (as on a crash in
    native code) on a file whose name contains "crash"."""
    if "crash" in os.path.basename(path):
        os._exit(70)
    return file_rows(path)
