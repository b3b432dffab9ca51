"""The velloran module against the engine's own tools: every match and error of velloran-regex,
every address of velloran-harvest, and the Harvester's list across calls."""
import os
import subprocess
import threading
import time

import pytest

import velloran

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
