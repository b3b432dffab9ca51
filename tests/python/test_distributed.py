"""The distributed harvest on a real cluster: a `dask scheduler` and two `dask worker` processes on
127.0.0.1, started here and stopped at the end by their ids. Every run is compared byte for byte
with velloran-harvest on the same tree: small files, big files cut into many ranges (line ends of
every kind at the cuts, a 0 byte in a middle range), an unreadable file and missing operands; with
and without -u, --list and --output-dir; and once with a worker killed in the middle of the run."""
import gzip
import io
import os
import random
import re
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

    def start(self, command, env=None):
        log = open(self.folder / f"dask-{len(self.processes)}.log", "wb")
        process = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_" + command[0],
                                    *command[1:]], stdout=log, stderr=subprocess.STDOUT, env=env,
                                   cwd=self.folder)
        log.close()
        self.processes.append(process)
        return process

    def start_worker(self, env=None):
        self.workers.append(self.start(["worker", self.address, "--no-nanny", "--nthreads", "1",
                                        "--host", "127.0.0.1", "--no-dashboard",
                                        "--local-directory", str(self.folder)], env))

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
    """An earlier run's parts are replaced, the parts follow the umask, and _SUCCESS comes last."""
    options = with_files(tree, options)
    local = run_local(*options, *operands(tree))
    parts = tmp_path / "parts"
    parts.mkdir()
    for stale in ("part-00000.txt", "part-99999.txt", "_SUCCESS", ".part-x1y2"):
        (parts / stale).write_bytes(b"http://earlier.example/\n")
    umask = os.umask(0o027)
    try:
        distributed = run_distributed(cluster, "--output-dir", str(parts), *options,
                                      *operands(tree))
    finally:
        os.umask(umask)
    assert distributed.stdout == b""
    assert distributed.returncode == local.returncode, distributed.stderr
    names = sorted(os.listdir(parts))
    names.remove("_SUCCESS")
    assert all(re.fullmatch(r"part-\d{5}\.txt", name) for name in names), names
    assert len(names) > 20  # the big files were cut
    assert b"".join((parts / name).read_bytes() for name in names) == local.stdout
    assert [name for name in names if (parts / name).stat().st_size == 0] == []
    assert {(parts / name).stat().st_mode & 0o777 for name in names} == {0o640}


def test_output_dir_refuses_a_folder_it_did_not_write(cluster, tree, tmp_path):
    (tmp_path / "notes.txt").write_bytes(b"mine")
    (tmp_path / "part-00000.txt").write_bytes(b"http://earlier.example/\n")
    run = run_distributed(cluster, "--output-dir", str(tmp_path), str(tree / "big.log"))
    assert (run.returncode, run.stdout) == (2, b"")
    assert run.stderr.count(b"\n") == 1 and b"notes.txt" in run.stderr, run.stderr
    assert sorted(os.listdir(tmp_path)) == ["notes.txt", "part-00000.txt"]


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



def test_an_operand_that_is_the_output_is_read_before_it_is_replaced(cluster, tmp_path):
    target = tmp_path / "F"
    target.write_bytes(b"see http://a.example/x and www.b.example\n")
    other = tmp_path / "G"
    other.write_bytes(b"ftp://c.example/\n")
    run = run_distributed(cluster, "-o", str(target), str(target), str(other))
    assert run.returncode == 0, run.stderr
    assert target.read_bytes() == b"http://a.example/x\nwww.b.example\nftp://c.example/\n"


def test_relative_paths_are_those_the_client_sees(cluster, tree):
    # The workers run in another folder.
    assert cluster.folder != tree
    options = ["-r", "-n", "small", "big.log"]
    local = subprocess.run([HARVEST, *options], capture_output=True, cwd=tree,
                           timeout=RUN_TIMEOUT)
    command = [sys.executable, "-m", "velloran.distributed", "--scheduler", cluster.address,
               "--range-size", RANGE, *options]
    distributed = subprocess.run(command, capture_output=True, cwd=tree, timeout=RUN_TIMEOUT)
    assert_same_run(local, distributed)


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


def open_writer(fifo, run):
    """The FIFO's writing end, once a reader has opened it; None if `run` ended first."""
    deadline = time.monotonic() + RUN_TIMEOUT
    while run.poll() is None and time.monotonic() < deadline:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # ENXIO: no reader yet
            time.sleep(0.05)
    return None


