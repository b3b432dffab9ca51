"""The velloran module against the engine's own tools: every match and error of velloran-regex,
every address of velloran-harvest, and the Harvester's list across calls."""
import gzip
import os
import pickle
import re
import signal
import sys
import subprocess
import threading
import time
import weakref

import pytest

import velloran
from documents import pdf_with_a_link

REGEX = os.environ["VELLORAN_REGEX"]
HARVEST = os.environ["VELLORAN_HARVEST"]

# (pattern, modifiers, subject): spans and groups are compared with velloran-regex's.
MATCH_CASES = [
    (rb"(\w+)@(\w+)", "", b"bob@example and ann@host, x@"),
    (rb"a(b)?c", "", b"ac abc abbc"),
    (rb"x*", "", b"axxb"),  # empty matches step one byte on
    (rb"HELLO", "i", b"hello Hello hELLo"),
    (rb"^\w+$", "m", b"one\r\ntwo\nthree"),
    (rb"(a|ab)(c|bcd)(d*)", "", b"abcd"),
    (rb"\xc9t\xe9", "i", b"\xe9T\xc9 caf\xe9"),  # Windows-1252 case pairs
    (rb"[0-9]+", "", b"no digits"),
    (rb"b", "", b"a\x00b"),  # the subject ends at its first 0 byte
]


def regex_lines(pattern, modifiers, subject, tmp_path):
    subject_file = tmp_path / "subject"
    subject_file.write_bytes(subject)
    arguments = [REGEX] + (["-m", modifiers] if modifiers else []) + ["--", pattern, subject_file]
    run = subprocess.run(arguments, capture_output=True, timeout=60)
    return run.returncode, run.stdout.decode().splitlines(), run.stderr.decode()


def span_text(match, group):
    start, end = match.span(group)
    return "-" if start < 0 else f"{start}:{end}"


@pytest.mark.parametrize("pattern, modifiers, subject", MATCH_CASES)
def test_matches_are_the_engines(pattern, modifiers, subject, tmp_path):
    status, expected, _ = regex_lines(pattern, modifiers, subject, tmp_path)
    compiled = velloran.compile(pattern, modifiers)
    found = [" ".join(span_text(m, g) for g in range(compiled.groups + 1))
             for m in compiled.finditer(subject)]
    assert found == expected
    assert (compiled.search(subject) is None) == (status == 1)


def test_match_object_reads_like_re():
    pattern = velloran.compile(rb"(\w+)=(\d+)?")
    match = pattern.search(b"  key= other=12", 6)
    assert match.span() == (7, 15) and match.start(1) == 7 and match.end(2) == 15
    assert match.group(0) == b"other=12" and match[1] == b"other"
    assert pattern.search(b"key=").groups() == (b"key", None)
    assert pattern.search(b"key=").groups(b"") == (b"key", b"")
    with pytest.raises(IndexError):
        match.group(3)
    assert pattern.findall(b"a=1 b= c=3") == [(b"a", b"1"), (b"b", b""), (b"c", b"3")]
    assert velloran.compile(rb"(\d)\d").findall(b"12 34 5") == [b"1", b"3"]
    assert velloran.compile(rb"\d+").findall(bytearray(b"12 34 5")) == [b"12", b"34", b"5"]


# Calls on a Match that re's Match answers the same way: the value, or the type of the exception.
MATCH_CALLS = [
    ("places", lambda m: (m.span(), m.span(2), m.start(), m.end(1), m.start(True), m.end(2))),
    ("groups", lambda m: (m.group(), m.group(1), m.group(2, 0, 1), m[0], m[2], m.groups(),
                          m.groups(b"-"), m.groups(default=0))),
    ("bounds", lambda m: (m.lastindex, m.pos, m.endpos)),
    ("no group 3", lambda m: m.span(3)),
    ("negative group", lambda m: m.group(-1)),
    ("group by name", lambda m: m.group("x")),
    ("float group", lambda m: m.start(1.0)),
    ("item 3", lambda m: m[3]),
    ("one bad group of several", lambda m: m.group(0, 5)),
    ("huge group", lambda m: m.end(2**70)),
    ("two groups to span", lambda m: m.span(1, 2)),
    ("two defaults", lambda m: m.groups(None, None)),
]


