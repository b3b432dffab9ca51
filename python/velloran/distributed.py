"""python3 -m velloran.distributed: velloran-harvest's harvest spread over a Dask cluster.

The client walks the operands as velloran-harvest does (folders with -r, in bytewise sorted order)
and only looks at names and sizes: it never reads the input. Local paths are made absolute there,
so that workers started in another folder open the same files. Consecutive files are batched into
tasks by size, about a few tasks per worker, so that many small files cost a few tasks rather than
one each; a batch task reads its files through velloran-harvest's own streaming reader (the first 0
byte ends a file at once, a pipe is read block by block). A file bigger than --range-size, when the
pattern cannot match a line end, becomes one task per range instead; a file at a URL is a task of
its own. A range task reads its own bytes (a local path, or any URL that fsspec opens): from the
first place at or after its nominal start that follows a line end (never between a CR and the LF
after it) up to the same place after its nominal end, so neighbouring ranges tile the file. It searches them as
velloran-harvest's pipeline searches a block (harvest_range, the same C++ code) and returns the
addresses with their offsets and line feeds within the range, the range's subject-text length and
line count, and whether a 0 byte ended the text there. Under -z or --decode a file is never cut:
the batch task gives each of its members or decoded texts as an input of its own, named as
velloran-harvest names it (FILE:MEMBER, FILE:PART). But for a web archive in gzip bigger than
--range-size under -z: it is cut at the gzip members that start its records (found by scanning for
a member's header, confirmed by decoding its first bytes to a record's start), and a range task
reads the records whose members start in its range, each an input numbered from 1 in its range;
the client renumbers them FILE:RECORD as in the whole file.

Results come back in input order. The client adds each range's offsets and lines to what the
earlier ranges of its file held and prints through the same formatter as velloran-harvest
(Printer, over its TAddressPrinter), so -u, --list, -c, -n, -H, --json and --crlf print the same
bytes. A range after the one that held the file's first 0 byte, or after one that failed,
contributes nothing, as on one machine.

With --output-dir the lines never pass through the client: each task's lines go to one part file
written by a worker (part-00000.txt, ... numbered in input order; a task with no lines writes none,
so `cat part-*` is the whole output), and -u runs on the cluster: the addresses are partitioned by
their case-folded hash, one task per partition keeps each address's first occurrence in input
order, and the writers leave out the others.

Every task is a pure function of its arguments and a part file is renamed into place whole, so a
task that Dask runs again after a worker died gives the same bytes: nothing lost, nothing doubled.
The folder gets a _SUCCESS file once every part is in place; the parts of an earlier run are
removed first, and a folder holding anything else is refused.

Every server of a local cluster listens on 127.0.0.1 only, and it has no dashboard unless
--dashboard asks for one. Before a run the client checks that every worker imports velloran of its
own version and sees the operands.
"""
import argparse
import errno
import logging
import operator
import os
import re
import stat
import sys
import tempfile
import threading
import time
import uuid

from . import _velloran

PROGRAM = "velloran.distributed"
DEFAULT_RANGE_SIZE = 64 << 20
EXIT_FOUND, EXIT_NOT_FOUND, EXIT_ERROR = 0, 1, 2


# --- Command line -------------------------------------------------------------------------------


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write(f"{PROGRAM}: {message}\n")
        sys.stderr.write(f"Try 'python3 -m {PROGRAM} --help' for more information.\n")
        sys.exit(EXIT_ERROR)


def _size(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size in bytes: {text}")
    if value < 1:
        raise argparse.ArgumentTypeError("the range size must be at least 1 byte")
    return value


def _non_empty(text):
    if not text:
        raise argparse.ArgumentTypeError("needs a value that is not empty")
    return text


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text}")
    if not value > 0:
        raise argparse.ArgumentTypeError("the time-out must be positive")
    return value


def _count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text}")
    if not 1 <= value <= 1024:
        raise argparse.ArgumentTypeError("the number of workers must be from 1 to 1024")
    return value


