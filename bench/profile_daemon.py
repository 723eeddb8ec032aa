# SPDX-License-Identifier: MIT
"""Where a `get` through kirvaned goes: syscalls (strace -c), instructions
(valgrind's callgrind) and heap allocations (heaptrack), each per request.

    python3 bench/profile_daemon.py KIRVANED KIRVANE_BENCH [MINIMAL [GETS]]

Each tool runs the daemon twice on a fast unit, serving a few gets and then
GETS more (2000 unless given) over the Unix socket, kept under the daemon's
request limit; the difference between the runs, divided by GETS, is the cost
of one request without the start and the stop. Tools that are not installed
are left out. With MINIMAL (bench's kirvane_minimal_server), the same for
it, for comparison.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_bench  # noqa: E402

FEW = 100


def descendants(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as children:
            for child in children.read().split():
                found.append(int(child))
                found += descendants(int(child))
    return found


def server_pid(wrapper_pid, server):
    """The server's own process under a wrapper that may fork it."""
    for pid in descendants(wrapper_pid):
        with open(f"/proc/{pid}/comm") as comm:
            if comm.read().strip() == os.path.basename(server)[:15]:
                return pid
    return wrapper_pid


def command(server, device, folder, socket_path):
    if os.path.basename(server) == "kirvane_minimal_server":
        return [server, device, socket_path, "minimal"]
    return [server, "--device", device, "--socket", socket_path,
            "--state-dir", os.path.join(folder, "state")]


def serve(server, device, folder, wrapper, gets):
    """Runs the server under `wrapper`, asks `gets` gets, stops it."""
    socket_path = os.path.join(folder, "server.sock")
    log_path = os.path.join(folder, "server.log")
    with open(log_path, "w") as log:
        process = subprocess.Popen(
            wrapper + command(server, device, folder, socket_path),
            stderr=log, stdout=log)
    deadline = time.monotonic() + 120
    while not re.search(r"ready$", open(log_path).read(), re.MULTILINE):
        if time.monotonic() > deadline or process.poll() is not None:
            raise RuntimeError(f"{server} did not start:\n" +
                               open(log_path).read())
        time.sleep(0.1)
    lines = [daemon_bench.Line(socket_path)
             for _ in range(daemon_bench.POOL_SIZE)]
    asker = daemon_bench.Contender(
        "server", lines, daemon_bench.line_get(os.path.basename(server)))
    asker.run(gets)
    asker.close()
    os.kill(server_pid(process.pid, server), signal.SIGTERM)
    process.wait(120)


def strace_counts(path):
    counts = {}
    with open(path) as summary:
        for line in summary:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] not in ("syscall", "total") \
                    and fields[0][0].isdigit():
                counts[fields[-1]] = int(fields[3])
    return counts


def callgrind_total(path):
    with open(path) as out:
        for line in out:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError(f"no total in {path}")


def heaptrack_calls(path):
    text = subprocess.run(["heaptrack_print", "-f", path, "-s", "0", "-p",
                           "0", "-a", "0", "-T", "0", "-n", "0", "-l", "0"],
                          capture_output=True, text=True).stdout
    found = re.search(r"calls to allocation functions: (\d+)", text)
    if not found:
        raise RuntimeError(f"heaptrack_print gave no count:\n{text}")
    return int(found.group(1))


def short(name):
    """A function's name without its template arguments, file or object."""
    name = re.sub(r"^\S*?:(?=[^:])", "", name, count=1)
    name = re.sub(r" \[[^]]*\]$", "", name)
    while True:
        shorter = re.sub(r"<[^<>]*>", "", name)
        if shorter == name:
            break
        name = shorter
    return name.replace("nlohmann::json_abi_v3_11_2::", "nlohmann::")


def profile(server, device, folder, gets):
    runs = iter(range(1000))

    def twice(wrapper_for, measure):
        values = []
        for count in (FEW, FEW + gets):
            run = os.path.join(folder, str(next(runs)))
            os.mkdir(run)
            output = os.path.join(run, "out")
            serve(server, device, run, wrapper_for(output), count)
            values.append(measure(output))
        return values

    print(f"{os.path.basename(server)} serving {gets} gets (after {FEW}), "
          "per get:")
    if shutil.which("strace"):
        few, many = twice(lambda out: ["strace", "-f", "-c", "-o", out],
                          strace_counts)
        per = {name: (many.get(name, 0) - few.get(name, 0)) / gets
               for name in many}
        shown = sorted((n for n in per if per[n] >= 0.05),
                       key=lambda n: -per[n])
        print(f"  syscalls: {sum(per.values()):.1f} (" +
              ", ".join(f"{n} {per[n]:.2f}" for n in shown) + ")")
    if shutil.which("heaptrack"):
        def calls(out):
            for packed in (out + ".zst", out + ".gz"):
                if os.path.exists(packed):
                    return heaptrack_calls(packed)
            raise RuntimeError(f"heaptrack wrote no {out}.*")
        few, many = twice(lambda out: ["heaptrack", "-o", out], calls)
        print(f"  heap allocations: {(many - few) / gets:.1f}")
    if shutil.which("valgrind"):
        outputs = []

        def callgrind(out):
            outputs.append(out)
            return ["valgrind", "--tool=callgrind",
                    f"--callgrind-out-file={out}"]
        few, many = twice(callgrind, callgrind_total)
        print(f"  instructions: {(many - few) / gets:.0f}")
        for inclusive in ("no", "yes"):
            annotated = subprocess.run(
                ["callgrind_annotate", f"--inclusive={inclusive}",
                 "--threshold=100", outputs[-1]],
                capture_output=True, text=True).stdout
            rows = []
            for line in annotated.splitlines():
                found = re.match(r"\s*([\d,]+) \(\s*([\d.]+)%\)\s+(.*)", line)
                if found and not found.group(3).startswith("PROGRAM"):
                    rows.append((int(found.group(1).replace(",", "")),
                                 short(found.group(3))))
            if inclusive == "yes":
                rows = [row for row in rows if "kirvane" in row[1]]
            print("  the longer run's functions by their "
                  f"{'own' if inclusive == 'no' else 'inclusive'} "
                  "instructions, per get:")
            for cost, name in rows[:14]:
                print(f"    {cost / (FEW + gets):9.0f}  {name[:100]}")


def main():
    kirvaned, bench = sys.argv[1:3]
    servers = [kirvaned] + sys.argv[3:4]
    gets = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    unit = subprocess.Popen([bench, "--serve"], stdout=subprocess.PIPE,
                            text=True)
    device = unit.stdout.readline().strip()
    try:
        with tempfile.TemporaryDirectory() as folder:
            for number, server in enumerate(servers):
                place = os.path.join(folder, str(number))
                os.mkdir(place)
                profile(server, device, place, gets)
    finally:
        unit.terminate()
        unit.wait()


if __name__ == "__main__":
    main()