@pytest.mark.parametrize("subject, pos", [(b"  key= other=12", 1), (b"x=1", 0),
                                          (bytearray(b"k=12"), 0)])
@pytest.mark.parametrize("call", [call for _, call in MATCH_CALLS],
                         ids=[name for name, _ in MATCH_CALLS])
def test_a_match_answers_as_res(call, subject, pos):
    def answer(pattern):
        match = pattern.search(subject, pos)
        assert match
        try:
            return call(match)
        except Exception as error:  # pylint: disable=broad-except
            return type(error)

    assert answer(velloran.compile(rb"(\w+)=(\d+)?")) == answer(re.compile(rb"(\w+)=(\d+)?"))


def test_a_match_is_its_own_object():
    pattern, subject = velloran.compile(rb"(\w+)=(\d+)?"), bytearray(b"key= other=12")
    match = pattern.search(subject, 1)
    assert match.re is pattern and match.string is subject
    assert repr(match) == "<velloran.Match object; span=(1, 4), match=b'ey='>"
    assert match.span(group=1) == (1, 3) and match.start(group=2) == -1  # keywords, as before
    with pytest.raises(TypeError):
        match.span(grp=1)
    assert weakref.ref(match)() is match
    with pytest.raises(TypeError):
        pickle.dumps(match)
    with pytest.raises(TypeError):
        velloran.Match()


@pytest.mark.parametrize("pattern", [rb"a(b", rb"*a", rb"a{3,2}", rb"[z-a]", rb"(?Q)"])
def test_compile_errors_are_the_engines(pattern, tmp_path):
    status, _, stderr = regex_lines(pattern, "", b"", tmp_path)
    assert status == 2
    with pytest.raises(velloran.PatternError) as raised:
        velloran.compile(pattern)
    error = raised.value
    assert stderr == f"error {error.code}: {error.message}\n"
    assert str(error) == error.message and error.position >= 0
    assert isinstance(error, ValueError)


def test_bad_modifier_letters_raise_pattern_error():
    with pytest.raises(velloran.PatternError):
        velloran.compile(rb"a", "q")


