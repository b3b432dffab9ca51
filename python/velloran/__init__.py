"""Velloran's pattern engine and harvest of web addresses, over bytes.

In the spirit of Python's ``re``::

    import velloran
    p = velloran.compile(rb"(\\w+)@(\\w+)", "i")
    m = p.search(b"mail bob@example now")
    m.span(), m.group(1), m.groups()        # (5, 16), b'bob', (b'bob', b'example')
    velloran.harvest(b"see http://a.example/x")   # [b'http://a.example/x']

The engine runs in C++ (the extension ``velloran._velloran``) with the GIL released while it
searches. Text is bytes: a subject ends at its first 0 byte, as every text the engine reads; a
str subject is refused. Long calls stop on Ctrl+C and on ``timeout=`` (SearchTimeout).
``python3 -m velloran.distributed`` runs velloran-harvest's harvest on a Dask cluster.
"""
from ._version import __version__
from ._velloran import (
    DOTALL,
    HTTPS_URL_PATTERN,
    IGNORECASE,
    MULTILINE,
    URL_PATTERN,
    VERBOSE,
    Harvester,
    I,
    KnownList,
    M,
    Match,
    Pattern,
    PatternError,
    S,
    SearchTimeout,
    X,
    compile,
    escape,
    harvest,
    harvest_file,
)
# Picklable and comparable: plain Python functions, and Harvester rebuilt from its settings.
from ._api import Harvester, compile, harvest, harvest_file

__all__ = [
    "DOTALL",
    "HTTPS_URL_PATTERN",
    "IGNORECASE",
    "MULTILINE",
    "URL_PATTERN",
    "VERBOSE",
    "Harvester",
    "I",
    "KnownList",
    "M",
    "Match",
    "Pattern",
    "PatternError",
    "S",
    "SearchTimeout",
    "X",
    "compile",
    "escape",
    "harvest",
    "harvest_file",
]
