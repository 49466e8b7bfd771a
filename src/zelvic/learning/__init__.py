"""Learning from the store: profile versions read and checked, and the refit with proof that
`zelvic refit`, `zelvic profiles` and the gateway run (docs/learning.md)."""

from zelvic.learning.refits import (
    EvidenceUsed,
    HeldOutAIQ,
    RefitResult,
    record_refit,
    refit_from_store,
    refit_lineage,
)
from zelvic.learning.versions import (
    DamagedVersion,
    LoadedVersion,
    ProfileFiles,
    export_version,
    load_version,
    read_profile_files,
    version_of_file,
)

__all__ = [
    "DamagedVersion",
    "EvidenceUsed",
    "HeldOutAIQ",
    "LoadedVersion",
    "ProfileFiles",
    "RefitResult",
    "export_version",
    "load_version",
    "read_profile_files",
    "record_refit",
    "refit_from_store",
    "refit_lineage",
    "version_of_file",
]
