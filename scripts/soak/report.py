#!/usr/bin/env python3
"""The soak's report and pass rule, from a run folder of scripts/soak.sh.

Usage: report.py RUN_FOLDER [--partial]

Writes RUN_FOLDER/report.md and RUN_FOLDER/soak.png (gnuplot), prints the
report and the verdict last; exit status 0 when the run passed. A run that
has not ended yet (--partial) is reported as far as it got.
"""
import datetime
import glob
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faults import BACK_WITHIN_S, DRIFT_PPM, SCHEDULE, WITHIN_MS, slew_seconds  # noqa: E402

STEADY_S = 3  # samples in a row within WITHIN_MS that count as back
RSS_GROWTH_KB = 1024


def lines(path):
    if not os.path.exists(path):
        return []
    out = []
    for line in open(path, errors="replace"):
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def main():
    run = sys.argv[1]
    partial = "--partial" in sys.argv
    timeline = lines(os.path.join(run, "timeline.jsonl"))
    samples = lines(os.path.join(run, "samples.jsonl"))
    events = lines(os.path.join(run, "events.jsonl"))
    if not events and os.path.exists(os.path.join(run, "root")):
        # A run still going: its root's log.
        root = open(os.path.join(run, "root")).read().strip()
        events = lines(os.path.join(root, "var/log/vyrzidi/events.jsonl"))
    begin = next((e for e in timeline if e["kind"] == "begin"), None)
    if not begin or not samples:
        print("soak report: no samples in %s" % run)
        return 1
    # The timeline counts seconds from the driver's start (host time, which
    # is the simulated clock's true time).
    t0 = begin.get("wall") or os.path.getmtime(os.path.join(run, "timeline.jsonl")) - timeline[-1]["t"]
    by_name = {f["name"]: f for f in SCHEDULE}

    faults = []
    drift = begin.get("drift", DRIFT_PPM)
    for e in timeline:
        if e["kind"] == "fault-start":
            faults.append({"name": e["name"], "start": e["t"], "end": None, "seconds": e.get("seconds")})
        elif e["kind"] == "fault-end" and faults:
            faults[-1]["end"] = e["t"]
            faults[-1]["drift"] = drift
        elif e["kind"] == "clock" and e.get("args", [""])[0] == "--set-drift-ppm":
            drift = float(e["args"][1])
    ended = any(e["kind"] == "end" for e in timeline)

    def entry_time(ev):
        # Entries carry the root's clock (UTC, ISO 8601). The clock is off
        # true time by the sample's error at most seconds, so the nearest
        # sample's error puts the entry back on true time.
        text = ev.get("time") or ev.get("timeGenerated") or ev.get("timeWritten") or ""
        try:
            stamp = datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
        except ValueError:
            return None
        t = stamp - t0
        near = min(samples, key=lambda s: abs(s["t"] - t))
        return t - (near.get("errorMs") or 0) / 1000.0

    def first_string(ev):
        strings = ev.get("strings") or ev.get("insertionStrings") or []
        return strings[0] if strings else ""

    log_entries = []
    for ev in events:
        if "Vantrel" not in (ev.get("source") or "") and "Vantrel" not in (ev.get("log") or ""):
            continue
        log_entries.append({"t": entry_time(ev), "id": ev.get("eventId", ev.get("id")), "type": ev.get("type"),
                            "text": first_string(ev)})
    boxes = [e for e in timeline if e["kind"] == "box"]

    problems = []
    rows = []
    for i, f in enumerate(faults):
        d = by_name[f["name"]]
        end = f["end"] if f["end"] is not None else samples[-1]["t"]
        nxt = faults[i + 1]["start"] if i + 1 < len(faults) else samples[-1]["t"] + 1
        # Back: the first sample after the end from which STEADY_S samples in
        # a row are within WITHIN_MS.
        after = [s for s in samples if end <= s["t"] < nxt and s.get("errorMs") is not None]
        back = None
        for k in range(len(after) - STEADY_S + 1):
            if all(abs(s["errorMs"]) <= WITHIN_MS for s in after[k:k + STEADY_S]):
                back = after[k]["t"] - end
                break
        during = [s for s in samples if f["start"] <= s["t"] < nxt and s.get("errorMs") is not None]
        worst = max((abs(s["errorMs"]) for s in during), default=0)
        # An entry belongs to the last fault started before it (half a
        # second's grace: the entry may be stamped just before the driver
        # logs the start).
        got = [e for e in log_entries if e["t"] is not None and f["start"] - 0.5 <= e["t"] < nxt - 0.5]
        expected = list(d["entries"])
        unexpected = []
        missing = []
        for want in expected:
            match = [e for e in got if e["id"] == want[0] and (e["type"] or "").lower() == want[1] and
                     e["text"].strip().startswith(want[2])]
            if len(match) != 1:
                missing.append("%d %s \"%s\" x%d" % (want[0], want[1], want[2][:40], len(match)))
        for e in got:
            if not any(e["id"] == w[0] and (e["type"] or "").lower() == w[1] and e["text"].strip().startswith(w[2])
                       for w in expected):
                unexpected.append("%s %s \"%s\"" % (e["id"], e["type"], e["text"][:60]))
        nboxes = len([b for b in boxes if f["start"] <= b["t"] < nxt])
        # What the pipe said meanwhile: state/reason, or the exit status when
        # it gave no answer.
        said = []
        for s in samples:
            if f["start"] <= s["t"] < nxt and "pipe" in s:
                try:
                    a = json.loads(s["pipe"]["answer"].splitlines()[0])
                    if "error" in a:
                        word = a["error"].split(":")[0].replace("the time synchronization service", "service")
                    else:
                        word = "%s/%s" % (a.get("state_text"), a.get("reason_text"))
                except (ValueError, IndexError):
                    word = "exit %s" % s["pipe"]["exit"]
                if word not in said:
                    said.append(word)
        f["pipe"] = ", ".join(said) or "-"
        # The time allowed: 15 s, the seconds before the service can correct
        # again, and what its slew needs from the error it finds then.
        resume = [s for s in after if s["t"] >= end + d["extra"]]
        found = resume[0]["errorMs"] if resume else 0
        need = slew_seconds(found, f.get("drift", drift))
        limit = BACK_WITHIN_S + d["extra"] + (need if need is not None else 0)
        f["limit"], f["found"] = limit, found
        verdict = []
        before = [s for s in samples if s["t"] < f["start"] and s.get("errorMs") is not None]
        if back is None or back > limit:
            text = "clock not back within %.1f ms in %.0f s" % (WITHIN_MS, limit)
            if before and abs(before[-1]["errorMs"]) > WITHIN_MS:
                text += " (%.1f ms off already at its start)" % before[-1]["errorMs"]
            verdict.append(text)
        if missing:
            verdict.append("entries not once: " + "; ".join(missing))
        if unexpected:
            verdict.append("unexpected entries: " + "; ".join(unexpected))
        if nboxes != d["boxes"]:
            verdict.append("%d boxes, %d expected" % (nboxes, d["boxes"]))
        if f["end"] is None:
            verdict.append("did not end")
        rows.append((f, back, worst, got, nboxes, verdict))
        if verdict:
            problems.append("%s: %s" % (f["name"], "; ".join(verdict)))

    first_fault = faults[0]["start"] if faults else samples[-1]["t"]

    # The service never died: every sample found the process it expected.
    dead = [s for s in samples if not s.get("alive")]
    restart = next((f for f in faults if f["name"] == "restart"), None)
    if dead:
        ts = ", ".join("%.0f" % s["t"] for s in dead[:5])
        if not restart or any(not (restart["start"] - 1 <= s["t"] <= restart["end"] + 3) for s in dead):
            problems.append("the service was not running at t = %s s" % ts)
    pids = list(dict.fromkeys(s["pid"] for s in samples if s.get("pid")))
    if len(pids) > (2 if restart else 1):
        problems.append("the service's process changed unasked: %s" % pids)

    # Resources: the first sample before the first fault against the last
    # (descriptors, threads); memory until the restart, which starts afresh.
    live = [s for s in samples if s.get("alive")]
    base = [s for s in live if s["t"] < first_fault]
    b = base[-1] if base else live[0]
    last = live[-1]
    # Memory: each process from its steady start (before the first fault,
    # or 20 s after the restart) to its last sample; the larger growth.
    growth = []
    for pid in pids:
        mine = [s for s in live if s["pid"] == pid]
        start = [s for s in mine if s["t"] < first_fault] or [s for s in mine if s["t"] >= mine[0]["t"] + 20]
        if start:
            growth.append((mine[-1]["rssKb"] - start[-1 if pid == pids[0] else 0]["rssKb"], pid))
    g = max(growth) if growth else (0, None)
    m = {"rssKb": b["rssKb"] + g[0]}
    res = {"fds": (b["fds"], last["fds"]), "threads": (b["threads"], last["threads"]),
           "rssKb": (b["rssKb"], m["rssKb"])}
    if last["fds"] != b["fds"]:
        problems.append("descriptors %d at the start, %d at the end" % (b["fds"], last["fds"]))
    if last["threads"] != b["threads"]:
        problems.append("threads %d at the start, %d at the end" % (b["threads"], last["threads"]))
    sanitized = os.path.exists(os.path.join(run, "sanitized"))
    if sanitized:
        pass  # its allocator keeps freed blocks: the Release build's run judges memory
    elif m["rssKb"] - b["rssKb"] > RSS_GROWTH_KB:
        problems.append("resident memory grew by %d KiB" % (m["rssKb"] - b["rssKb"]))
    cpu = None
    first = [s for s in live if s["pid"] == b["pid"]]
    if first[-1]["t"] > b["t"]:
        cpu = (first[-1]["cpu"] - b["cpu"]) * 1000 / (first[-1]["t"] - b["t"])
    reports = [p for p in glob.glob(os.path.join(run, "[at]san*")) + glob.glob(os.path.join(run, "ubsan*"))
               if os.path.getsize(p) > 0]
    if reports:
        problems.append("sanitizer reports: " + ", ".join(os.path.basename(p) for p in reports))
    if partial or not ended:
        problems.append("the run did not reach its end (partial report)")

    # The picture: the clock's error (clipped), memory, descriptors, threads.
    with open(os.path.join(run, "samples.dat"), "w") as out:
        for s in live:
            err = s.get("errorMs") or 0
            out.write("%.1f %.3f %d %d %d\n" % (s["t"], max(-20, min(20, err)), s["rssKb"], s["fds"], s["threads"]))
    with open(os.path.join(run, "faults.dat"), "w") as out:
        for f in faults:
            out.write("%.1f %.1f\n" % (f["start"], f["end"] if f["end"] is not None else f["start"]))
    plot = """set terminal pngcairo size 1200,900 font ",9"
set output '%(run)s/soak.png'
set multiplot layout 3,1 title 'soak: %(title)s'
set xlabel 'seconds'
set grid
set style rect fc rgb '#ffdddd' fs solid 0.5 noborder
set ylabel 'clock error ms (clipped at 20)'
plot '%(run)s/faults.dat' using (($1+$2)/2):(0):(($2-$1)/2+0.5):(20) with boxxyerror fc rgb '#ffcccc' fs solid 0.5 title 'faults', \\
     '%(run)s/samples.dat' using 1:2 with lines lw 1 title 'error'
set ylabel 'resident KiB'
plot '%(run)s/samples.dat' using 1:3 with lines title 'RSS'
set ylabel 'count'
plot '%(run)s/samples.dat' using 1:4 with steps title 'descriptors', '' using 1:5 with steps title 'threads'
unset multiplot
""" % {"run": run, "title": os.path.basename(run)}
    picture = ""
    try:
        subprocess.run(["gnuplot"], input=plot, text=True, check=True, capture_output=True)
        picture = "soak.png"
    except (OSError, subprocess.CalledProcessError) as e:
        problems.append("no picture: %s" % e)

    md = ["# Soak: %s%s" % (os.path.basename(run), " (partial)" if (partial or not ended) else ""), ""]
    quiet = next((e.get("quiet") for e in timeline if e["kind"] == "schedule"), None)
    md.append("%d samples over %.0f s; quiet time after each fault at least %s s, and on until the clock is "
              "back. Back: the first of %d samples in a row within %.1f ms of true time, counted from the "
              "fault's end. Allowed: %d s, plus the seconds before the service can correct again (the "
              "fault's own, below), plus what the service's slew needs from the error it finds then "
              "(102.4 ppm below 25 ms, less the drift against it)." %
              (len(samples), samples[-1]["t"], "%.0f" % quiet if quiet else "?", STEADY_S, WITHIN_MS,
               BACK_WITHIN_S))
    md += ["", "| fault | start s | end s | back after s | allowed s | worst ms | entries | boxes | pipe | verdict |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for f, back, worst, got, nboxes, verdict in rows:
        ents = ", ".join("%s %s" % (e["id"], (e["type"] or "")[:4]) for e in got) or "-"
        md.append("| %s | %.0f | %s | %s | %.0f | %.1f | %s | %d | %s | %s |" % (
            f["name"], f["start"], "%.0f" % f["end"] if f["end"] is not None else "-",
            "%.0f" % back if back is not None else "never", f["limit"], worst, ents, nboxes, f["pipe"],
            "ok" if not verdict else "; ".join(verdict)))
    whys = [(f["name"], by_name[f["name"]]["extra"], by_name[f["name"]]["why"]) for f, *_ in rows
            if by_name[f["name"]]["extra"]]
    if whys:
        md += ["", "Seconds before the service can correct again:", ""]
        md += ["- %s: %d s, %s" % w for w in whys]
    # The clock in the quiet: every sample outside a fault and the time
    # allowed after it.
    busy = [(f["start"], f["end"] + f["limit"] if f["end"] is not None else samples[-1]["t"]) for f, *_ in rows]
    calm = sorted(abs(s["errorMs"]) for s in samples if s.get("errorMs") is not None and s["t"] > 30 and
                  not any(a <= s["t"] <= b for a, b in busy))
    if calm:
        md += ["", "The clock in the quiet time (%d samples): |error| median %.2f ms, p99 %.2f ms, largest %.2f ms." %
               (len(calm), calm[len(calm) // 2], calm[min(len(calm) - 1, int(len(calm) * 0.99))], calm[-1])]
    md += ["", "Resources (start, end): descriptors %d, %d; threads %d, %d; resident %d KiB, %d KiB (the start's "
           "plus the largest growth of one process); service CPU over the first process %s ms/s." % (res["fds"] + res["threads"] + res["rssKb"] +
                                                ("%.2f" % cpu if cpu is not None else "?",)) +
           (" A sanitizer build: memory is not judged (its allocator holds freed blocks back)." if sanitized else "")]
    if picture:
        md += ["", "![error, memory, descriptors and threads](%s)" % picture]
    md += ["", "## Pass rule", ""]
    md += ["- " + p for p in problems] if problems else ["- every check passed"]
    md += ["", "**%s**" % ("FAIL" if problems else "PASS")]
    with open(os.path.join(run, "report.md"), "w") as out:
        out.write("\n".join(md) + "\n")
    print("\n".join(md))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