def test_threads_share_one_pattern():
    pattern = velloran.compile(rb"\d+")
    subject = b"ab 12 cd 345 " * 20000
    expected = pattern.findall(subject)
    results = []

    def search():
        results.append(pattern.findall(subject))

    threads = [threading.Thread(target=search) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 4


# Subject texts for the harvest: line ends of every kind, markup, https, duplicates in other case,
# a 0 byte.
HARVEST_TEXTS = [
    b"see http://a.example/x and www.b.example\r\nftp://c.example/f\rhttp://A.EXAMPLE/x\n",
    b'<a href="http://h.example/p?id=7">link</a>\n\rhttps://s.example/q https://www.w.example/',
    b"last line without end http://end.example/e",
    b"before http://z.example/1\x00after http://gone.example/2\n",
    b"\xe9 http://x.example/\xe9 \x01http://ctl.example\x02\n",
    b"",
]


def harvest_tool(data, tmp_path, *options):
    path = tmp_path / "input"
    path.write_bytes(data)
    run = subprocess.run([HARVEST, *options, path], capture_output=True, timeout=60)
    assert run.returncode in (0, 1), run.stderr
    return run.stdout.splitlines()


@pytest.mark.parametrize("data", HARVEST_TEXTS)
@pytest.mark.parametrize("https", [False, True])
def test_harvest_is_velloran_harvests(data, https, tmp_path):
    options = ["--https"] if https else []
    expected = harvest_tool(data, tmp_path, *options)
    assert velloran.harvest(data, https=https) == expected
    assert velloran.harvest_file(tmp_path / "input", https=https) == expected
    assert velloran.harvest_file(str(tmp_path / "input"), https=https, threads=2) == expected


DECODE_TEXTS = [
    pytest.param(pdf_with_a_link(), id="pdf"),
    b'<a href="http://shop.example/i?id=7&amp;ref=home&copy=2">x</a>',
    b'{"next": "http:\\/\\/api.example\\/v1?x=1\\u0026y=2"}',
    b"MIME-Version: 1.0\nContent-Type: text/html\nContent-Transfer-Encoding: base64\n\n"
    b"PGEgaHJlZj0iaHR0cDovL2I2NC5leGFtcGxlLz9hPTEmYW1wO2I9MiI+\n",
    b"http://plain.example/?a=3D1&amp;b=2",
]


@pytest.mark.parametrize("data", DECODE_TEXTS)
def test_decode_is_velloran_harvest_decode(data, tmp_path):
    expected = harvest_tool(data, tmp_path, "--decode")
    assert expected and expected != harvest_tool(data, tmp_path) or b"plain" in data
    assert velloran.harvest(data, decode=True) == expected
    assert velloran.harvest_file(tmp_path / "input", decode=True, threads=2) == expected
    assert pickle.loads(pickle.dumps(velloran.Harvester(decode=True))).harvest(data) == expected
    assert velloran.Harvester(decode=True).harvest_file(tmp_path / "input") == expected
    packed = tmp_path / "input.gz"
    packed.write_bytes(gzip.compress(data))
    assert velloran.harvest_file(packed, decompress=True, decode=True) == expected


def test_the_module_leaves_poppler_to_its_reader():
    assert velloran.harvest(pdf_with_a_link(), decode=True) == [b"http://pdf.example/page?a=1",
                                                                 b"http://link.example/target"]
    with open("/proc/self/maps", "rb") as maps:
        assert b"libpoppler" not in maps.read()


def test_harvest_with_a_pattern_of_the_callers(tmp_path):
    data = b"mail bob@example.org\nand ann@host.example http://x.example\n"
    pattern = rb"\w+@[\w.]+"
    expected = harvest_tool(data, tmp_path, "-e", pattern)
    assert velloran.harvest(data, pattern=pattern) == expected == [b"bob@example.org",
                                                                    b"ann@host.example"]
    with pytest.raises(velloran.PatternError):
        velloran.harvest(data, pattern=rb"(")


def test_harvest_file_errors_are_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        velloran.harvest_file(tmp_path / "missing")
    assert raised.value.filename == str(tmp_path / "missing")
    with pytest.raises(IsADirectoryError):
        velloran.harvest_file(tmp_path)


def test_harvester_keeps_the_list_across_calls(tmp_path):
    harvester = velloran.Harvester(known=[b"HTTP://KNOWN.example"])
    first = b"http://known.example http://new.example http://NEW.example\n"
    assert harvester.harvest(first) == [b"http://new.example", b"http://NEW.example"]
    assert harvester.harvest(first + b"www.more.example") == [b"www.more.example"]
    assert harvester.known == [b"HTTP://KNOWN.example", b"http://new.example",
                               b"http://NEW.example", b"www.more.example"]
    (tmp_path / "f").write_bytes(b"http://new.example http://file.example")
    assert harvester.harvest_file(tmp_path / "f") == [b"http://file.example"]


def test_unique_harvester_is_velloran_harvest_u(tmp_path):
    data = b"http://a.example http://A.example\nhttp://b.example http://a.EXAMPLE\n"
    (tmp_path / "list").write_bytes(b"http://b.example\r\n")
    expected = harvest_tool(data, tmp_path, "-u", "--list", tmp_path / "list")
    harvester = velloran.Harvester(known=velloran.KnownList.load(tmp_path / "list").entries(),
                                   unique=True)
    assert harvester.harvest(data) == expected == [b"http://a.example"]
    assert harvester.harvest(data) == []


def test_the_gil_is_released_while_the_engine_searches():
    # Every byte of a run of w's is a candidate start of "www.": a slow text for the search.
    data = (b"w" * 200 + b"\n") * 10000
    started, done = threading.Event(), threading.Event()

    def harvest():
        started.set()
        velloran.harvest(data)
        done.set()

    thread = threading.Thread(target=harvest)
    thread.start()
    started.wait()
    wakeups = 0
    while not done.is_set():
        time.sleep(0.001)  # wakes only when the GIL is free
        wakeups += 1
    thread.join()
    assert wakeups >= 10


# --- The subject is borrowed: contiguous buffers only, held while a Match lives ------------------

SEARCHES = [
    ("search", lambda data: velloran.compile(rb"a").search(data)),
    ("findall", lambda data: velloran.compile(rb"a").findall(data)),
    ("finditer", lambda data: list(velloran.compile(rb"a").finditer(data))),
    ("sub", lambda data: velloran.compile(rb"a").sub(b"", data)),
    ("split", lambda data: velloran.compile(rb"a").split(data)),
    ("harvest", lambda data: velloran.harvest(data)),
    ("Harvester.harvest", lambda data: velloran.Harvester().harvest(data)),
    ("harvest_range",
     lambda data: velloran._velloran.harvest_range(data, first=True, last=True)),
]


@pytest.mark.parametrize("name, search", SEARCHES, ids=[name for name, _ in SEARCHES])
def test_subjects_must_be_contiguous_bytes(name, search):
    with pytest.raises(TypeError, match="C-contiguous"):
        search(memoryview(b"xaxbxaxb")[::2])
    with pytest.raises(TypeError, match="C-contiguous"):
        search(memoryview(b"x" * (1 << 20))[::-1])
    with pytest.raises(TypeError, match="pass bytes"):
        search("a str")
    with pytest.raises(TypeError, match="'int'"):
        search(5)
    search(memoryview(b"xaxb")[1:])  # a contiguous slice is taken


def test_a_match_holds_its_buffer_unchanged():
    data = bytearray(b"xx http://a.example/ yy")
    match = velloran.compile(rb"http\S+").search(data)
    with pytest.raises(BufferError):
        data.extend(b"z" * 100)
    with pytest.raises(BufferError):
        del data[:]
    assert match.group() == b"http://a.example/" and match.string is data
    matches = velloran.compile(rb"\w").finditer(data)
    del match
    next(matches)
    with pytest.raises(BufferError):
        data.clear()
    del matches
    data.clear()  # nothing holds it any more


def test_matches_leave_no_reference_behind():
    pattern, subject = velloran.compile(rb"(a)|b"), b"ab" * 10
    before = sys.getrefcount(pattern), sys.getrefcount(subject)
    for _ in range(50):
        match = pattern.search(subject, 1)
        assert (match.re, match.string, match.groups(), match.span(1)) == (pattern, subject, (None,),
                                                                           (-1, -1))
        del match
        pattern.match(subject), pattern.fullmatch(b"zz"), pattern.findall(subject)
        list(pattern.finditer(subject)), next(pattern.finditer(subject))
        pattern.sub(lambda m: m.group(), subject), pattern.split(subject)
        with pytest.raises(IndexError):
            pattern.search(subject).group(7)
    assert (sys.getrefcount(pattern), sys.getrefcount(subject)) == before


# --- No object in a state where a method crashes -------------------------------------------------

HALF_MADE = [
    (velloran.Match, lambda m: m.span()),
    (velloran.Pattern, lambda p: p.search(b"a")),
    (velloran._velloran.MatchIterator, lambda i: next(i)),
    (velloran.Harvester, lambda h: h.harvest(b"http://a.example")),
    (velloran.KnownList, lambda k: k.add(b"a")),
    (velloran._velloran.Printer, lambda p: p.finish()),
    (velloran._velloran.ListFileWriter, lambda w: w.commit()),
]


@pytest.mark.parametrize("cls, call", HALF_MADE, ids=[c.__name__ for c, _ in HALF_MADE])
def test_objects_made_by_new_alone_raise_type_error(cls, call):
    with pytest.raises(TypeError):
        call(cls.__new__(cls))


# --- 0 bytes in patterns and paths, and the thread cap ------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: velloran.compile(b"a\x00b"),
    lambda: velloran.harvest(b"http://x.example", pattern=b"http\x00XYZ"),
    lambda: velloran.Harvester(pattern=b"a\x00"),
    lambda: velloran.harvest_file("a.txt\x00zz"),
    lambda: velloran.harvest_file(b"a.txt\x00zz"),
    lambda: velloran.KnownList.load("list\x00"),
    lambda: velloran.Harvester().harvest_file("a\x00"),
], ids=["compile", "harvest", "Harvester", "harvest_file", "harvest_file-bytes", "load",
        "Harvester.harvest_file"])
