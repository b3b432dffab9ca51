"""The distributed harvest on a real cluster: a `dask scheduler` and two `dask worker` processes on
127.0.0.1, started here and stopped at the end by their ids. Every run is compared byte for byte
with velloran-harvest on the same tree: small files, big files cut into many ranges (line ends of
every kind at the cuts, a 0 byte in a middle range), an unreadable file and missing operands; with
and without -u, --list and --output-dir; and once with a worker killed in the middle of the run."""
import gzip
import io
import os
import random
import signal
import socket
import subprocess
import sys
import tarfile
import time

import pytest

HARVEST = os.environ["VELLORAN_HARVEST"]
RANGE = "4096"  # small ranges: the big files become dozens of tasks
RUN_TIMEOUT = 120


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Cluster:
    def __init__(self, folder):
        self.folder = folder
        self.address = f"tcp://127.0.0.1:{free_port()}"
        self.processes = []
        self.workers = []

    def start(self, command):
        log = open(self.folder / f"dask-{len(self.processes)}.log", "wb")
        process = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_" + command[0],
                                    *command[1:]], stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.processes.append(process)
        return process

    def start_worker(self):
        self.workers.append(self.start(["worker", self.address, "--no-nanny", "--nthreads", "1",
                                        "--host", "127.0.0.1", "--no-dashboard",
                                        "--local-directory", str(self.folder)]))

    def wait_for_workers(self, count):
        from dask.distributed import Client

        # Generous: on a loaded machine the processes take long to import Dask.
        with Client(self.address, timeout="120s") as client:
            client.wait_for_workers(count, timeout=120)

    def stop(self):
        for process in reversed(self.processes):
            stop(process)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    cluster = Cluster(tmp_path_factory.mktemp("cluster"))
    try:
        port = cluster.address.rsplit(":", 1)[1]
        cluster.start(["scheduler", "--host", "127.0.0.1", "--port", port, "--no-dashboard"])
        cluster.start_worker()
        cluster.start_worker()
        cluster.wait_for_workers(2)
        yield cluster
    finally:
        cluster.stop()


def address_line(rng, number):
    scheme = rng.choice(["http://", "ftp://", "www.", "HTTP://", "https://"])
    host = rng.choice(["a", "b", "c", "dup", "DUP"]) + f"{number % 37}.example"
    return f"{scheme}{host}/p{number % 11}".encode()


