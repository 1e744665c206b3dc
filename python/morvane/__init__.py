"""morvane: steadies shaky videos.

A Python interface to libmorvane. Each stabilisation takes two jobs, an
analysis that measures the camera's path through a video and a stabilize
job that renders the video along the smoothed path::

    import morvane

    analysis = morvane.analyze("shaky.mp4")
    result = morvane.stabilize("shaky.mp4", "steady.mp4", strength=analysis.suggested_strength)

``stabilize`` analyses first when no analysis of the file was made. Both
run on the library's worker threads; ``analyze_job`` and ``stabilize_job``
give the job itself to poll, wait for or cancel. Every failure is a
``morvane.Error``; ``morvane.FileNotFoundError`` (also the built-in
FileNotFoundError) says a file is missing.
``morvane.batch`` runs whole folders on a pool of processes or on Dask.
"""

from ._documents import Analysis, Cancelled, Error, FileNotFoundError, Result
from ._jobs import (
    Job,
    State,
    analyze,
    analyze_job,
    library_path,
    probe,
    stabilize,
    stabilize_job,
    version,
)

__version__ = "1.0.0"

# Tracebacks and reprs name them where users find them.
for _public in (Analysis, Cancelled, Error, FileNotFoundError, Result):
    _public.__module__ = __name__
del _public

__all__ = [
    "Analysis",
    "Cancelled",
    "Error",
    "FileNotFoundError",
    "Job",
    "Result",
    "State",
    "analyze",
    "analyze_job",
    "library_path",
    "probe",
    "stabilize",
    "stabilize_job",
    "version",
]
