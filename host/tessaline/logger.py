"""The package logger."""

import logging


def get_logger() -> logging.Logger:
    """Return the package's logger."""
    return logging.getLogger("tessaline")
