"""The public objects as Python code uses them across processes: the module's functions as plain
Python functions (pickled by name, as velloran.NAME, so that Dask and multiprocessing can send
them), and Pattern, KnownList and Harvester comparable and picklable by their settings and
contents. The extension's objects do the work; this only names and rebuilds them.

A Pattern is rebuilt from its pattern text and modifiers, a KnownList from its entries, a Harvester
from its settings and its known list as it stands.
"""
import copyreg
import errno
import functools
import os
from array import array

from . import _velloran


def _module_function(function):
    @functools.wraps(function)
    def call(*args, **kwargs):
        return function(*args, **kwargs)

    call.__module__ = __package__
    call.__qualname__ = function.__name__
    del call.__wrapped__  # introspection shows this function, not the extension's
    return call


compile = _module_function(_velloran.compile)
harvest = _module_function(_velloran.harvest)


def harvest_file(path, *, decompress=False, **options):
    """The addresses of the file at `path`; with decompress=True the file is read as
    velloran-harvest -z reads it: a compressed file's text, or every member of an archive in turn.
    With decode=True, each file or member is read as velloran-harvest --decode reads it. A member
    or text that cannot be read (corrupt, truncated, encrypted) raises OSError naming it, as a
    file that cannot be read does."""
    if not decompress:
        return _velloran.harvest_file(path, **options)
    unknown = set(options) - {"https", "pattern", "decode"}
    if unknown:
        raise TypeError(f"harvest_file() with decompress=True takes no {sorted(unknown)[0]}")
    found = []
    for member, result, _ in _velloran.harvest_files([path], decompress=True, **options)[0]:
        found.extend(_addresses(result))
        if result[5] is not None:
            name = os.fsdecode(path)
            if member is not None:
                name += ":" + os.fsdecode(member)
            raise OSError(errno.EIO, result[5], name)
    return found


harvest_file.__module__ = __package__


def _addresses(result):
    """The addresses of a range result: its records are four 64-bit words each, the last two the
    address's place in the concatenated addresses."""
    addresses, records = result[3], array("Q", result[4])
    return [addresses[records[index + 2]:records[index + 2] + records[index + 3]]
            for index in range(0, len(records), 4)]


# --- Equality and pickling ---------------------------------------------------------------------


def _pattern_key(pattern):
    return pattern.pattern, pattern.modifiers


def _equal_by(key, cls):
    def equal(self, other):
        return key(self) == key(other) if isinstance(other, cls) else NotImplemented

    return equal


_velloran.Pattern.__eq__ = _equal_by(_pattern_key, _velloran.Pattern)
_velloran.Pattern.__hash__ = lambda self: hash(_pattern_key(self))
copyreg.pickle(_velloran.Pattern, lambda pattern: (compile, _pattern_key(pattern)))

_velloran.KnownList.__eq__ = _equal_by(lambda known: known.entries(), _velloran.KnownList)
_velloran.KnownList.__hash__ = None  # it changes
copyreg.pickle(_velloran.KnownList, lambda known: (_velloran.KnownList, (known.entries(),)))


class Harvester(_velloran.Harvester):
    __doc__ = _velloran.Harvester.__doc__
    __module__ = __package__

    def __init__(self, known=(), unique=False, *, https=False, pattern=None, decode=False):
        super().__init__(known, unique, https=https, pattern=pattern, decode=decode)
        if isinstance(pattern, str):
            pattern = pattern.encode()
        self._settings = (bool(unique), bool(https), None if pattern is None else bytes(pattern),
                          bool(decode))

    def _key(self):
        return self._settings, self.known

    def __eq__(self, other):
        return self._key() == other._key() if isinstance(other, Harvester) else NotImplemented

    __hash__ = None  # its known list grows

    def __reduce__(self):
        return _harvester, (self.known, *self._settings)


def _harvester(known, unique, https, pattern, decode=False):
    return Harvester(known, unique, https=https, pattern=pattern, decode=decode)
