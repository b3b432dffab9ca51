"""What crosses a process boundary: Pattern, KnownList and Harvester come back from pickle equal
to what was sent (and working), the module's functions and a Pattern's bound methods pickle by
name, and the multiprocessing recipe of the README runs."""
import gzip
import multiprocessing
import pickle

import pytest

import velloran

TEXT = b"see http://a.example/x, WWW.B.EXAMPLE and ftp://c.example/ then http://a.example/X\n"

OBJECTS = [
    velloran.compile(rb"(\w+)@(\w+)", "i"),
    velloran.compile("caf\u00e9|x", "-g"),
    velloran.KnownList(),
    velloran.KnownList([b"http://a.example/x", b"www.b.example"]),
    velloran.Harvester(),
    velloran.Harvester([b"http://a.example/X"], True, https=True),
    velloran.Harvester(unique=False, pattern=b"[a-z]+\\.example"),
    velloran.Harvester(decode=True),
]


NAMES = ["pattern", "str pattern", "empty list", "list", "harvester", "unique https harvester",
         "pattern harvester", "decode harvester"]


@pytest.mark.parametrize("sent", OBJECTS, ids=NAMES)
def test_objects_come_back_equal_and_working(sent):
    received = pickle.loads(pickle.dumps(sent))
    assert type(received) is type(sent) and received == sent
    if isinstance(sent, velloran.Pattern):
        assert hash(received) == hash(sent)
        assert received.findall(TEXT) == sent.findall(TEXT)
    elif isinstance(sent, velloran.Harvester):
        assert received.harvest(TEXT) == sent.harvest(TEXT) and received == sent
    else:
        assert received.entries() == sent.entries()


def test_objects_that_differ_are_not_equal():
    assert velloran.compile(b"a", "i") != velloran.compile(b"a")
    assert velloran.KnownList([b"a"]) != velloran.KnownList([b"b"])
    assert velloran.Harvester(unique=True) != velloran.Harvester()
    assert velloran.Harvester(decode=True) != velloran.Harvester()
    changed = velloran.Harvester()
    changed.harvest(TEXT)
    assert changed != velloran.Harvester()


def test_functions_and_bound_methods_pickle_by_name():
    for function in (velloran.compile, velloran.harvest, velloran.harvest_file):
        assert pickle.loads(pickle.dumps(function)) is function
    findall = pickle.loads(pickle.dumps(velloran.compile(b"[a-z]\\.example", "i").findall))
    assert findall(TEXT) == [b"a.example", b"B.EXAMPLE", b"c.example", b"a.example"]


def test_decompress_reads_what_velloran_harvest_z_reads(tmp_path):
    packed = tmp_path / "a.txt.gz"
    packed.write_bytes(gzip.compress(TEXT))
    assert velloran.harvest_file(packed) == []
    assert velloran.harvest_file(packed, decompress=True) == velloran.harvest(TEXT)
    cut = tmp_path / "cut.gz"
    cut.write_bytes(gzip.compress(TEXT * 500)[:200])
    with pytest.raises(OSError, match="cut.gz"):
        velloran.harvest_file(cut, decompress=True)


def test_the_multiprocessing_recipe(tmp_path):
    paths = []
    for number in range(6):
        paths.append(tmp_path / f"{number}.txt")
        paths[-1].write_bytes(TEXT.replace(b"a.example", b"a%d.example" % number))
    pattern = velloran.compile(rb"\w+\.example", "i")
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        found = pool.map(velloran.harvest_file, paths)
        matched = pool.map(pattern.findall, [path.read_bytes() for path in paths])
    assert found == [velloran.harvest_file(path) for path in paths]
    assert matched == [pattern.findall(path.read_bytes()) for path in paths]
