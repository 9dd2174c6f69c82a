# The soak's schedule: one fault after another, each with what it must
# cause in the event log and as message boxes, and how long the clock may
# take to come back once it has ended.
#
# A fault is (name, what it does, seconds it lasts, start actions, end
# actions, expected entries, expected boxes, and the seconds after its end
# before the service can correct the clock again, with why).
# An action is ("card", command line for the simulated card), ("clock",
# vzclock arguments), ("unplug",), ("plug",), ("hold-port",) (after a plug:
# the port taken first, for the fault's time), ("pipe", client kind) (ten
# clients for the fault's time), ("export",) or ("restart",); the driver
# runs them.
#
# Entries are (event ID, type, text the first insertion string starts with).
LINK_DOWN = (1008, "error", "!!!PCI communication error.")
LINK_UP = (1008, "information", "PCI communication okay.")
WATCHDOG = (1004, "warning", "!!!Time synchronization failure (time code lost")
DISMISSED = (1004, "information", "!!!Time synchronization failure warning dialog box dismissed")
REGAIN = (1004, "information", "!!!Detected time code regain from lost state.")
START = [
    (5000, "information", "VYR service Initialized"),
    (5000, "information", "Start VYR service"),
    (1002, "information", "VYR dll init okay"),
    (1000, "information", "VYR Service initialization successful"),
    LINK_UP,
]
LINK_OUTAGE = [LINK_DOWN, LINK_UP]
# A silent card is told by the watchdog, not as a communication error: the
# library judges the link by its frame requests, and a card that leaves the
# time request unanswered skips the second before any frame request goes out.
WATCHDOG_ALARM = [WATCHDOG, DISMISSED, REGAIN]

# The clock's drift at the start (ppm, the clock running fast) and after the
# fault that changes it: both within the +-50 ppm of a PC's crystal.
DRIFT_PPM = 50
DRIFT_CHANGED_PPM = -30

# "Back" is the clock within this of true time. The service compares whole
# milliseconds of the day (a difference that reads 0 leaves the rate
# nominal, so the clock wanders up to 1 ms before the next slew) and rounds
# its latency to the nearest millisecond: 1.5 ms is the band its rule holds
# the clock in.
WITHIN_MS = 1.5
BACK_WITHIN_S = 15
# The library tries a lost card's port again after 0.5, 1, 2, 4, then every
# 8 s: a card that comes back waits up to 8 s for the next try.
LINK_RETRY_S = 8


def slew_seconds(error_ms, drift_ppm, to_ms=WITHIN_MS):
    """How long the service's rule takes to bring an error of ERROR_MS (the
    clock ahead when positive) within TO_MS while the clock drifts
    DRIFT_PPM: below 300 ms it only slews, by 102.4 ppm up to 25 ms, 204.8 up
    to 50, 307.2 up to 200 and 512 above; above 300 ms it steps on the
    fourth second. None when the drift outruns the slew."""
    e = abs(error_ms)
    if e > 300:
        return 4.0
    against = drift_ppm if error_ms > 0 else -drift_ppm
    seconds = 0.0
    for floor, ppm in ((200, 512.0), (50, 307.2), (25, 204.8), (0, 102.4)):
        if e <= max(floor, to_ms):
            continue
        net = ppm - against
        if net <= 0:
            return None
        target = max(floor, to_ms)
        seconds += (e - target) / (net / 1000.0)
        e = target
    return seconds

# Malformed answers, sent between the card's own each second of the fault.
BROKEN_ANSWERS = r"b<1,2>\r\nk<1,2,3\r\ne<x,y,z>\r\nb<13,40,2027,25,61,61,1000>\r\n"


def fault(name, what, seconds, start, end, entries=(), boxes=0, extra=0, why=""):
    # EXTRA: seconds after the end before the service can correct again.
    return {"name": name, "what": what, "seconds": seconds, "start": list(start), "end": list(end),
            "entries": list(entries), "boxes": boxes, "extra": extra, "why": why}


SCHEDULE = [
    fault("silent-10s", "the card answers nothing for 10 s", 10,
          [("card", "silence on")], [("card", "silence off")]),
    fault("garbage", "8 garbage bytes before every answer", 20,
          [("card", "garbage 8")], [("card", "garbage 0")]),
    fault("dropped", "every third answer dropped", 20,
          [("card", "drop-every 3")], [("card", "drop-every 0")], LINK_OUTAGE),
    fault("corrupted", "malformed answers between the card's own, every second", 20,
          [("card-every-second", "send raw " + BROKEN_ANSWERS)], []),
    fault("out-of-range", "fields out of range in 'b', 'e' and 'k'", 20,
          [("card", "corrupt bek")], [("card", "corrupt none")]),
    fault("no-time-code", "frames without time code (status bit 7 clear)", 15,
          [("card", "frame-valid off")], [("card", "frame-valid on")]),
    fault("marks-doubled", "a DSR storm: 100 second marks in one second, twice", 5,
          [("card", "burst 100 10")], [("card", "burst 100 10")]),
    fault("marks-missing", "no second marks for 10 s", 10,
          [("card", "dsr-marks off")], [("card", "dsr-marks on")]),
    fault("unplugged", "the card unplugged for 10 s and plugged back", 10,
          [("unplug",)], [("plug",)], LINK_OUTAGE, extra=LINK_RETRY_S,
          why="the library tries the port again at most 8 s after the card is back"),
    fault("port-taken", "the card replugged with its port held by another program for 20 s", 20,
          [("unplug",), ("plug",), ("hold-port",)], [], LINK_OUTAGE, extra=LINK_RETRY_S,
          why="the library tries the port again at most 8 s after it is free"),
    fault("lock-lost", "the time code lock lost for 15 s and regained", 15,
          [("card", "tc-status 0")], [("card", "tc-status 3")]),
    fault("card-clock-jump", "the card's own clock 10 s ahead for 20 s", 20,
          [("card", "own-offset 10000")], [("card", "own-offset 0")], extra=5,
          why="the service follows the card's clock: it steps only on the fourth second it finds off"),
    fault("clock-stepped", "the system clock stepped 5 s by someone else", 1,
          [("clock", "--set-offset-ms", "5000")], []),
    fault("drift-changed", "the system clock's drift changed from %+d to %+d ppm" % (DRIFT_PPM, DRIFT_CHANGED_PPM), 1,
          [("clock", "--set-drift-ppm", str(DRIFT_CHANGED_PPM))], []),
    fault("pipe-hammer", "ten pipe clients asking as fast as they can for 20 s", 20,
          [("pipe", "hammer")], []),
    fault("pipe-no-read", "ten pipe clients that ask and never read, for 20 s", 20,
          [("pipe", "noread")], []),
    fault("pipe-malformed", "malformed pipe requests for 10 s", 10,
          [("pipe", "malformed")], []),
    fault("config-export", "the configuration read and stored through the library's export", 2,
          [("export",)], []),
    fault("restart", "the service stopped and started", 1,
          [("restart",)], [], START, extra=10,
          why="a started service waits 4 s for the library and steps only on the fourth second it finds off"),
    fault("silent-200s", "the card answers nothing for 200 s (past the watchdog's 180 ticks)", 200,
          [("card", "silence on")], [("card", "silence off")],
          WATCHDOG_ALARM, boxes=1),
]