def parse_options(argv):
    parser = _Parser(
        prog=f"python3 -m {PROGRAM}",
        description="Prints what velloran-harvest prints for the same options and paths, with "
        "the work spread over a Dask cluster. The workers read the files themselves (a shared "
        "file system, or any URL fsspec opens).",
    )
    add = parser.add_argument
    add("--scheduler", metavar="ADDRESS", help="the Dask scheduler (tcp://HOST:PORT); without "
        "it a local cluster starts in this process with one worker thread per core")
    add("--workers", type=_count, metavar="N", help="workers of the local cluster")
    add("--processes", action="store_true", help="run the local cluster's workers as processes "
        "of their own, each with its own memory, talking over 127.0.0.1 (slower to start)")
    add("--dashboard", metavar="ADDRESS", help="serve the local cluster's dashboard at ADDRESS "
        "(HOST:PORT); without it there is none")
    add("--timeout", type=_seconds, default=30.0, metavar="SECONDS", help="how long to try to "
        "reach the scheduler (default 30)")
    add("-r", "--recursive", action="store_true", help="read the files under each folder")
    add("-u", "--unique", action="store_true", help="print each address once, case ignored")
    add("-c", "--count", action="store_true", help="print only the number of addresses")
    add("-n", "--line-number", action="store_true", help="prefix each address with its line")
    add("-H", "--with-filename", action="store_true", help="prefix each address with its file")
    add("-Z", "--null", action="store_true", help="a 0 byte after the file name, not a colon")
    add("--json", action="store_true", help="one JSON object per address")
    add("--crlf", action="store_true", help="end lines with CR LF")
    add("--list", metavar="FILE", type=_non_empty, help="leave out the addresses this saved list "
        "holds")
    add("-e", "--regexp", metavar="PATTERN", help="search with PATTERN instead of the URL pattern")
    add("-f", "--file", metavar="FILE", type=_non_empty, help="read PATTERN from FILE (all of it, "
        "but one line end at its very end)")
    add("--https", action="store_true", help="also take https:// addresses")
    add("-z", "--decompress", action="store_true", help="read compressed files and archives as "
        "velloran-harvest -z does (local paths)")
    add("--decode", action="store_true", help="read documents as velloran-harvest --decode does "
        "(markup, JSON and mail decoded; local paths)")
    add("-o", "--output", metavar="FILE", type=_non_empty, help="write to FILE as velloran-harvest "
        "does (a regular file replaced once complete)")
    add("--output-dir", metavar="DIR", type=_non_empty, help="write the lines into part files "
        "in DIR (part-00000.txt, ... in input order; the parts of an earlier run are replaced) "
        "and _SUCCESS once all are written; -u then runs on the cluster")
    add("--range-size", type=_size, default=DEFAULT_RANGE_SIZE, metavar="BYTES",
        help=f"cut files bigger than this into ranges of about this size (default "
        f"{DEFAULT_RANGE_SIZE}); under -z a .warc.gz is cut where its records start")
    add("paths", nargs="+", metavar="PATH")
    options = parser.parse_intermixed_args(argv)
    if options.output_dir is not None and (options.count or options.output is not None
                                           or options.decompress or options.decode):
        parser.error("--output-dir cannot be combined with -c, -o, -z or --decode")
    if "-" in options.paths:
        parser.error("standard input cannot be read by the workers: name files or folders")
    if options.regexp is not None and options.file is not None:
        parser.error("options -e and -f cannot be used together")
    options.pattern = None if options.regexp is None else os.fsencode(options.regexp)
    if options.file is not None:
        options.pattern = read_pattern_file(parser, options.file)
    return options


def read_pattern_file(parser, file_name):
    """-f's pattern: the whole file, without one line end at its very end (velloran-harvest's
    rule)."""
    try:
        with open(file_name, "rb") as file:
            pattern = file.read()
    except OSError as error:
        report(os.fsencode(file_name), error.strerror)
        sys.exit(EXIT_ERROR)
    if pattern.endswith(b"\n"):
        pattern = pattern[:-1]
    if pattern.endswith(b"\r"):
        pattern = pattern[:-1]
    if b"\0" in pattern:
        parser.error(f"the pattern in {file_name} holds a byte of value 0")
    return pattern


# --- Walking the operands -----------------------------------------------------------------------


class Failure:
    """An operand that could not be walked: reported in its place."""

    def __init__(self, name, reason):
        self.name, self.reason = name, reason


class InputFile:
    """A file to harvest: its name as printed, the path a worker opens, its size (None: unknown)."""

    def __init__(self, name, path, size):
        self.name, self.path, self.size = name, path, size


def _is_url(path):
    return "://" in path


def walk(operands, recursive, skip=lambda status: False):
    """The files and failures of the operands, in velloran-harvest's order; files found in a
    folder for which `skip` answers True (the output being written) are passed over, as -r passes
    over its own output; an operand is always read."""
    items = []
    for operand in operands:
        if _is_url(operand):
            items.extend(_walk_url(operand, recursive))
        else:
            _walk_local(os.fsencode(operand), recursive, items, skip, top=True,
                        folder=os.getcwdb())
    return items


def _absolute(folder, path):
    """The path a worker opens: the client's (from its `folder`), whatever folder the worker
    runs in."""
    return os.fsdecode(os.path.join(folder, path))


