#!/usr/bin/env python3
"""Runs the soak's schedule against a running service of a machine root.

Started by scripts/soak.sh, which made the root, the card and the service.
While the schedule runs it samples once a second (the clock's error from
vzsyncmon, the service's CPU, resident memory, descriptors and threads),
asks the pipe every five seconds, and answers the service's message boxes
as an operator would, some seconds after they appear. Everything goes to
the run folder as JSON lines; report.py makes the report from them.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faults import BACK_WITHIN_S, DRIFT_PPM, SCHEDULE, WITHIN_MS, slew_seconds  # noqa: E402

BIN = os.environ["VZ_BIN"]
ROOT = os.environ["VYRZIDI_ROOT"]
RUN = os.environ["VZ_SOAK_RUN"]
CARD_ARGS = os.environ["VZ_CARD_ARGS"].split()
MINUTES = float(os.environ.get("VZ_SOAK_MINUTES", "60"))
# The quiet time after each fault is at least this; the next fault waits
# further until the clock is back (or could not be by the service's rule).
MIN_QUIET = 16
SHORT_QUIET = 4
STEADY = 3  # samples in a row within WITHIN_MS that count as back
HZ = os.sysconf("SC_CLK_TCK")
PIPE = os.path.join(ROOT, "run/vyrzidi/pipe/VYRSYNC_PIPE")

t0 = time.time()
stop = threading.Event()
state = {"pid": None, "card": None, "errors": [], "drift": DRIFT_PPM}
lock = threading.Lock()


def now():
    return round(time.time() - t0, 3)


def log(kind, **fields):
    fields.update({"t": now(), "kind": kind})
    with lock, open(os.path.join(RUN, "timeline.jsonl"), "a") as f:
        f.write(json.dumps(fields) + "\n")


def run(*args, timeout=30):
    try:
        p = subprocess.run([os.path.join(BIN, args[0])] + list(args[1:]), capture_output=True, text=True,
                           timeout=timeout)
        return p.returncode, p.stdout + p.stderr
    except subprocess.TimeoutExpired:
        return -1, "timed out"


def service_pid():
    _, out = run("sc", "queryex", "VyrZidi_x64")
    for line in out.splitlines():
        if "PID" in line:
            try:
                return int(line.split(":")[1])
            except ValueError:
                return None
    return None


def card(command):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect(os.path.join(ROOT, "card.ctl"))
        s.sendall((command + "\n").encode())
        reply = b""
        while not reply.endswith(b"ok\n") and b"error" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        return reply.decode(errors="replace").strip().splitlines()[-1] if reply else "no reply"
    except OSError as e:
        return "error %s" % e
    finally:
        s.close()


# ---- the card plugged and unplugged

def unplug():
    p = state["card"]
    if p:
        p.terminate()
        p.wait(10)
        state["card"] = None


def plug(hold_seconds=0):
    out = open(os.path.join(ROOT, "card.out"), "w")
    p = subprocess.Popen([os.path.join(BIN, "vzcard")] + CARD_ARGS, stdout=out, stderr=subprocess.STDOUT)
    state["card"] = p
    held = None
    if hold_seconds:
        # Another program opens the port first: it connects the moment the
        # card listens, before the library's next try.
        held = hold_port_soon()
    for _ in range(100):
        with open(os.path.join(ROOT, "card.out")) as f:
            if f.read().startswith("ready"):
                break
        time.sleep(0.1)
    if held:
        def release():
            time.sleep(hold_seconds)
            held.close()
            log("port-released")
        threading.Thread(target=release, daemon=True).start()
    return p.pid


def hold_port_soon():
    link = os.path.join(ROOT, "dev/com8")
    deadline = time.time() + 5
    while time.time() < deadline:
        try:
            target = os.readlink(link)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(target)
            log("port-held", socket=target)
            return s
        except OSError:
            time.sleep(0.002)
    log("port-hold-failed")
    return None


# ---- pipe clients

def pipe_connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(5)
    s.connect(PIPE)
    s.send(b"C")
    answer = s.recv(64)
    if not answer.startswith(b"A"):
        s.close()
        raise OSError("instance not taken: %r" % answer[:1])
    return s


def pipe_ask(s, command, data=b""):
    s.send(struct.pack("<II", command, len(data)) + data)
    return s.recv(65536)


def hammer(seconds, counts, index):
    end = time.time() + seconds
    while time.time() < end:
        try:
            s = pipe_connect()
            for command in (20, 22, 21, 23, 27, 28, 24):
                pipe_ask(s, command)
                counts["answers"] += 1
            s.close()
        except OSError:
            counts["refused"] += 1
            time.sleep(0.05)


def noread(seconds, counts, index):
    try:
        s = pipe_connect()
        for _ in range(50):
            s.send(struct.pack("<II", 21, 0))
        counts["answers"] += 1
        time.sleep(seconds)
        s.close()
    except OSError:
        counts["refused"] += 1


MALFORMED = [
    b"", b"\x01", b"\x14\x00\x00", struct.pack("<II", 99, 0), struct.pack("<II", 20, 1000),
    struct.pack("<II", 26, 3) + b"abc", struct.pack("<II", 0xFFFFFFFF, 0xFFFFFFFF),
    struct.pack("<II", 22, 0) + b"x" * 600, b"\xff" * 4096,
]


def malformed(seconds, counts, index):
    end = time.time() + seconds
    i = index
    while time.time() < end:
        try:
            s = pipe_connect()
            s.send(MALFORMED[i % len(MALFORMED)])
            s.settimeout(0.5)
            try:
                s.recv(65536)
                counts["answers"] += 1
            except OSError:
                counts["refused"] += 1
            s.close()
        except OSError:
            counts["refused"] += 1
        i += 1
        time.sleep(0.02)


def pipe_clients(kind, seconds):
    counts = {"answers": 0, "refused": 0}
    fn = {"hammer": hammer, "noread": noread, "malformed": malformed}[kind]
    threads = [threading.Thread(target=fn, args=(seconds, counts, i)) for i in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    log("pipe-clients", client=kind, **counts)
    code, out = run("vzstatus", "ping", "--timeout", "5000")
    log("pipe-after", client=kind, ok=code == 0, out=out.strip()[-200:])


# ---- the configuration through the library's export

def export_config():
    p = subprocess.Popen([os.path.join(BIN, "apiclient")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)

    def ask(line):
        p.stdin.write(line + "\n")
        p.stdin.flush()
        return p.stdout.readline().strip()

    try:
        loaded = ask("load")
        words = ask("getcfg")
        result = ask("setcfg " + words) if words and words != "untouched" else "-"
        again = ask("getcfg")
        ask("exit")
        p.wait(20)
        log("export", load=loaded, words=words, result=result, same=again == words)
    except (OSError, subprocess.TimeoutExpired) as e:
        p.kill()
        log("export-failed", error=str(e))


def restart():
    run("sc", "stop", "VyrZidi_x64")
    for _ in range(150):
        if "STOPPED" in run("sc", "query", "VyrZidi_x64")[1]:
            break
        time.sleep(0.1)
    else:
        log("stop-failed")
    log("stopped")
    run("sc", "start", "VyrZidi_x64")
    with lock:
        state["pid"] = service_pid()
    log("started", pid=state["pid"])


# ---- sampling

def read_proc(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / HZ
        rss = threads = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return {"cpu": cpu, "rssKb": rss, "threads": threads, "fds": fds}
    except (OSError, IndexError, ValueError):
        return None


def sampler():
    mon = subprocess.Popen([os.path.join(BIN, "vzsyncmon"), "--seconds", "0", "--json", "--card-control",
                            os.path.join(ROOT, "card.ctl")], stdout=subprocess.PIPE, text=True)
    out = open(os.path.join(RUN, "samples.jsonl"), "a")
    n = 0
    for line in mon.stdout:
        if stop.is_set():
            break
        try:
            sample = json.loads(line)
        except ValueError:
            continue
        with lock:
            pid = state["pid"]
        rec = {"t": now(), "errorMs": sample.get("errorMs"), "stepMs": sample.get("stepMs"),
               "slewPpm": sample.get("slewPpm"), "lock": sample.get("lock"), "link": sample.get("link"),
               "pid": pid}
        proc = read_proc(pid) if pid else None
        rec["alive"] = proc is not None
        with lock:
            # The link too: a card that comes back is back once it answers.
            ok = sample.get("link") == "up"
            state["errors"] = (state["errors"] + [sample.get("errorMs") if ok else None])[-STEADY:]
        if proc:
            rec.update(proc)
        n += 1
        if n % 5 == 0:
            code, text = run("vzstatus", "--json", "--timeout", "3000", timeout=10)
            rec["pipe"] = {"exit": code, "answer": text.strip()[:300]}
        out.write(json.dumps(rec) + "\n")
        out.flush()
    mon.terminate()
    mon.wait()


def operator():
    seen = {}
    while not stop.is_set():
        code, out = run("vzmsg", "--json", "list", timeout=10)
        for line in out.splitlines():
            try:
                box = json.loads(line)
            except ValueError:
                continue
            bid = str(box.get("id"))
            if bid not in seen:
                seen[bid] = time.time()
                log("box", id=bid, caption=box.get("caption"), text=(box.get("text") or "")[:80])
            elif time.time() - seen[bid] > 5 and seen[bid] > 0:
                code, answer = run("vzmsg", "ack", bid)
                log("box-answered", id=bid, ok=code == 0, answer=answer.strip()[:100])
                seen[bid] = -1
        stop.wait(1)


def every_second(command, until):
    while time.time() < until and not stop.is_set():
        card(command)
        time.sleep(1)


def apply(actions, f):
    for a in actions:
        kind = a[0]
        if kind == "card":
            log("card", command=a[1], reply=card(a[1]))
        elif kind == "card-every-second":
            threading.Thread(target=every_second, args=(a[1], time.time() + f["seconds"]), daemon=True).start()
        elif kind == "clock":
            code, out = run("vzclock", *a[1:])
            log("clock", args=list(a[1:]), exit=code)
            if a[1] == "--set-drift-ppm":
                state["drift"] = float(a[2])
        elif kind == "unplug":
            unplug()
            log("unplugged")
        elif kind == "plug":
            # A hold-port after it is taken by this plug, for the fault's time.
            held = any(b[0] == "hold-port" for b in actions)
            log("plugged", pid=plug(f["seconds"] if held else 0))
        elif kind == "hold-port":
            pass
        elif kind == "pipe":
            threading.Thread(target=pipe_clients, args=(a[1], f["seconds"]), daemon=True).start()
        elif kind == "export":
            export_config()
        elif kind == "restart":
            restart()


def back():
    with lock:
        errors = list(state["errors"])
    return len(errors) == STEADY and all(e is not None and abs(e) <= WITHIN_MS for e in errors)


def settle(quiet, f):
    """The quiet time after fault F, then on until the link is up and the
    clock back, as long as the service's rule may take from the error now (a
    fault that is not back by then is the report's)."""
    # The link's loss and return are reported within a few seconds of what
    # caused them: the fault's own seconds pass before "back" is asked.
    time.sleep(max(quiet, f["extra"] + 2 if f["extra"] else 0))
    with lock:
        errors = [e for e in state["errors"] if e is not None]
        drift = state["drift"]
    need = slew_seconds(errors[-1], drift) if errors else 0
    limit = time.time() + BACK_WITHIN_S + f["extra"] + min(need if need is not None else 900, 900)
    while not back() and time.time() < limit and not stop.is_set():
        time.sleep(1)
    if not back():
        log("not-back", name=f["name"])


