"""Fixtures of the reliability tests: those of the extension tests, loaded once."""
from reliability_helpers import dp, world  # noqa: F401 (pytest fixtures)
