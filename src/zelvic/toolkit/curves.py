"""Cost-quality curves: the non-decreasing convex hull of a router's operating points and the
area under it (AIQ, average improvement in quality).

Every operating point (mean price, mean quality) of a router can be mixed with every other
one by choosing between them at random per prompt, so the reachable qualities at a price are
bounded by the upper convex hull of the points; spending more never has to lower quality, so
the hull is made non-decreasing and continues flat after its best point. AIQ is the mean of
that hull over a common price range [c_min, c_max]:

    AIQ = 1 / (c_max - c_min) * integral from c_min to c_max of hull(c) dc

with hull(c) = 0 below the router's cheapest point (it cannot operate there).
"""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike


def nondecreasing_hull(costs: ArrayLike, qualities: ArrayLike) -> tuple[np.ndarray, np.ndarray]:
    """The corners of the non-decreasing upper convex hull, by increasing cost."""
    costs = np.asarray(costs, dtype=np.float64)
    qualities = np.asarray(qualities, dtype=np.float64)
    if costs.shape != qualities.shape or costs.ndim != 1 or costs.size == 0:
        raise ValueError("a curve needs one quality per cost and at least one point")
    # Cheapest first and, at equal cost, best first; keep only points that beat every cheaper one.
    order = np.lexsort((-qualities, costs))
    frontier: list[tuple[float, float]] = []
    for c, q in zip(costs[order], qualities[order], strict=True):
        if not frontier or q > frontier[-1][1]:
            frontier.append((float(c), float(q)))
    hull: list[tuple[float, float]] = []
    for point in frontier:
        # Drop the last corner while it lies on or below the chord to the new point.
        while len(hull) >= 2:
            (c0, q0), (c1, q1) = hull[-2], hull[-1]
            if (q1 - q0) * (point[0] - c0) <= (point[1] - q0) * (c1 - c0):
                hull.pop()
            else:
                break
        hull.append(point)
    return np.array([p[0] for p in hull]), np.array([p[1] for p in hull])


def hull_quality(hull_costs: np.ndarray, hull_qualities: np.ndarray, at: ArrayLike) -> np.ndarray:
    """The hull's quality at each price in `at`."""
    at = np.asarray(at, dtype=np.float64)
    inside = np.interp(at, hull_costs, hull_qualities)
    return np.where(at < hull_costs[0], 0.0, inside)


def aiq(costs: ArrayLike, qualities: ArrayLike, c_min: float, c_max: float) -> float:
    """Area under the non-decreasing convex hull over [c_min, c_max], divided by its width."""
    if not c_max > c_min:
        raise ValueError(f"the price range must have positive width, got [{c_min}, {c_max}]")
    hc, hq = nondecreasing_hull(costs, qualities)
    # Between these breaks the hull is linear, so the midpoint rule is exact on each piece.
    breaks = np.unique(np.clip(np.concatenate([[c_min, c_max], hc]), c_min, c_max))
    mids = (breaks[:-1] + breaks[1:]) / 2
    return float(np.sum(np.diff(breaks) * hull_quality(hc, hq, mids)) / (c_max - c_min))
