"""The dashboard (docs/serving.md, "Dashboard"): where a team's prompts go, what each client
spends against its budget and target, whether traffic still looks like the profile's training
and whether the profile gets better, on one self-contained page.

`collect` gathers the figures into a `DashboardData` (from a store, or only the profile's when
there is none, for the gateway to fill from its memory); `render` draws it as HTML."""

from zelvic.dashboard.gather import collect
from zelvic.dashboard.model import (
    ClientView,
    ClusterDrift,
    DashboardData,
    DayFigure,
    Frontier,
    FrontierPoint,
    ModelPoint,
    ModelTraffic,
    OperatingPoint,
    ProfileFacts,
    ProfileVersion,
    ShadowView,
    TrafficWindow,
)
from zelvic.dashboard.page import render
from zelvic.dashboard.settings import WINDOWS, ClientLimits, DashboardSettings, with_config

__all__ = [
    "WINDOWS",
    "ClientLimits",
    "ClientView",
    "ClusterDrift",
    "DashboardData",
    "DashboardSettings",
    "DayFigure",
    "Frontier",
    "FrontierPoint",
    "ModelPoint",
    "ModelTraffic",
    "OperatingPoint",
    "ProfileFacts",
    "ProfileVersion",
    "ShadowView",
    "TrafficWindow",
    "collect",
    "render",
    "with_config",
]