def test_a_zero_byte_in_a_pattern_or_path_is_refused(call):
    with pytest.raises(ValueError, match="embedded null byte"):
        call()


def test_threads_are_capped_as_on_the_command_line(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"http://a.example\n")
    assert velloran.harvest_file(path, threads=64) == [b"http://a.example"]
    for threads in (65, 1000, -1):
        with pytest.raises(ValueError, match="1 to 64"):
            velloran.harvest_file(path, threads=threads)


# --- Threads sharing one object ------------------------------------------------------------------

def test_six_threads_share_one_harvester(tmp_path):
    # Every round brings new addresses, so the known list grows while other threads search
    # against it; the shared ones are found by every thread and kept once.
    harvester = velloran.Harvester(unique=True)
    rounds, lines = 30, 200

    def text(t, r):
        return b"".join(b"http://t%d-r%d-%d.example/ http://shared-%d.example/\n" % (t, r, i, i)
                        for i in range(lines))

    (tmp_path / "f").write_bytes(text(6, 0))
    errors = []

    def work(t):
        try:
            for r in range(rounds):
                harvester.harvest(text(t, r))
                if r % 10 == 0:
                    harvester.harvest_file(tmp_path / "f")
                len(harvester.known)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    expected = {b"http://t%d-r%d-%d.example/" % (t, r, i)
                for t in range(6) for r in range(rounds) for i in range(lines)}
    expected |= {b"http://t6-r0-%d.example/" % i for i in range(lines)}
    expected |= {b"http://shared-%d.example/" % i for i in range(lines)}
    known = harvester.known
    assert len(known) == len(expected) and set(known) == expected


