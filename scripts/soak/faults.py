# The soak's schedule: one fault after another, each with what it must
# cause in the event log and as message boxes, and how long the clock may
# take to come back once it has ended.
#
# A fault is (name, what it does, seconds it lasts, start actions, end
# actions, expected entries, expected boxes, extra recovery seconds and why).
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

# Malformed answers, sent between the card's own each second of the fault.
BROKEN_ANSWERS = r"b<1,2>\r\nk<1,2,3\r\ne<x,y,z>\r\nb<13,40,2027,25,61,61,1000>\r\n"


def fault(name, what, seconds, start, end, entries=(), boxes=0, extra=0, why=""):
    return {"name": name, "what": what, "seconds": seconds, "start": list(start), "end": list(end),
            "entries": list(entries), "boxes": boxes, "extra": extra, "why": why}


SCHEDULE = [
    fault("silent-10s", "the card answers nothing for 10 s", 10,
          [("card", "silence on")], [("card", "silence off")], LINK_OUTAGE),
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
          [("unplug",)], [("plug",)], LINK_OUTAGE),
    fault("port-taken", "the card replugged with its port held by another program for 20 s", 20,
          [("unplug",), ("plug",), ("hold-port",)], [], LINK_OUTAGE),
    fault("lock-lost", "the time code lock lost for 15 s and regained", 15,
          [("card", "tc-status 0")], [("card", "tc-status 3")]),
    fault("card-clock-jump", "the card's own clock 10 s ahead for 20 s", 20,
          [("card", "own-offset 10000")], [("card", "own-offset 0")], extra=10,
          why="the service follows the card's clock: it steps only after four seconds off, then slews"),
    fault("clock-stepped", "the system clock stepped 5 s by someone else", 1,
          [("clock", "--set-offset-ms", "5000")], []),
    fault("drift-changed", "the system clock's drift changed from +50 to -80 ppm", 1,
          [("clock", "--set-drift-ppm", "-80")], []),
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
          LINK_OUTAGE + [WATCHDOG, DISMISSED, REGAIN], boxes=1),
]