def _walk_local(path, recursive, items, skip, top, folder):
    try:
        status = os.stat(path) if top else os.lstat(path)
    except OSError as error:
        items.append(Failure(path, os.strerror(error.errno)))
        return
    if not top and skip(status):
        return
    if not stat.S_ISDIR(status.st_mode):
        if top or stat.S_ISREG(status.st_mode):
            size = status.st_size if stat.S_ISREG(status.st_mode) else None
            items.append(InputFile(path, _absolute(folder, path), size))
        return
    if not recursive:
        items.append(Failure(path, os.strerror(errno.EISDIR)))
        return
    try:
        with os.scandir(path) as listing:
            entries = sorted(listing, key=lambda entry: entry.name)
    except OSError as error:
        items.append(Failure(path, os.strerror(error.errno)))
        return
    prefix = path if path.endswith(b"/") else path + b"/"
    for entry in entries:
        child = prefix + entry.name
        # The folder's listing says what each entry is; only a regular file needs its status.
        try:
            if entry.is_dir(follow_symlinks=False):
                _walk_local(child, recursive, items, skip, top=False, folder=folder)
            elif entry.is_file(follow_symlinks=False):
                status = entry.stat(follow_symlinks=False)
                if not skip(status):
                    items.append(InputFile(child, _absolute(folder, child), status.st_size))
        except OSError as error:
            items.append(Failure(child, os.strerror(error.errno)))


def _walk_url(url, recursive):
    try:
        import fsspec

        fs, root = fsspec.core.url_to_fs(url)
    except ImportError as error:
        # fsspec names the package a protocol needs ("Install s3fs to access S3").
        reason = str(error).splitlines()[0] if str(error) else "fsspec is not installed"
        return [Failure(url.encode(), f"no backend for this protocol: {reason}")]
    except ValueError as error:
        return [Failure(url.encode(), str(error).splitlines()[0])]
    try:
        info = fs.info(root)
    except OSError as error:
        return [Failure(url.encode(), error.strerror or str(error))]
    if info["type"] != "directory":
        return [InputFile(url.encode(), url, info.get("size"))]
    if not recursive:
        return [Failure(url.encode(), os.strerror(errno.EISDIR))]
    protocol = url.split("://", 1)[0]
    found = sorted(fs.find(root, detail=True).items(), key=lambda item: item[0].encode())
    return [InputFile(f"{protocol}://{name}".encode(), f"{protocol}://{name}", info.get("size"))
            for name, info in found if info["type"] == "file"]


# --- The tasks, run on the workers --------------------------------------------------------------

_LINE_END = re.compile(rb"[\r\n]")
_SCAN_SIZE = 1 << 16
_EMPTY_RANGE = (0, 0, False, b"", b"", None)


def _open(path):
    if _is_url(path):
        import fsspec

        return fsspec.open(path, "rb").open()
    return open(path, "rb")


def cut_at(file, position, size):
    """The first place at or after `position` where a range may begin: just after a line end,
    never between a CR and the LF after it; the end of the file when no line end follows."""
    if position <= 0:
        return 0
    if position >= size:
        return size
    place = position - 1
    file.seek(place)
    carriage_return = False  # the previous chunk ended with a CR
    while True:
        chunk = file.read(_SCAN_SIZE)
        if not chunk:
            return size
        if carriage_return:
            return place + 1 if chunk[0] == 0x0A else place
        found = _LINE_END.search(chunk)
        if found:
            index = found.start()
            if chunk[index] == 0x0A:
                return place + index + 1
            if index + 1 < len(chunk):
                return place + index + (2 if chunk[index + 1] == 0x0A else 1)
            carriage_return = True
        place += len(chunk)


def read_range(path, start, stop):
    """The bytes of the range whose nominal span is [start, stop) (stop None: to the end), and
    whether it is its file's first and last."""
    with _open(path) as file:
        if start == 0 and stop is None:
            return file.read(), True, True  # a whole file, which may not even have a size
        size = file.seek(0, os.SEEK_END)
        begin = cut_at(file, start, size)
        end = size if stop is None else cut_at(file, stop, size)
        file.seek(begin)
        data = file.read() if stop is None else file.read(end - begin)
    return data, begin == 0, stop is None or end >= size


def range_task(path, start, stop, settings, known):
    """One range of a file (or a whole file at a URL), searched as velloran-harvest's pipeline
    searches a block; returns a task result for its one input (see files_task)."""
    return [[(None, _search_range(path, start, stop, settings, known), False)]]


