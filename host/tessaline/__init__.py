"""Stand-in for the tessaline host package: just what the native modules rely on."""

__version__ = "0.1.0"
