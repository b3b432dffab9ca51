# Typing stubs of the velloran package (the extension module velloran._velloran).
#
# Threads: Pattern, Match and the module-level functions are safe to share between threads (a
# Pattern hands each search an engine of its own). Harvester, KnownList and the distributed run's
# Printer lock themselves, so sharing one is safe and its calls run one at a time. A Pattern's
# finditer() iterator is safe to share too, but one next() runs at a time: a second thread's next()
# meanwhile raises ValueError.
from mmap import mmap
from os import PathLike
from typing import Callable, Iterable, Iterator, Optional, Union, overload

Buffer = Union[bytes, bytearray, memoryview, mmap]  # C-contiguous; a str raises TypeError
PatternText = Union[bytes, str]  # no 0 byte (ValueError)
Modifiers = Union[str, int]  # letters ("im") or flags (I | M)
Path = Union[str, bytes, PathLike[str], PathLike[bytes]]  # no 0 byte (ValueError)

__version__: str  # the project's version, as velloran-harvest --version prints it

URL_PATTERN: bytes
HTTPS_URL_PATTERN: bytes

I: int
IGNORECASE: int
M: int
MULTILINE: int
S: int
DOTALL: int
X: int
VERBOSE: int

class PatternError(ValueError):
    code: int
    position: int
    message: str

class SearchTimeout(TimeoutError):
    """A search or harvest ran past its timeout= and was stopped."""

class Match:
    """One match; it holds the buffer it was found in, which cannot be resized meanwhile.
    Safe to share between threads. Made only by a Pattern's searches."""

    def span(self, group: int = 0) -> tuple[int, int]: ...
    def start(self, group: int = 0) -> int: ...
    def end(self, group: int = 0) -> int: ...
    @overload
    def group(self) -> bytes: ...
    @overload
    def group(self, group: int, /) -> Optional[bytes]: ...
    @overload
    def group(self, group1: int, group2: int, /, *groups: int) -> tuple[Optional[bytes], ...]: ...
    def groups(self, default: Optional[bytes] = None) -> tuple[Optional[bytes], ...]: ...
    def __getitem__(self, group: int) -> Optional[bytes]: ...
    @property
    def lastindex(self) -> Optional[int]: ...
    @property
    def pos(self) -> int: ...
    @property
    def endpos(self) -> int: ...
    @property
    def string(self) -> Buffer: ...
    @property
    def re(self) -> Pattern: ...

class MatchIterator(Iterator[Match]):
    """finditer()'s matches; one next() at a time (another thread's meanwhile: ValueError)."""

    def __iter__(self) -> MatchIterator: ...
    def __next__(self) -> Match: ...

class Pattern:
    """A compiled pattern; safe to share between threads. Made only by compile(); pickles by
    its pattern and modifiers, and is equal (and hashes alike) to one with the same both.

    Every search takes timeout= (seconds; SearchTimeout past it) and stops on Ctrl+C
    (KeyboardInterrupt), both checked between matches."""

    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    @property
    def pattern(self) -> bytes: ...
    @property
    def modifiers(self) -> str: ...
    @property
    def flags(self) -> int: ...
    @property
    def groups(self) -> int: ...
    @property
    def stays_within_lines(self) -> bool: ...
    def search(
        self, data: Buffer, pos: int = 0, endpos: Optional[int] = None, *,
        timeout: Optional[float] = None
    ) -> Optional[Match]: ...
    def match(
        self, data: Buffer, pos: int = 0, endpos: Optional[int] = None, *,
        timeout: Optional[float] = None
    ) -> Optional[Match]: ...
    def fullmatch(
        self, data: Buffer, pos: int = 0, endpos: Optional[int] = None, *,
        timeout: Optional[float] = None
    ) -> Optional[Match]: ...
    def finditer(
        self, data: Buffer, pos: int = 0, endpos: Optional[int] = None, *,
        timeout: Optional[float] = None
    ) -> MatchIterator: ...
    def findall(
        self, data: Buffer, pos: int = 0, endpos: Optional[int] = None, *,
        timeout: Optional[float] = None
    ) -> list[Union[bytes, tuple[bytes, ...]]]: ...
    def sub(
        self, repl: Union[Buffer, Callable[[Match], Buffer]], data: Buffer, count: int = 0, *,
        timeout: Optional[float] = None
    ) -> bytes: ...
    def subn(
        self, repl: Union[Buffer, Callable[[Match], Buffer]], data: Buffer, count: int = 0, *,
        timeout: Optional[float] = None
    ) -> tuple[bytes, int]: ...
    def split(
        self, data: Buffer, maxsplit: int = 0, *, timeout: Optional[float] = None
    ) -> list[Optional[bytes]]: ...

def compile(pattern: PatternText, modifiers: Modifiers = "") -> Pattern: ...
def escape(text: Union[Buffer, str]) -> bytes: ...
def harvest(
    data: Buffer,
    *,
    https: bool = False,
    pattern: Optional[PatternText] = None,
    decode: bool = False,
    timeout: Optional[float] = None,
) -> list[bytes]:
    """decode=True: the data read as velloran-harvest --decode reads a file (markup, JSON and
    mail decoded). Safe to call from many threads; stops on Ctrl+C and at timeout= between
    blocks."""

def harvest_file(
    path: Path,
    *,
    https: bool = False,
    pattern: Optional[PatternText] = None,
    threads: int = 0,
    decompress: bool = False,
    decode: bool = False,
    timeout: Optional[float] = None,
) -> list[bytes]:
    """The addresses of a file, streamed; with decompress=True read as velloran-harvest -z reads
    it (a compressed file's text, each member of an archive), a member that cannot be read
    raising OSError that names it; with decode=True as velloran-harvest --decode reads it, a
    text that cannot be read raising OSError that names it (FILE:PART). threads: 1 to 64, 0 for one per core. Stops on Ctrl+C and at
    timeout= between blocks. A plain Python function: it pickles by name."""

class KnownList:
    """A case-folded set of addresses; it locks itself, so threads may share one. Pickles by its
    entries; equal to another KnownList with the same entries (unhashable)."""

    def __init__(self, entries: Iterable[Union[Buffer, str]] = ...) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __contains__(self, address: Union[Buffer, str]) -> bool: ...
    def __len__(self) -> int: ...
    def add(self, address: Union[Buffer, str]) -> None: ...
    def add_new(self, addresses: list[bytes]) -> list[int]: ...
    def entries(self) -> list[bytes]: ...
    @staticmethod
    def load(path: Path) -> KnownList: ...

class Harvester:
    """The window's list across harvests; it locks itself: threads may share one, and their
    harvests run one at a time. Pickles by its settings and its known list as it stands; equal
    to a Harvester with the same settings and list (unhashable: the list grows)."""

    def __eq__(self, other: object) -> bool: ...
    def __init__(
        self,
        known: Iterable[Union[Buffer, str]] = (),
        unique: bool = False,
        *,
        https: bool = False,
        pattern: Optional[PatternText] = None,
        decode: bool = False,
    ) -> None: ...
    def harvest(self, data: Buffer, *, timeout: Optional[float] = None) -> list[bytes]: ...
    def harvest_file(self, path: Path, *, timeout: Optional[float] = None) -> list[bytes]: ...
    @property
    def known(self) -> list[bytes]: ...