def _search_range(path, start, stop, settings, known):
    try:
        data, first, last = read_range(path, start, stop)
    except OSError as error:
        return (0, 0, False, b"", b"", error.strerror or str(error))
    except MemoryError:
        return (0, 0, False, b"", b"", "out of memory")
    if not first and not data:
        return _EMPTY_RANGE  # past the end: the range before searched up to it
    return _velloran.harvest_range(data, first=first, last=last, known=_known_list(known),
                                   **settings)


_GZIP_MEMBER = re.compile(rb"\x1f\x8b\x08")
_WARC_START = b"WARC/1."


def _starts_warc_member(file, place):
    """Whether a gzip member starts at `place` whose text starts a web archive record: decoding
    its first bytes confirms what the scan found."""
    import zlib

    file.seek(place)
    decoder = zlib.decompressobj(16 + zlib.MAX_WBITS)
    text = b""
    try:
        while len(text) < len(_WARC_START) and not decoder.eof:
            chunk = file.read(4096)
            if not chunk:
                break
            text += decoder.decompress(chunk, len(_WARC_START) - len(text))
            while decoder.unconsumed_tail and len(text) < len(_WARC_START):
                text += decoder.decompress(decoder.unconsumed_tail, len(_WARC_START) - len(text))
    except zlib.error:
        return False
    return text.startswith(_WARC_START)


def member_start(file, position, size):
    """The first place at or after `position` where a gzip member of a web archive's record
    starts (found by scanning for a member header, confirmed by decoding); the end of the file
    when none does. Neighbouring ranges of a .warc.gz meet there, at a record's start."""
    if position <= 0:
        return 0
    place = position
    while place < size:
        file.seek(place)
        chunk = file.read(_SCAN_SIZE + 2)
        if not chunk:
            break
        for found in _GZIP_MEMBER.finditer(chunk):
            if found.start() < _SCAN_SIZE and _starts_warc_member(file, place + found.start()):
                return place + found.start()
        place += _SCAN_SIZE
    return size


def is_warc_gz(path):
    """Whether the local file `path` is a web archive in gzip, cut where its records start."""
    try:
        with open(path, "rb") as file:
            return _starts_warc_member(file, 0)
    except OSError:
        return False


def warc_range_task(path, start, stop, settings, known, decode):
    """The records of a .warc.gz whose gzip members start in [start, stop) (stop None: to the
    end), read as velloran-harvest -z reads them; the inputs are named by the record's number in
    the range, from 1 (see files_task)."""
    try:
        with open(path, "rb") as file:
            size = file.seek(0, os.SEEK_END)
            begin = member_start(file, start, size)
            end = size if stop is None else member_start(file, stop, size)
    except OSError as error:
        return [[(None, (0, 0, False, b"", b"", error.strerror or str(error)), False)]]
    if begin >= end:
        return [[]]
    return _velloran.harvest_files([path], decompress=True, decode=decode,
                                   known=_known_list(known), span=(begin, end), **settings)


def files_task(paths, decompress, settings, known, decode=False):
    """A batch of whole local files, read as velloran-harvest reads them. Per file, its inputs
    (one, or with -z each member, with --decode each text): (member or part name or None,
    (subject size, line feeds, ended by a 0 byte, addresses, records, failure), decoded)."""
    return _velloran.harvest_files(paths, decompress=decompress, decode=decode,
                                   known=_known_list(known), **settings)


def check_worker(version, paths):
    """Run on each worker before a run: None, or why the worker cannot take part."""
    import velloran

    if velloran.__version__ != version:
        return f"it runs velloran {velloran.__version__}, not {version}"
    for path in paths:
        if not os.path.exists(path):
            return f"it cannot see {path}"
    return None


_known_cache = {}


def _known_list(known):
    """The --list set of this run, built once per worker process (the worker threads of one
    process share it; each step here is atomic for them)."""
    if known is None:
        return None
    token, entries = known
    found = _known_cache.get(token)
    if found is None:
        found = _velloran.KnownList(entries)
        _known_cache.clear()
        _known_cache[token] = found
    return found


def _inputs(result):
    """The inputs of a task result, in order."""
    return [result for inputs in result for _, result, _ in inputs]


def summary_task(result):
    """Per input of a task: (subject size, line feeds, ended by a 0 byte, failure)."""
    return [(size, line_feeds, zero, failure)
            for size, line_feeds, zero, _, _, failure in _inputs(result)]


def partition_task(result, parts):
    """The addresses of a task's inputs in `parts` partitions by their case-folded hash: per
    partition, (positions as (input, index), addresses)."""
    pieces = [([], []) for _ in range(parts)]
    for number, one in enumerate(_inputs(result)):
        for part, (positions, addresses) in enumerate(_velloran.partition_range(one, parts)):
            pieces[part][0].extend((number, position) for position in positions)
            pieces[part][1].extend(addresses)
    return pieces