def main():
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    state["pid"] = service_pid()
    state["card"] = None
    card_pid = int(os.environ["VZ_CARD_PID"])
    log("begin", pid=state["pid"], card=card_pid, minutes=MINUTES, wall=t0, drift=DRIFT_PPM)

    # The card that soak.sh started is adopted: unplugging it kills it.
    class Adopted:
        def __init__(self, pid):
            self.pid = pid

        def terminate(self):
            os.kill(self.pid, signal.SIGTERM)

        def wait(self, timeout):
            for _ in range(int(timeout * 10)):
                try:
                    os.kill(self.pid, 0)
                except OSError:
                    return
                time.sleep(0.1)
    state["card"] = Adopted(card_pid)

    threads = [threading.Thread(target=sampler, daemon=True), threading.Thread(target=operator, daemon=True)]
    for t in threads:
        t.start()

    schedule = SCHEDULE
    if MINUTES < 20:
        # The short form: every fault once, at most 5 s (the 10 s silence and
        # the card's clock jump, which must outlast the four seconds before a
        # step, keep 10 s), with a few seconds of quiet. The 200 s silence,
        # which must outlast the watchdog's 180 ticks, is the hour's.
        schedule = [f for f in SCHEDULE if f["name"] != "silent-200s"]
        for f in schedule:
            f["seconds"] = min(f["seconds"], 10 if f["name"] in ("silent-10s", "card-clock-jump") else 5)
        quiet = SHORT_QUIET
    else:
        busy = sum(f["seconds"] + f["extra"] for f in schedule)
        quiet = max(MIN_QUIET, (MINUTES * 60 - busy) / (len(schedule) + 1))
    log("schedule", quiet=quiet, faults=len(schedule))
    # The first quiet time lets the service synchronise (it starts 2.5 s off).
    settle(max(quiet, 20), {"extra": 10, "name": "start"})
    for f in schedule:
        if stop.is_set():
            break
        log("fault-start", name=f["name"], seconds=f["seconds"])
        apply(f["start"], f)
        time.sleep(f["seconds"])
        apply(f["end"], f)
        log("fault-end", name=f["name"])
        settle(quiet, f)
    log("end")
    stop.set()
    for t in threads:
        t.join(15)
    with open(os.path.join(RUN, "card.pid"), "w") as f:
        p = state["card"]
        f.write(str(p.pid if p else ""))


if __name__ == "__main__":
    main()
