"""Tests of zelvic.learning; helpers shared with the refit and profiles commands."""