def first_occurrences_task(pieces):
    """One partition of the cluster's -u: the pieces of every task in input order, each (task,
    (positions, addresses)); returns {task: positions to leave out}."""
    seen = _velloran.KnownList()
    dropped = {}
    for task, (positions, addresses) in pieces:
        held = seen.add_new(addresses)
        if held:
            dropped[task] = [positions[index] for index in held]
    return dropped


def skips_task(task, *partitions):
    return sorted(position for dropped in partitions for position in dropped.get(task, ()))


def write_part_task(result, skip, names, first, bases, format_options, folder, index, mode):
    """Writes one task's lines to its part file, renamed into place whole (none when there are no
    lines); returns how many addresses it wrote."""
    printer = _velloran.Printer(**format_options)
    lines = []
    if result is not None:
        skips = {}
        for number, position in skip or ():
            skips.setdefault(number, []).append(position)
        number = 0
        for name, inputs in zip(names, result):
            for member, one, decoded in inputs:
                printer.start_at(*bases)
                lines.append(printer.add(_member_name(name, member), first, one,
                                         skips.get(number, []), decoded=decoded))
                number += 1
    lines = b"".join(lines)
    if lines:
        _write_whole(os.path.join(folder, part_name(index)), lines, mode)
    return printer.found


def _write_whole(target, data, mode):
    """`data` into `target`, which appears whole or not at all, with permissions `mode`."""
    descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(target), prefix=".part-")
    try:
        with os.fdopen(descriptor, "wb") as file:
            os.fchmod(file.fileno(), mode)
            file.write(data)
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def _member_name(name, member):
    return name if member is None else name + b":" + member


def part_name(index):
    return f"part-{index:05d}.txt"


# --- The client ---------------------------------------------------------------------------------


class Task:
    """A planned task: its files, whether it starts them (false only for a range after a file's
    first), whether it is a range, and its arguments; its future once submitted."""

    def __init__(self, items, first=True, span=None, records=False):
        self.items, self.first, self.span = items, first, span
        self.records = records  # a range of a .warc.gz's records
        self.future = None

    @property
    def is_range(self):
        return self.span is not None


# A task is worth this many bytes of reading beside its files' sizes: opening a file, and the
# task's own cost on the scheduler.
FILE_COST = 16 << 10
TASKS_PER_WORKER = 4
# A batch is read as a stream, so its size bounds only the work a retry repeats.
MIN_BATCH, MAX_BATCH = 1 << 20, 256 << 20


