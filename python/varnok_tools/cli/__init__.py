"""The `varnok` command, a file for each command: program.py parses the
command line and runs the command, options.py declares the options that
several commands share and common.py what else they share."""

from .program import main

__all__ = ["main"]
