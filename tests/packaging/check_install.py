#!/usr/bin/env python3
"""Installs the build into scratch folders and checks what pkexec and the
desktop will read: the polkit action is well-formed and names the installed
program, the desktop entry validates and its Exec runs that same program
through pkexec, and the program finds its platform layer where it lies.
Also what systemd and a shell read: the service's unit runs the installed
service, and the tools' links in bin reach the installed tools.

Usage: check_install.py BUILD_DIR CMAKE
"""
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

ACTION_ID = "com.vantrel.vyrzidi.config"
POLICY = "share/polkit-1/actions/" + ACTION_ID + ".policy"
DESKTOP = "share/applications/vyrzidi-config.desktop"
PROGRAM = "libexec/vyrzidi/VYR Zidi Config"
SERVICE = "libexec/vyrzidi/VyrZidiService"
UNIT = "lib/systemd/system/VyrZidi_x64.service"
TOOLS = ["vzstatus", "vzevents", "vzmsg", "vzreg"]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def exec_arguments(value):
    """Splits an Exec value as a desktop launcher does: the string escapes
    first, then quoted arguments with their backslash escapes, and %%."""
    text, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            text += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            text += value[i]
            i += 1
    args, current, quoted, started, i = [], "", False, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text) and text[i + 1] in "\"`$\\":
                current += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                current += c
        elif c == '"':
            quoted = started = True
        elif c == " ":
            if started:
                args.append(current)
            current, started = "", False
        else:
            current += c
            started = True
        i += 1
    if started:
        args.append(current)
    return [a.replace("%%", "%") for a in args]


def exec_start_words(value):
    """Splits an ExecStart value as systemd does: specifiers (%%) first,
    then words with C escapes inside quotes, then $$ for a dollar."""
    text = value.replace("%%", "%")
    words, current, quoted, started, i = [], "", False, False, 0
    while i < len(text):
        c = text[i]
        if quoted and c == "\\" and i + 1 < len(text):
            current += {"n": "\n", "t": "\t"}.get(text[i + 1], text[i + 1])
            i += 1
        elif c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started:
                words.append(current)
            current, started = "", False
        else:
            current += c
            started = True
        i += 1
    if started:
        words.append(current)
    return [w.replace("$$", "$") for w in words]


def desktop_entry(path):
    entry, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("[") and line.endswith("]"):
                group = line[1:-1]
            elif group == "Desktop Entry" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                entry[key.strip()] = value.strip()
    return entry