def test_threads_share_a_match_iterator_safely():
    matches = velloran.compile(rb"\d").finditer(b"1 2 3 4 5 6 7 8 9 " * 20000)
    found, errors = [], []

    def drain():
        while True:
            try:
                found.append(next(matches).start())
            except StopIteration:
                return
            except ValueError:  # another thread is inside next()
                errors.append(1)

    threads = [threading.Thread(target=drain) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(found) == list(range(0, 18 * 20000, 2))


# --- Ctrl+C and timeouts -------------------------------------------------------------------------

def test_ctrl_c_stops_a_harvest_of_an_endless_pipe():
    producer = subprocess.Popen(["yes", "no address here"], stdout=subprocess.PIPE)
    try:
        harvest = subprocess.Popen(
            [sys.executable, "-c",
             "import velloran, sys; print('ready', flush=True); "
             "velloran.harvest_file('/dev/stdin')"],
            stdin=producer.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert harvest.stdout.readline() == b"ready\n"
            time.sleep(0.5)
            harvest.send_signal(signal.SIGINT)
            _, stderr = harvest.communicate(timeout=5)
        finally:
            if harvest.poll() is None:
                harvest.kill()
                harvest.wait()
        assert b"KeyboardInterrupt" in stderr
    finally:
        producer.kill()
        producer.wait()


# A back-reference keeps the pattern on the backtracker, which tries every way of cutting the
# subject into "a" and "aa" before it gives up: one match attempt that would outlast the universe.
RUNAWAY = (rb"(a|aa)+\1b", b"a" * 200 + b"!b")


def test_ctrl_c_stops_one_runaway_match_attempt():
    pattern, subject = RUNAWAY
    search = subprocess.Popen(
        [sys.executable, "-c",
         "import velloran, sys; print('ready', flush=True); "
         f"velloran.compile({pattern!r}).search({subject!r})"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert search.stdout.readline() == b"ready\n"
        time.sleep(0.5)
        interrupted = time.monotonic()
        search.send_signal(signal.SIGINT)
        _, stderr = search.communicate(timeout=5)
        assert time.monotonic() - interrupted < 3
    finally:
        if search.poll() is None:
            search.kill()
            search.wait()
    assert b"KeyboardInterrupt" in stderr


def test_a_timeout_stops_one_runaway_match_attempt():
    pattern, subject = RUNAWAY
    started = time.monotonic()
    with pytest.raises(velloran.SearchTimeout):
        velloran.compile(pattern).search(subject, timeout=0.1)
    assert time.monotonic() - started < 2


def _answer(found):
    """What a search answered: None, findall's list, or every Match's parts."""
    if found is None or isinstance(found, list):
        return found
    matches = [found] if isinstance(found, velloran.Match) else list(found)
    return [(m.span(), m.groups(), m.string, m.lastindex, m.pos, m.endpos, m.re) for m in matches]


@pytest.mark.parametrize("name", ["search", "match", "fullmatch", "finditer", "findall"])
def test_the_one_argument_call_answers_as_the_general_one(name):
    # pattern.search(data) takes a fast path; with pos given it takes pybind11's.
    pattern = velloran.compile(rb"(a+)(b)?")
    for subject in (b"aab", b"xab", b"", bytearray(b"aaa"), memoryview(b"ab\x00ab"), b"a" * 5000,
                    b"ab\nxab" * 3000):
        fast, general = getattr(pattern, name)(subject), getattr(pattern, name)(subject, 0)
        assert _answer(fast) == _answer(general), subject
    for bad in ("str", 12, None):  # C++ exceptions, through pybind11's translators
        with pytest.raises(TypeError) as fast:
            getattr(pattern, name)(bad)
        with pytest.raises(TypeError) as general:
            getattr(pattern, name)(bad, 0)
        assert str(fast.value) == str(general.value)
    with pytest.raises(TypeError):
        getattr(velloran.Pattern, name)(object(), b"a")
    assert "timeout" in getattr(velloran.Pattern, name).__doc__


def test_a_short_runaway_search_lets_other_threads_run():
    # A short subject is searched with the GIL held, which the search lets go once it runs long.
    pattern, subject = RUNAWAY
    assert len(subject) < 1000
    ticks = []
    searching = threading.Thread(target=lambda: pytest.raises(
        velloran.SearchTimeout, velloran.compile(pattern).search, subject, timeout=1.5))
    searching.start()
    time.sleep(0.2)
    started = time.monotonic()
    while searching.is_alive() and time.monotonic() - started < 0.5:
        ticks.append(time.monotonic())
    searching.join()
    assert ticks and ticks[-1] - started < 1.0


@pytest.mark.parametrize("call", [
    lambda data, t: velloran.compile(rb"\d").findall(data, timeout=t),
    lambda data, t: list(velloran.compile(rb"\d").finditer(data, timeout=t)),
    lambda data, t: velloran.compile(rb"\d").sub(b"", data, timeout=t),
    lambda data, t: velloran.harvest(data, timeout=t),
    lambda data, t: velloran.Harvester().harvest(data, timeout=t),
], ids=["findall", "finditer", "sub", "harvest", "Harvester.harvest"])
def test_a_long_call_stops_at_its_timeout(call):
    data = b"1 www.a.example " * 1000000
    started = time.monotonic()
    with pytest.raises(velloran.SearchTimeout):
        call(data, 0.05)
    assert time.monotonic() - started < 5
    assert issubclass(velloran.SearchTimeout, TimeoutError)
    assert call(b"1 www.a.example", 60)  # ample time: the answer


# --- The re-like surface against re itself --------------------------------------------------------

# (pattern, velloran modifiers, re flags, subject): the dialect both share gives the same answers.
SHARED_DIALECT = [
    (rb"(\w+)@(\w+)", "", 0, b"bob@example and ann@host, x@"),
    (rb"a(b)?c", "", 0, b"ac abc abbc"),
    (rb"x*", "", 0, b"axxb"),
    (rb"(a|ab)(c|bcd)(d*)", "", 0, b"abcd"),
    (rb"a+?b{2,3}", "", 0, b"aabbbb ab abb"),
    (rb"[^a-c\d]+", "", 0, b"abc12xyz-3"),
    (rb"(a)\1", "", 0, b"aa ab aa"),
    (rb"hello", "i", re.I, b"HeLLo hello"),
    (rb"^\w+$", "m", re.M, b"one\ntwo\nthree"),
    (rb"\bw\w*\b", "", 0, b"a word, wow, two"),
    (rb"\d+\s\D", "", 0, b"12 a 3\tb"),
    (rb"a.c", "s", re.S, b"a\nc abc"),
    (rb"a b # comment", "x", re.X, b"ab a b"),
    (rb"\Aab|cd\Z", "", 0, b"ab cd ab cd"),
]


@pytest.mark.parametrize("pattern, modifiers, flags, subject", SHARED_DIALECT)
def test_the_shared_dialect_answers_as_re(pattern, modifiers, flags, subject):
    ours, theirs = velloran.compile(pattern, modifiers), re.compile(pattern, flags)
    assert velloran.compile(pattern, flags).flags == flags
    spans = [(m.span(), m.groups(), m.lastindex) for m in ours.finditer(subject)]
    assert spans == [(m.span(), m.groups(), m.lastindex) for m in theirs.finditer(subject)]
    assert ours.findall(subject) == theirs.findall(subject)
    assert ours.split(subject) == theirs.split(subject)
    assert ours.split(subject, 1) == theirs.split(subject, 1)
    assert ours.subn(rb"<\g<0>|\\|\n>", subject) == theirs.subn(rb"<\g<0>|\\|\n>", subject)
    assert ours.sub(lambda m: m.group()[::-1], subject, 2) == \
        theirs.sub(lambda m: m.group()[::-1], subject, 2)
    for pos, endpos in [(0, None), (1, None), (2, len(subject) - 1), (-5, 100), (4, 2)]:
        for name in ("search", "match", "fullmatch"):
            mine = getattr(ours, name)(subject, pos, endpos)
            other = getattr(theirs, name)(subject, pos, len(subject) if endpos is None else endpos)
            assert (mine and (mine.span(), mine.groups())) == \
                (other and (other.span(), other.groups())), (name, pos, endpos)
    if ours.groups >= 2:
        match, other = ours.search(subject), theirs.search(subject)
        assert match.group(0, 2, 1) == other.group(0, 2, 1)


@pytest.mark.parametrize("text", [b"a.b*c+d?e|f(g)h[i]j{1}k^l$m\\n", b"tab\tand space # hash",
                                  b"\xe9\x80\xff-_/"])
@pytest.mark.parametrize("modifiers", ["", "x", "i"])
def test_escape_matches_its_text_literally(text, modifiers):
    pattern = velloran.compile(velloran.escape(text), modifiers)
    assert pattern.search(b"--" + text).span() == (2, 2 + len(text))
    velloran.compile(velloran.escape(b"x\x00y"))  # no 0 byte reaches the pattern


# One row per difference the README's table documents: (pattern, modifiers, subject, velloran's
# spans, re's spans, or the exception re or velloran raises).
DIALECT_DIFFERENCES = [
    ("dot matches a line feed", rb"a.c", "", b"a\nc", [(0, 3)], []),
    ("$ not before a final line feed", rb"a$", "", b"a\n", [], [(0, 1)]),
    ("no (?: groups", rb"(?:a)b", "", b"ab", velloran.PatternError, [(0, 2)]),
    ("no named groups", rb"(?P<n>a)", "", b"a", velloran.PatternError, [(0, 1)]),
    ("no look-around", rb"x(?=y)", "", b"xy", velloran.PatternError, [(0, 1)]),
    ("Windows-1252 case pairs", rb"\xe9", "i", b"\xc9", [(0, 1)], []),
    ("unknown escapes are literal", rb"\q", "", b"q", [(0, 1)], re.error),
    ("\\s is the engine's space set", rb"\s", "", b"\x0b", [], [(0, 1)]),
    ("[\\b] is the letter b", rb"[\b]", "", b"\x08b", [(1, 2)], [(0, 1)]),
    ("the subject ends at a 0 byte", rb"b", "", b"a\x00b", [], [(2, 3)]),
    ("CR LF ends a line", rb"^\w+$", "m", b"one\r\ntwo", [(0, 3), (5, 8)], [(5, 8)]),
    ("no empty pattern", rb"", "", b"abc", velloran.PatternError, [(0, 0), (1, 1), (2, 2), (3, 3)]),
]


@pytest.mark.parametrize("pattern, modifiers, subject, ours, theirs",
                         [row[1:] for row in DIALECT_DIFFERENCES],
                         ids=[row[0] for row in DIALECT_DIFFERENCES])
def test_each_documented_difference_from_re(pattern, modifiers, subject, ours, theirs):
    def spans(compile_):
        return [m.span() for m in compile_().finditer(subject)]

    flags = {"": 0, "i": re.I, "m": re.M}[modifiers]
    for expected, compile_ in [(ours, lambda: velloran.compile(pattern, modifiers)),
                               (theirs, lambda: re.compile(pattern, flags))]:
        if isinstance(expected, list):
            assert spans(compile_) == expected
        else:
            with pytest.raises(expected):
                spans(compile_)


def test_fullmatch_takes_the_match_that_match_finds():
    # re tries the other alternatives for one that reaches the end; the engine gives one match per
    # start, so fullmatch accepts or refuses that one.
    assert velloran.compile(rb"a|ab").fullmatch(b"ab") is None
    assert re.compile(rb"a|ab").fullmatch(b"ab").span() == (0, 2)
    assert velloran.compile(rb"ab|a").fullmatch(b"ab").span() == (0, 2)


def test_substitution_templates_refuse_what_re_refuses():
    pattern = velloran.compile(rb"(a)")
    for template in (rb"\2", rb"\g<x>", rb"\q", b"\\"):
        with pytest.raises(velloran.PatternError):
            pattern.sub(template, b"a")
        with pytest.raises((re.error, IndexError)):
            re.compile(rb"(a)").sub(template, b"a")
    with pytest.raises(TypeError):
        pattern.sub("str", b"a")


# --- Windows of whole lines give what the whole subject gives ------------------------------------

WINDOW_PATTERNS = [
    (rb"\w+", ""), (rb"x*", ""), (rb"$", "m"), (rb"^", "m"), (rb"^\w", "m"), (rb"a$", ""),
    (rb"b\Z", ""), (rb"\b\w", ""), (rb"\B", ""), (rb"(a)\1", "i"), (rb"[^\r\n]*", ""),
    (rb"\s+", ""), (rb"a.?b", "s"), (rb"^a", ""), (rb"\Aa", ""), (rb"\w\b", ""), (rb"<", ""),
    (velloran.URL_PATTERN, ""),
]
WINDOW_SUBJECTS = [
    b"ab\nab\r\nba\rab\n\nxx\nab",
    b"aa\nAa\n\n\nb\nb",
    b"a\nb\x00a\nb",
    b"\n\n\nxxx\n",
    b"word\r\nnext words\n  \n",
    # One line, cut inside where no match can be in progress.
    b"ab cd  ab\tx<y> a-b.c<<ab www.a.example/p?q=1 http://b.example x",
]


@pytest.mark.parametrize("pattern, modifiers", WINDOW_PATTERNS)
def test_windowed_searches_answer_as_whole_ones(pattern, modifiers):
    compiled = velloran.compile(pattern, modifiers)

    def answers(subject, pos, endpos):
        return [(m.span(), m.groups()) for m in compiled.finditer(subject, pos, endpos)]

    try:
        velloran._velloran._set_first_window(0)
        whole = {(s, p, e): answers(s, p, e) for s in WINDOW_SUBJECTS
                 for p in range(0, len(s) + 1, 3) for e in (None, len(s) - 2)}
        # Windows double as they go: several first sizes put their ends at every place.
        for first_window in (1, 2, 3, 5):
            velloran._velloran._set_first_window(first_window)
            for (subject, pos, endpos), expected in whole.items():
                assert answers(subject, pos, endpos) == expected, (subject, pos, endpos,
                                                                   first_window)
    finally:
        velloran._velloran._set_first_window(4 << 10)