def test_workers_stream_a_file_and_stop_at_its_first_zero_byte(cluster, fifo):
    """/dev/zero ends at its first byte; a FIFO whose writer stays gives what came before its 0
    byte at once, as velloran-harvest does."""
    zero = run_distributed(cluster, "/dev/zero")
    assert (zero.returncode, zero.stdout) == (1, b""), zero.stderr
    command = [sys.executable, "-m", "velloran.distributed", "--scheduler", cluster.address,
               str(fifo)]
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writer = open_writer(fifo, run)
    try:
        assert writer is not None, run.communicate()
        os.write(writer, b"http://a.example/\n\0http://after.example/\n")
        stdout, stderr = run.communicate(timeout=30)  # the writer is still open
    finally:
        if writer is not None:
            os.close(writer)
        if run.poll() is None:
            run.kill()
            run.wait()
    assert (run.returncode, stdout) == (0, b"http://a.example/\n"), stderr


def descendants(pid):
    """`pid` and every process under it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat_file:
                    fields = stat_file.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            parents.setdefault(int(fields[1]), []).append(int(entry))
    found, waiting = [], [pid]
    while waiting:
        found.append(waiting.pop())
        waiting.extend(parents.get(found[-1], []))
    return found


def socket_inodes(pids):
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            continue
    return inodes


def listening_addresses(inodes):
    """The (host in hex, port) of every TCP socket among `inodes` that listens."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            for line in list(lines)[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    host, port = fields[1].split(":")
                    found.append((host, int(port, 16)))
    return found


LOOPBACK = {"0100007F", "0000000000000000FFFF00000100007F", "00000000000000000000000001000000"}