def text_lines(rng, count):
    """Lines with addresses, separated by every kind of line end (CR LF pairs fall on range cuts
    often enough at 4096-byte ranges)."""
    ends = [b"\n", b"\r\n", b"\r", b"\n\r"]
    parts = []
    for number in range(count):
        words = [b"x" * rng.randrange(0, 60), address_line(rng, number), b"<b>tail</b>"]
        parts.append(b" ".join(words) + rng.choice(ends))
    return b"".join(parts)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    rng = random.Random(14)
    root = tmp_path_factory.mktemp("tree")
    (root / "small").mkdir()
    for number in range(6):
        (root / "small" / f"s{number}.txt").write_bytes(text_lines(rng, 5 + number))
    (root / "small" / "empty.txt").write_bytes(b"")
    (root / "big.log").write_bytes(text_lines(rng, 3000) + b"end http://last.example/z")
    zero = bytearray(text_lines(rng, 1500))
    zero[len(zero) // 2] = 0  # ranges after the middle one contribute nothing
    (root / "zero.bin").write_bytes(bytes(zero))
    (root / "locked.txt").write_bytes(b"http://locked.example\n")
    (root / "locked.txt").chmod(0)  # unreadable unless the tests run as root
    (root / "list.txt").write_bytes(b"http://a1.example/p1\r\nWWW.DUP3.EXAMPLE/p3\r\n")
    (root / "pattern.txt").write_bytes(b"(?i)dup\\d+\\.example\r\n")
    make_compressed(root / "packed", rng)
    return root


def make_compressed(folder, rng):
    """For -z: a gzip file of two members, a tar.gz with two members, a truncated gzip file."""
    folder.mkdir()
    first, second = text_lines(rng, 40), text_lines(rng, 40)
    (folder / "two.gz").write_bytes(gzip.compress(first) + gzip.compress(second))
    with tarfile.open(folder / "members.tar.gz", "w:gz") as archive:
        for name, data in (("a.txt", first), ("b/c.txt", second)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    whole = gzip.compress(first + second)
    (folder / "cut.gz").write_bytes(whole[: len(whole) // 2])


def operands(tree):
    # A missing operand, a folder walked with -r, a file given twice, and a file that opens but
    # cannot be read.
    return [str(tree / "missing.txt"), str(tree), str(tree / "big.log"), "/proc/self/mem"]


def run_local(*arguments):
    return subprocess.run([HARVEST, *arguments], capture_output=True, timeout=RUN_TIMEOUT)


def run_distributed(cluster, *arguments):
    command = [sys.executable, "-m", "velloran.distributed", "--scheduler", cluster.address,
               "--timeout", "120", "--range-size", RANGE, *arguments]
    return subprocess.run(command, capture_output=True, timeout=RUN_TIMEOUT)


def failures(stderr, program):
    return stderr.replace(program, b"PROGRAM").splitlines()


def assert_same_run(local, distributed):
    assert distributed.stdout == local.stdout
    assert distributed.returncode == local.returncode, distributed.stderr
    assert (failures(distributed.stderr, b"velloran.distributed")
            == failures(local.stderr, b"velloran-harvest"))


OPTION_SETS = [
    ["-r"],
    ["-r", "-u"],
    ["-r", "--list", "LIST", "-n", "-H"],
    ["-r", "-u", "--list", "LIST", "--crlf"],
    ["-r", "--json", "--https"],
    ["-r", "-c", "-u"],
    ["-r", "-n", "-e", r"\w+@\w+|[a-z]+\d+\.example"],
    ["-r", "-H", "-Z", "-n", "-f", "PATTERN"],
    ["-r", "-z", "-n", "-H", "-u"],
]


@pytest.mark.parametrize("options", OPTION_SETS, ids=" ".join)
def test_prints_what_velloran_harvest_prints(cluster, tree, options):
    options = with_files(tree, options)
    local = run_local(*options, *operands(tree))
    assert local.stdout.count(b"\n") > 0 or "-c" in options
    assert_same_run(local, run_distributed(cluster, *options, *operands(tree)))


def with_files(tree, options):
    files = {"LIST": tree / "list.txt", "PATTERN": tree / "pattern.txt"}
    return [str(files.get(option, option)) for option in options]


def test_output_file_is_written_as_velloran_harvest_writes_it(cluster, tree):
    # Inside the walked tree: each tool passes over the file it is writing.
    output = tree / "small" / "out.txt"
    local = run_local("-r", "-o", str(output), str(tree))
    expected = output.read_bytes()
    output.unlink()
    distributed = run_distributed(cluster, "-r", "-o", str(output), str(tree))
    written = output.read_bytes()
    output.unlink()
    assert (distributed.returncode, distributed.stdout) == (local.returncode, b"")
    assert written == expected and expected.count(b"\n") > 100


def test_a_pattern_that_crosses_lines_reads_files_whole(cluster, tree):
    options = ["-r", "-e", r"p\d+\s+x+"]
    assert_same_run(run_local(*options, str(tree)),
                    run_distributed(cluster, *options, str(tree)))


@pytest.mark.parametrize("options", [["-r"], ["-r", "-u", "--list", "LIST", "-n"]], ids=" ".join)
def test_output_dir_parts_join_to_velloran_harvests_output(cluster, tree, tmp_path, options):
    options = with_files(tree, options)
    local = run_local(*options, *operands(tree))
    parts = tmp_path / "parts"
    distributed = run_distributed(cluster, "--output-dir", str(parts), *options, *operands(tree))
    assert distributed.stdout == b""
    assert distributed.returncode == local.returncode, distributed.stderr
    names = sorted(os.listdir(parts))
    assert names == [f"part-{index:05d}.txt" for index in range(len(names))]
    assert len(names) > 20  # one per task: the big files were cut
    assert b"".join((parts / name).read_bytes() for name in names) == local.stdout


def test_pattern_errors_and_unreachable_schedulers_are_reported(cluster, tree):
    local = run_local("-e", "a(", str(tree))
    distributed = run_distributed(cluster, "-e", "a(", str(tree))
    assert (distributed.returncode, distributed.stderr) == (2, local.stderr)
    command = [sys.executable, "-m", "velloran.distributed", "--scheduler",
               f"tcp://127.0.0.1:{free_port()}", "--timeout", "3", str(tree)]
    unreachable = subprocess.run(command, capture_output=True, timeout=RUN_TIMEOUT)
    assert unreachable.returncode == 2
    assert b"cannot reach the scheduler" in unreachable.stderr


def test_a_worker_killed_mid_run_changes_nothing(cluster, tree, tmp_path):
    """Last in this file: it leaves the cluster with one worker."""
    from dask.distributed import Client

    big = tmp_path / "many"
    big.mkdir()
    rng = random.Random(7)
    for number in range(4):
        (big / f"f{number}.txt").write_bytes(text_lines(rng, 6000))
    options = ["-r", "-u", "-n", str(big)]
    local = run_local(*options)
    victim = cluster.workers[0]
    command = [sys.executable, "-m", "velloran.distributed", "--scheduler", cluster.address,
               "--timeout", "120", "--range-size", "8192", *options]
    with Client(cluster.address, timeout="120s") as observer:
        run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            killed = wait_and_kill(observer, victim, run)
            stdout, stderr = run.communicate(timeout=RUN_TIMEOUT)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
    assert killed, "the run ended before a worker held any of its results"
    assert victim.wait(timeout=10) == -signal.SIGKILL
    assert stdout == local.stdout
    assert run.returncode == local.returncode, stderr


def wait_and_kill(observer, victim, run):
    """Kills `victim` with SIGKILL as soon as it holds results of the run; False if the run ended
    first."""

    def results_held_by_worker_processes(dask_scheduler):  # local: sent to the scheduler by value
        return {worker.pid: len(worker.has_what) for worker in dask_scheduler.workers.values()}

    deadline = time.monotonic() + RUN_TIMEOUT
    while run.poll() is None and time.monotonic() < deadline:
        held = observer.run_on_scheduler(results_held_by_worker_processes)
        if held.get(victim.pid, 0) >= 3:
            victim.send_signal(signal.SIGKILL)
            return True
        time.sleep(0.05)
    return False