def check_tree(build, cmake, prefix, scratch):
    label = "prefix " + repr(prefix)
    dest = os.path.join(scratch, "dest")
    env = dict(os.environ, DESTDIR=dest)
    run = subprocess.run([cmake, "--install", build, "--prefix", prefix], env=env, capture_output=True, text=True)
    if not check(run.returncode == 0, label + ": install failed:\n" + run.stdout + run.stderr):
        return
    root = dest + prefix
    policy, desktop = os.path.join(root, POLICY), os.path.join(root, DESKTOP)
    expected = prefix.rstrip("/") + "/" + PROGRAM
    installed = dest + expected
    check(os.path.isfile(installed) and os.access(installed, os.X_OK), label + ": no program at " + installed)
    check(os.path.isfile(os.path.join(os.path.dirname(installed), "libvzplatform.so")),
          label + ": the platform layer is not beside the program")
    if os.path.isfile(installed):
        ldd = subprocess.run(["ldd", installed], capture_output=True, text=True)
        check("not found" not in ldd.stdout, label + ": the program misses a library:\n" + ldd.stdout)

    if check(os.path.isfile(policy), label + ": no polkit action"):
        if shutil.which("xmllint"):
            lint = subprocess.run(["xmllint", "--noout", policy], capture_output=True, text=True)
            check(lint.returncode == 0, label + ": xmllint: " + lint.stderr)
        try:
            tree = ET.parse(policy).getroot()
        except ET.ParseError as error:
            check(False, label + ": the policy is not XML: " + str(error))
        else:
            check(tree.tag == "policyconfig", label + ": root element " + tree.tag)
            actions = tree.findall("action")
            check([a.get("id") for a in actions] == [ACTION_ID], label + ": actions " + str(actions))
            action = tree.find("action[@id='" + ACTION_ID + "']")
            if action is not None:
                check((action.findtext("description") or "").strip() != "", label + ": no description")
                check((action.findtext("message") or "").strip() != "", label + ": no message")
                check(action.findtext("defaults/allow_active") == "auth_admin_keep",
                      label + ": active sessions are not auth_admin_keep")
                for key in ("allow_any", "allow_inactive"):
                    check(action.findtext("defaults/" + key) in ("no", "auth_admin", "auth_admin_keep"),
                          label + ": " + key + " lets a user in without an administrator")
                notes = {a.get("key"): a.text for a in action.findall("annotate")}
                check(notes.get("org.freedesktop.policykit.exec.path") == expected,
                      label + ": exec.path " + repr(notes.get("org.freedesktop.policykit.exec.path")))
                check(notes.get("org.freedesktop.policykit.exec.allow_gui") == "true", label + ": allow_gui")

    if check(os.path.isfile(desktop), label + ": no desktop entry"):
        validate = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
        check(validate.returncode == 0 and "error" not in validate.stdout,
              label + ": desktop-file-validate:\n" + validate.stdout + validate.stderr)
        entry = desktop_entry(desktop)
        check(entry.get("Type") == "Application", label + ": Type")
        check(entry.get("Name") == "VYR Zidi Config", label + ": Name")
        # The task bar puts the program's windows under this entry by their
        # class, which the program sets to the entry's own name.
        stem = os.path.basename(desktop)[: -len(".desktop")]
        check(entry.get("StartupWMClass") == stem, label + ": StartupWMClass " + repr(entry.get("StartupWMClass")))
        args = exec_arguments(entry.get("Exec", ""))
        check(args == ["pkexec", expected], label + ": Exec runs " + repr(args))

    # Every desktop session shows the service's boxes itself: the service's
    # account cannot reach another user's desktop.
    sysconf = "/etc" if prefix == "/usr" else prefix.rstrip("/") + "/etc"
    autostart = dest + sysconf + "/xdg/autostart/vyrzidi-notify.desktop"
    if check(os.path.isfile(autostart), label + ": no autostart entry at " + autostart):
        validate = subprocess.run(["desktop-file-validate", autostart], capture_output=True, text=True)
        check(validate.returncode == 0 and "error" not in validate.stdout,
              label + ": desktop-file-validate (autostart):\n" + validate.stdout + validate.stderr)
        args = exec_arguments(desktop_entry(autostart).get("Exec", ""))
        vzmsg = prefix.rstrip("/") + "/libexec/vyrzidi/vzmsg"
        check(args == [vzmsg, "notify"], label + ": the autostart entry runs " + repr(args))
        check(os.access(dest + vzmsg, os.X_OK), label + ": no vzmsg at " + dest + vzmsg)


    unit = os.path.join(root, UNIT)
    if check(os.path.isfile(unit), label + ": no systemd unit"):
        with open(unit, encoding="utf-8") as f:
            lines = f.read().splitlines()
        starts = [line[len("ExecStart="):] for line in lines if line.startswith("ExecStart=")]
        service = prefix.rstrip("/") + "/" + SERVICE
        check(len(starts) == 1 and exec_start_words(starts[0]) == [service],
              label + ": the unit runs " + repr([exec_start_words(v) for v in starts]))
        check(os.path.isfile(dest + service), label + ": no service at " + dest + service)
        check("User=vyrzidi" in lines, label + ": the unit's account")
    for tool in TOOLS:
        link = os.path.join(root, "bin", tool)
        target = os.path.realpath(link)
        check(os.path.islink(link) and not os.path.isabs(os.readlink(link)) and
              target == os.path.realpath(dest + prefix.rstrip("/") + "/libexec/vyrzidi/" + tool) and
              os.access(target, os.X_OK), label + ": bin/" + tool + " does not reach the installed tool")


def main():
    build, cmake = sys.argv[1], sys.argv[2]
    if not shutil.which("desktop-file-validate") or not shutil.which("xmllint"):
        print("desktop-file-validate or xmllint is missing (scripts/deps.sh installs them)")
        return 77
    # The default prefix, and one whose path needs every escape of both files.
    prefixes = ["/usr", "/opt/Vantrel & Co <100%> \"Clock\" $HOME `x`"]
    for prefix in prefixes:
        with tempfile.TemporaryDirectory() as scratch:
            check_tree(build, cmake, prefix, scratch)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