@pytest.mark.parametrize("processes", [[], ["--processes"]])
def test_a_local_cluster_listens_on_loopback_only(fifo, processes):
    run = subprocess.Popen([sys.executable, "-m", "velloran.distributed", "--workers", "2",
                            *processes, str(fifo)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writer = open_writer(fifo, run)
    try:
        assert writer is not None, run.communicate()
        # A worker reads the FIFO: the scheduler and both workers are serving.
        listening = listening_addresses(socket_inodes(descendants(run.pid)))
        os.write(writer, b"http://a.example/\n")
        os.close(writer)
        writer = None
        stdout, stderr = run.communicate(timeout=RUN_TIMEOUT)
    finally:
        if writer is not None:
            os.close(writer)
        if run.poll() is None:
            run.kill()
            run.wait()
    assert (run.returncode, stdout) == (0, b"http://a.example/\n"), stderr
    # The HTTP servers of the scheduler and each worker, and with worker processes their
    # connections to one another.
    assert len(listening) >= 3
    assert [address for address in listening if address[0] not in LOOPBACK] == []
    assert 8787 not in [port for _, port in listening]  # no dashboard


def test_ctrl_c_ends_a_local_run_whose_worker_waits_on_an_endless_input(fifo):
    run = subprocess.Popen([sys.executable, "-m", "velloran.distributed", "--workers", "2",
                            str(fifo)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writer = open_writer(fifo, run)
    try:
        assert writer is not None, run.communicate()
        os.write(writer, b"http://a.example/\n")
        time.sleep(1)  # a worker is reading the FIFO, whose writer stays open
        run.send_signal(signal.SIGINT)
        returncode = run.wait(timeout=5)
    finally:
        if writer is not None:
            os.close(writer)
        if run.poll() is None:
            run.kill()
            run.wait()
    assert returncode == 130, run.stderr.read()


@pytest.mark.parametrize("url", ["nosuch://host/file", "s3://bucket/key"])
def test_an_unknown_protocol_or_missing_backend_is_one_line(cluster, url):
    run = run_distributed(cluster, url)
    assert run.returncode == 2
    assert run.stderr.startswith(f"velloran.distributed: {url}: ".encode())
    assert run.stderr.count(b"\n") == 1, run.stderr


def test_a_worker_that_cannot_run_velloran_stops_the_run_in_one_line(tmp_path, tree):
    cluster = Cluster(tmp_path)
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    try:
        port = cluster.address.rsplit(":", 1)[1]
        cluster.start(["scheduler", "--host", "127.0.0.1", "--port", port, "--no-dashboard"])
        cluster.start_worker(env=environment)
        cluster.wait_for_workers(1)
        run = run_distributed(cluster, "-r", str(tree / "small"))
    finally:
        cluster.stop()
    assert (run.returncode, run.stdout) == (2, b"")
    assert re.fullmatch(rb"velloran.distributed: worker tcp://127.0.0.1:\d+: it cannot run "
                        rb"velloran \(.*No module named .velloran.*\)\n", run.stderr), run.stderr


def test_many_small_files_make_a_few_tasks_in_input_order():
    from velloran.distributed import Failure, InputFile, Task, parse_options, plan_tasks

    options = parse_options(["--range-size", "1000000", "x"])
    tiny = [InputFile(b"t%d" % number, f"/t{number}", 100) for number in range(5000)]
    items = [*tiny[:2500], Failure(b"gone", "No such file or directory"),
             InputFile(b"big", "/big", 3500000), InputFile(b"pipe", "/pipe", None), *tiny[2500:]]
    planned = plan_tasks(items, options, streams=True, workers=2)
    tasks = [entry for entry in planned if isinstance(entry, Task)]
    assert len(tasks) <= 2 * 4 + 4 + 1 + 2  # a few per worker, the ranges, the pipe, the edges
    assert [item.name for task in tasks if not task.is_range for item in task.items] == [
        item.name for item in items if isinstance(item, InputFile) and item.name != b"big"]
    ranges = [task.span for task in tasks if task.is_range]
    assert ranges == [(0, 1000000), (1000000, 2000000), (2000000, 3000000), (3000000, None)]
    assert planned.index(items[2500]) < planned.index(tasks[-1])


def test_the_dask_recipe_runs_on_a_local_cluster(tree, tmp_path):
    """The README's recipe: velloran's functions and a Pattern's methods in one's own Dask code.
    The cluster's processes are gone when it closes."""
    import dask.bag as db
    from dask.distributed import Client, LocalCluster

    import velloran

    paths = sorted(str(path) for path in (tree / "small").iterdir())
    pattern = velloran.compile(rb"[a-z]+\d+\.example", "i")
    before = set(descendants(os.getpid()))
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", local_directory=str(tmp_path)) as local, \
            Client(local) as client:
        bag = db.from_sequence(paths, npartitions=3)
        unique = bag.map(velloran.harvest_file).flatten().distinct().compute()
        lines = db.read_text(paths).map(str.encode).map(velloran.harvest).flatten().compute()
        packed = db.from_sequence([str(tree / "packed" / "two.gz")])
        unpacked = packed.map(velloran.harvest_file, decompress=True).compute()
        data = (tree / "big.log").read_bytes()
        matched = client.submit(pattern.findall, data).result()
        started = set(descendants(os.getpid())) - before
        assert len(started) >= 2
    expected = [address for path in paths for address in velloran.harvest_file(path)]
    assert sorted(unique) == sorted(set(expected)) and len(expected) > 20
    assert lines == expected
    assert matched == pattern.findall(data)
    two = gzip.decompress((tree / "packed" / "two.gz").read_bytes())
    assert unpacked == [velloran.harvest(two)] and len(unpacked[0]) > 40
    left = [command_line(pid) for pid in started & set(descendants(os.getpid()))]
    # Python's own multiprocessing resource tracker serves this interpreter until it ends.
    assert [line for line in left if "multiprocessing.resource_tracker" not in line] == []


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            return file.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def test_a_worker_check_names_a_version_or_a_path_it_lacks(tmp_path):
    import velloran
    from velloran.distributed import check_worker

    version = velloran.__version__
    assert check_worker(version, [str(tmp_path)]) is None
    assert check_worker("0.1", [str(tmp_path)]) == f"it runs velloran {version}, not 0.1"
    assert check_worker(version, [str(tmp_path / "x")]) == f"it cannot see {tmp_path / 'x'}"


DOCUMENTS = {
    "page.html": b'<a href="http://shop.example/i?id=7&amp;ref=home">x</a>\n'
                 b"<script>u='http:\\/\\/api.example\\/v1?x=1\\u0026y=2'</script>\n",
    "news.eml": b"Subject: =?utf-8?q?http=3A=2F=2Fsubject=2Eexample?=\nMIME-Version: 1.0\n"
                b"Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
                b"http://mail.example/t?c=3D2026&u=3Dabcdefghij=\nklmnop\n",
    "box.mbox": b"From a Thu Jan  1 00:00:00 2026\nSubject: one\n\nhttp://one.example/\n\n"
                b"From b Thu Jan  1 00:00:00 2026\nContent-Type: text/html\n\n"
                b"http://two.example/?a=1&amp;b=2\n",
    "plain.txt": b"http://plain.example/?a=3D1&amp;b=2\n",
}


@pytest.mark.parametrize("options", [["--decode", "-H", "-n", "--json"],
                                     ["--decode", "-z", "-H", "-Z"]], ids=" ".join)
def test_decode_names_texts_as_velloran_harvest_does(cluster, tmp_path, options):
    for name, data in DOCUMENTS.items():
        (tmp_path / name).write_bytes(data)
    with tarfile.open(tmp_path / "docs.tar.gz", "w:gz") as archive:
        archive.add(tmp_path / "news.eml", "inner/news.eml")
    paths = [str(tmp_path / name) for name in [*DOCUMENTS, "docs.tar.gz", "missing.eml"]]
    paths.append("/proc/self/mem")  # opens, but cannot be read
    local = run_local(*options, *paths)
    assert b"news.eml:1" in local.stdout and b"box.mbox:2.1" in local.stdout
    assert_same_run(local, run_distributed(cluster, *options, *paths))


def warc_record(number, fields, body):
    """A response record of a crawl in its own gzip member, as crawlers write them."""
    block = b"HTTP/1.1 200 OK\r\n" + fields + b"\r\n" + body
    return gzip.compress(b"WARC/1.0\r\nWARC-Type: response\r\nWARC-Target-URI: http://crawl.example/"
                         + str(number).encode() + b"\r\nContent-Type: application/http; "
                         b"msgtype=response\r\nContent-Length: " + str(len(block)).encode()
                         + b"\r\n\r\n" + block + b"\r\n\r\n")


@pytest.mark.parametrize("corrupt", [False, True], ids=["whole", "corrupt-member"])
@pytest.mark.parametrize("options", [["-z", "-H", "-n"], ["-z", "--decode", "--json"]],
                         ids=" ".join)
def test_a_big_warc_gz_is_cut_at_its_records_and_numbered_as_one(cluster, tmp_path, options,
                                                                  corrupt):
    from velloran import distributed

    generator = random.Random(23)
    members = []
    for number in range(1, 301):
        page = b"".join(b"<p>http://host%d.example/%d?a=1&amp;b=%d</p>\n" % (number, line, line)
                        for line in range(generator.randrange(5, 60)))
        if number % 10 == 3:  # an image, whose 0 byte ends only its record
            members.append(warc_record(number, b"Content-Type: image/png\r\n",
                                       b"\x89PNG\0 http://in-image.example/"))
        elif number % 3 == 0:
            members.append(warc_record(number, b"Content-Encoding: gzip\r\n", gzip.compress(page)))
        elif number == 200:  # a body that does not decode: named, the rest read on
            members.append(warc_record(number, b"Content-Encoding: br\r\n", page))
        else:
            members.append(warc_record(number, b"Content-Type: text/html\r\n", page))
    if corrupt:  # a member whose deflate data is damaged: the file is read up to there
        damaged = bytearray(members[149])
        for place in range(30, 60):
            damaged[place] ^= 0x5A
        members[149] = bytes(damaged)
    crawl = tmp_path / "crawl.warc.gz"
    crawl.write_bytes(b"".join(members))
    # The ranges meet where records start: many of them, each a whole member.
    with open(crawl, "rb") as file:
        size = crawl.stat().st_size
        starts = {distributed.member_start(file, place, size)
                  for place in range(0, size, int(RANGE))}
    assert len(starts) > 20
    offsets = {0}
    for member in members:
        offsets.add(max(offsets) + len(member))
    assert starts <= offsets
    local = run_local(*options, str(crawl))
    assert (b"crawl.warc.gz:300" in local.stdout) != corrupt
    assert b"crawl.warc.gz:149" in local.stdout
    assert (b"crawl.warc.gz:151" not in local.stdout) == corrupt
    assert (b"crawl.warc.gz: corrupt gzip input" in local.stderr) == corrupt
    assert_same_run(local, run_distributed(cluster, *options, str(crawl)))
