"""Grading a team's own prompts with its own models: every model answers, a judge grades each
answer in [0, 1], and the graded prompts are what `zelvic train --scores` reads."""