def plan_tasks(items, options, streams, workers):
    """The tasks of a run in input order, failures in their place: a big file cut into ranges
    (when matches stay within lines), a file of unknown size or at a URL alone, and consecutive
    other files batched to about TASKS_PER_WORKER tasks per worker."""
    files = [item for item in items if isinstance(item, InputFile)]
    total = sum(FILE_COST + (item.size or 0) for item in files)
    batch_cost = max(MIN_BATCH, min(MAX_BATCH, total // (TASKS_PER_WORKER * workers)))
    planned, batch, cost = [], [], 0
    whole_files = options.decompress or options.decode  # read by velloran-harvest's own readers

    def close_batch():
        nonlocal batch, cost
        if batch:
            planned.append(Task(batch))
        batch, cost = [], 0

    for item in items:
        if isinstance(item, Failure):
            close_batch()
            planned.append(item)
        elif (options.decompress and not _is_url(item.path) and item.size is not None
              and item.size > options.range_size and is_warc_gz(item.path)):
            # A big crawl file: ranges of whole records, which every worker can read at once.
            close_batch()
            for start in range(0, item.size, options.range_size):
                stop = start + options.range_size
                span = (start, stop if stop < item.size else None)
                planned.append(Task([item], start == 0, span, records=True))
        elif _is_url(item.path) and not whole_files:
            close_batch()
            planned.append(Task([item], True, (0, None)))
        elif (streams and not whole_files and item.size is not None
              and item.size > options.range_size):
            close_batch()
            for start in range(0, item.size, options.range_size):
                stop = start + options.range_size
                span = (start, stop if stop < item.size else None)
                planned.append(Task([item], start == 0, span))
        elif item.size is None or item.size > options.range_size:
            close_batch()
            planned.append(Task([item]))
        else:
            batch.append(item)
            cost += FILE_COST + item.size
            if cost >= batch_cost:
                close_batch()
    close_batch()
    return planned


class Progress:
    """Tasks done so far on standard error, redrawn at most four times a second once the run has
    taken half a second; only on a terminal."""

    def __init__(self, enabled):
        self.enabled, self.total, self.done = enabled, 0, 0
        self.lock = threading.Lock()
        self.start = time.monotonic()
        self.next_draw = self.start + 0.5
        self.drawn = False

    def watch(self, future):
        if self.enabled:
            self.total += 1
            future.add_done_callback(self._finished)

    def _finished(self, _future):
        with self.lock:
            self.done += 1
            now = time.monotonic()
            if now < self.next_draw:
                return
            self.next_draw = now + 0.25
            sys.stderr.write(f"\r\033[Ktasks {self.done}/{self.total}, {now - self.start:.1f} s")
            sys.stderr.flush()
            self.drawn = True

    def clear(self):
        with self.lock:
            self.enabled = False
            if self.drawn:
                sys.stderr.write("\r\033[K")
                sys.stderr.flush()
            self.drawn = False


class Output:
    """Standard output, or -o's file written as velloran-harvest writes it (ListFileWriter: a
    regular file replaced once complete, a pipe or a device written in place)."""

    def __init__(self, file_name):
        self.name = "standard output" if file_name is None else file_name
        self.writer = None
        if file_name is not None:
            try:
                self.writer = _velloran.ListFileWriter(file_name)
            except OSError as error:
                raise OutputError(f"{file_name}: {error.strerror}")

    def is_terminal(self):
        return self.writer is None and sys.stdout.isatty()

    def is_output_file(self, status):
        return self.writer is not None and self.writer.is_being_written(status.st_dev,
                                                                         status.st_ino)

    def write(self, data):
        if not data:
            return
        try:
            if self.writer is None:
                sys.stdout.buffer.write(data)
            else:
                self.writer.write(data)
        except BrokenPipeError:
            raise
        except OSError as error:
            raise OutputError(f"{self.name}: {error.strerror}")

    def commit(self):
        try:
            if self.writer is None:
                sys.stdout.buffer.flush()
            else:
                self.writer.commit()
                self.writer = None
        except BrokenPipeError:
            raise
        except OSError as error:
            raise OutputError(f"{self.name}: {error.strerror}")

    def discard(self):
        self.writer = None  # an uncommitted writer removes its temporary file


class OutputError(Exception):
    pass


def report(name, reason):
    sys.stderr.buffer.write(b"%s: %s: %s\n" % (PROGRAM.encode(), name, reason.encode()))
    sys.stderr.flush()


def format_options(options):
    return dict(unique=options.unique, count_only=options.count,
                file_names=options.with_filename, line_numbers=options.line_number,
                json=options.json, null_after_name=options.null, crlf=options.crlf)


def harvest_settings(options):
    # Offsets are printed by --json alone, lines by -n too: each costs a pass over every file.
    return dict(https=options.https, pattern=options.pattern,
                count_lines=options.line_number or options.json, offsets=options.json)


def submit(client, planned, options, known, progress):
    """Sends every task to the cluster."""
    settings = harvest_settings(options)
    for task in planned:
        if not isinstance(task, Task):
            continue
        if task.records:
            task.future = client.submit(warc_range_task, task.items[0].path, *task.span, settings,
                                        known, options.decode, pure=False)
        elif task.is_range:
            task.future = client.submit(range_task, task.items[0].path, *task.span, settings,
                                        known, pure=False)
        else:
            task.future = client.submit(files_task, [item.path for item in task.items],
                                        options.decompress, settings, known, options.decode,
                                        pure=False)
        progress.watch(task.future)


def print_in_order(planned, options, output):
    """Takes the results in input order and prints them; returns (found, failed)."""
    printer = _velloran.Printer(**format_options(options))
    failed = False
    ended = None  # the file whose text has ended (a 0 byte, a failure) in one of its ranges
    records = 0  # the records of a .warc.gz in its ranges so far
    for entry in planned:
        if isinstance(entry, Failure):
            report(entry.name, entry.reason)
            failed = True
            continue
        if entry.first:
            ended, records = None, 0
        if ended is entry.items[0]:
            entry.future.release()
            continue
        result = entry.future.result()
        entry.future.release()
        for item, inputs in zip(entry.items, result):
            for member, one, decoded in inputs:
                if entry.records and member is not None:
                    # Each record is an input of its own, numbered in its range.
                    number, _, rest = member.partition(b":")
                    member = str(records + int(number)).encode() + (b":" + rest if rest else b"")
                name = _member_name(item.name, member)
                output.write(printer.add(name, entry.first or entry.records, one, decoded=decoded))
                if one[5] is not None:
                    report(name, one[5])
                    failed = True
                # A 0 byte or a fault ends a file's text; in a .warc.gz's ranges it ends only
                # its record, but a fault of the file's own (a corrupt gzip member, named without
                # a record) ends the file there, as velloran-harvest stops reading it there.
                if entry.records:
                    if one[5] is not None and member is None:
                        ended = item
                elif one[5] is not None or one[2]:
                    ended = item
            if entry.records:
                records += sum(1 for member, _, _ in inputs if member is not None)
    output.write(printer.finish())
    return printer.found, failed


def write_parts(client, planned, options, progress):
    """--output-dir: the lines of every task into its part file on the workers, then _SUCCESS;
    returns (found, failed)."""
    folder = options.output_dir
    tasks = [entry for entry in planned if isinstance(entry, Task)]
    summaries = client.gather([client.submit(summary_task, task.future) for task in tasks])
    failed = False
    live, bases = [], []
    ended, offset, lines = None, 0, 0
    summary_of = dict(zip(map(id, tasks), summaries))
    for entry in planned:
        if isinstance(entry, Failure):
            report(entry.name, entry.reason)
            failed = True
            continue
        if entry.first:
            ended, offset, lines = None, 0, 0
        keep = ended is not entry.items[0]
        live.append(keep)
        bases.append((offset, lines))
        if not keep:
            continue
        # Without -z or --decode (refused here) each file is one input.
        for item, (subject_size, line_feeds, zero, failure) in zip(entry.items,
                                                                   summary_of[id(entry)]):
            offset, lines = offset + subject_size, lines + line_feeds
            if failure is not None:
                report(item.name, failure)
                failed = True
            if failure is not None or zero:
                ended = entry.items[0]
    skips = _cluster_unique(client, tasks, live) if options.unique else [None] * len(tasks)
    line_format = format_options(options)
    line_format["unique"] = False  # done by the cluster
    mode = 0o666 & ~_umask()
    writes = []
    for index, task in enumerate(tasks):
        result = task.future if live[index] else None
        writes.append(client.submit(write_part_task, result, skips[index],
                                    [item.name for item in task.items], task.first, bases[index],
                                    line_format, folder, index, mode, pure=False))
        progress.watch(writes[-1])
    found = sum(client.gather(writes))
    _write_whole(os.path.join(folder, SUCCESS), b"", mode)
    return found, failed


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


SUCCESS = "_SUCCESS"
_OURS = re.compile(r"part-\d{5,}\.txt|\.part-.*|" + SUCCESS)


def prepare_output_dir(folder):
    """Makes `folder`, or empties it of an earlier run's parts (its _SUCCESS first); a folder that
    holds anything else is refused."""
    try:
        os.makedirs(folder, exist_ok=True)
        names = os.listdir(folder)
    except OSError as error:
        raise OutputError(f"{folder}: {error.strerror}")
    strangers = sorted(name for name in names if not _OURS.fullmatch(name))
    if strangers:
        raise OutputError(f"{folder}: not an output folder of this program (it holds "
                          f"{strangers[0]}): name an empty or new folder")
    names.sort(key=lambda name: name != SUCCESS)
    try:
        for name in names:
            os.unlink(os.path.join(folder, name))
    except OSError as error:
        raise OutputError(f"{folder}: {error.strerror}")


def _cluster_unique(client, tasks, live):
    """-u across the cluster: per task, the positions of the addresses an earlier one printed."""
    workers = len(client.scheduler_info()["workers"])
    parts = max(1, min(workers, len(tasks)))
    numbered = [(index, task) for index, task in enumerate(tasks) if live[index]]
    pieces = {index: client.submit(partition_task, task.future, parts, pure=False)
              for index, task in numbered}
    partitions = []
    for part in range(parts):
        inputs = [(index, client.submit(operator.getitem, pieces[index], part, pure=False))
                  for index, _ in numbered]
        partitions.append(client.submit(first_occurrences_task, inputs, pure=False))
    return [client.submit(skips_task, index, *partitions, pure=False) if live[index] else None
            for index in range(len(tasks))]


def connect(options):
    # Dask's own messages would mix with the harvest's on standard error; the worker processes of
    # a local cluster read this setting from the environment they inherit.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
    # Nor the event loop's reports of Dask's internal time-outs that nobody waited for ("Future
    # exception was never retrieved"): they change nothing in the harvest.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError as error:
        raise OutputError(f"needs Dask's distributed scheduler ({error}): install velloran[dask], "
                          "or Debian's python3-distributed")

    if options.scheduler is None:
        return Client(local_cluster(LocalCluster, options)), None
    try:
        return Client(options.scheduler, timeout=f"{options.timeout}s"), None
    except (OSError, ValueError) as error:
        raise OutputError(f"cannot reach the scheduler at {options.scheduler}: {error}")


def local_cluster(LocalCluster, options):
    """A cluster of one single-threaded worker per core (or --workers). The harvest tasks leave
    Python's lock while they read and search, so by default the workers are threads of this
    process: they start at once and talk through memory. With --processes each worker is a
    process of its own, talking over 127.0.0.1. Every server listens on 127.0.0.1 only: the
    scheduler and each worker always run an HTTP server, which serves the dashboard only when
    --dashboard names an address."""
    dashboard = options.dashboard is not None
    network = dict(host="127.0.0.1") if options.processes else {}
    return LocalCluster(
        n_workers=options.workers or os.cpu_count() or 1, threads_per_worker=1,
        processes=options.processes, **network,
        dashboard_address=options.dashboard if dashboard else None,
        scheduler_kwargs=dict(dashboard=dashboard,
                              dashboard_address=options.dashboard if dashboard else "127.0.0.1:0"),
        worker_dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR)


def _first_cause(error):
    """What went wrong first: Dask hands an error it met while unpacking a task on a worker (a
    module the worker cannot import) back as a plain Exception holding that error's repr."""
    if type(error) is Exception and len(error.args) == 1:
        return str(error.args[0])
    return f"{type(error).__name__}: {error}"


def check_workers(client, operands):
    """Stops the run, in one line, when a worker cannot take part: it must import velloran of the
    client's version and see the local operands that the client sees."""
    from . import __version__

    seen = [path for path in (os.path.join(os.getcwd(), operand) for operand in operands
                              if not _is_url(operand)) if os.path.exists(path)]
    answers = client.run(check_worker, __version__, seen, on_error="return")
    for worker, answer in sorted(answers.items()):
        if isinstance(answer, BaseException):
            answer = f"it cannot run velloran ({_first_cause(answer)})"
        if answer is not None:
            raise OutputError(f"worker {worker}: {answer}")


def load_known(options):
    """The saved list of --list, read as the window reads a list file, and its token."""
    if options.list is None:
        return None
    entries = _velloran.KnownList.load(options.list).entries()
    return uuid.uuid4().hex, entries


def run(options):
    try:
        streams = _velloran.harvest_streams(https=options.https, pattern=options.pattern)
    except _velloran.PatternError as error:
        sys.stderr.write(f"error {error.code}: {error.message}\n")
        return EXIT_ERROR
    try:
        known = load_known(options)
    except OSError as error:
        report(os.fsencode(options.list), error.strerror)
        return EXIT_ERROR
    if options.output_dir is not None:
        options.output_dir = os.path.join(os.getcwd(), options.output_dir)
    output = Output(None if options.output_dir is not None else options.output)
    try:
        client, cluster = connect(options)
        try:
            status = _harvest(client, options, streams, known, output)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    except BaseException:
        output.discard()
        raise
    return status


def _harvest(client, options, streams, known, output):
    show_progress = sys.stderr.isatty() and (options.count or not output.is_terminal())
    progress = Progress(show_progress)
    items = walk(options.paths, options.recursive, output.is_output_file)
    check_workers(client, options.paths)
    if known is not None:
        known = (known[0], client.scatter(known[1], broadcast=True, hash=False))
    workers = max(1, len(client.scheduler_info()["workers"]))
    planned = plan_tasks(items, options, streams, workers)
    if options.output_dir is not None:
        prepare_output_dir(options.output_dir)
    submit(client, planned, options, known, progress)
    try:
        if options.output_dir is not None:
            found, failed = write_parts(client, planned, options, progress)
        else:
            found, failed = print_in_order(planned, options, output)
            output.commit()
    finally:
        progress.clear()
    if failed:
        return EXIT_ERROR
    return EXIT_FOUND if found > 0 else EXIT_NOT_FOUND


def main(argv=None):
    options = parse_options(sys.argv[1:] if argv is None else argv)
    try:
        return run(options)
    except OutputError as error:
        sys.stderr.write(f"{PROGRAM}: {error}\n")
    except BrokenPipeError:
        # The reader went away (| head): end quietly, as velloran-harvest does.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FOUND
    except KeyboardInterrupt:
        return 130
    return EXIT_ERROR


if __name__ == "__main__":
    # Run as velloran.distributed, not as __main__: the tasks are then sent to the workers by
    # reference to this module, which they import, rather than by value.
    from velloran.distributed import main as _main

    sys.exit(_main())
