"""A random fuzzer of the Python module's buffer paths, for a run under AddressSanitizer.

Each case builds a subject of random bytes in a random form (bytes, bytearray, a memoryview slice
with or without a step, a multi-byte item format, an mmap, a str), a pattern of random atoms and a
random call (search, match, fullmatch, finditer, findall, sub, subn, split with pos and endpos,
the harvest functions, a Harvester); then it resizes a bytearray subject while a Match may hold
it. Only the exceptions the API documents may come out; anything else, or a crash, is a finding.

    LD_PRELOAD=$(g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \\
      PYTHONPATH=build-sanitize/python python3 fuzz/fuzz_python_buffers.py SECONDS [SEED]
"""
import array
import mmap
import random
import sys
import time

import velloran

ATOMS = [b"a", b"b", b".", b"\\w", b"\\d", b"\\s", b"\\b", b"^", b"$", b"[a-c]", b"[^b]", b"(a)",
         b"(b|ab)", b"\\1", b"\r", b"\n", b"\x00", b"\xe9", b"http://", b"x"]
QUANTIFIERS = [b"", b"", b"*", b"+", b"?", b"*?", b"{1,3}"]
EXPECTED = (velloran.PatternError, TypeError, ValueError, IndexError, BufferError,
            velloran.SearchTimeout)


def random_pattern(rng):
    return b"".join(rng.choice(ATOMS) + rng.choice(QUANTIFIERS) for _ in range(rng.randint(1, 5)))


def random_subject(rng):
    raw = bytes(rng.choice(b"ab \r\n\x00x\xe9:/.") for _ in range(rng.randint(0, 300)))
    if rng.random() < 0.2:
        raw += b" http://a.example/x www.b.example "
    form = rng.randrange(8)
    if form == 0:
        return raw
    if form == 1:
        return bytearray(raw)
    if form == 2:
        return memoryview(raw)[rng.randint(0, len(raw)):]
    if form == 3:
        return memoryview(raw)[::rng.choice([2, 3, -1])]
    if form == 4:
        return memoryview(array.array("I", raw[: len(raw) // 4 * 4]))
    if form == 5 and raw:
        area = mmap.mmap(-1, len(raw))
        area.write(raw)
        return area
    if form == 6:
        return raw.decode("latin-1")
    return memoryview(bytearray(raw)).toreadonly()


def one_case(rng):
    data = random_subject(rng)
    pos = rng.randint(-5, 320)
    endpos = rng.choice([None, rng.randint(-5, 320)])
    call = rng.randrange(7)
    held = None
    try:
        if call == 0:
            pattern = velloran.compile(random_pattern(rng), rng.choice(["", "i", "m", "s", "x"]))
            name = rng.choice(["search", "match", "fullmatch"])
            held = getattr(pattern, name)(data, pos, endpos)
            if held:
                held.group(*range(pattern.groups + 1))
                held.lastindex
        elif call == 1:
            pattern = velloran.compile(random_pattern(rng))
            held = list(pattern.finditer(data, pos, endpos)) or None
            pattern.findall(data, pos, endpos)
        elif call == 2:
            pattern = velloran.compile(random_pattern(rng))
            pattern.subn(rng.choice([b"<\\g<0>>", lambda m: m.group()[:1]]), data,
                         rng.randint(0, 3))
            pattern.split(data, rng.randint(0, 3))
        elif call == 3:
            velloran.harvest(data, https=rng.random() < 0.5)
        elif call == 4:
            velloran.Harvester(unique=True).harvest(data)
        elif call == 5:
            velloran._velloran.harvest_range(data, first=rng.random() < 0.5,
                                             last=rng.random() < 0.5)
        else:
            velloran.escape(data)
    except EXPECTED:
        pass
    if isinstance(data, bytearray):
        try:
            data.extend(b"z" * 4096)
            assert held is None, "a held bytearray was resized"
        except BufferError:
            assert held is not None
    if isinstance(data, mmap.mmap):
        del held
        data.close()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else random.randrange(1 << 32)
    rng = random.Random(seed)
    started = time.monotonic()
    cases = 0
    while time.monotonic() - started < seconds:
        one_case(rng)
        cases += 1
    print(f"{cases} cases in {time.monotonic() - started:.1f} s, seed {seed}: no finding")


if __name__ == "__main__":
    main()
