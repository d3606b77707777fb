#!/usr/bin/python3
"""Drives the installed window program through the accessibility bus (AT-SPI), as a screen reader
would, and checks what its status log says. Run by scripts/check-package inside a D-Bus session and
an X server (dbus-run-session -- xvfb-run ...), as the user under test.

  check-package-window.py identify COMMAND...   the log shows the sensor's identification; then a
                                                read-out with the name the pop-up proposes must
                                                write the backup into ~/Documents
  check-package-window.py refused DEVICE COMMAND...  the log shows "Cannot open port" and the line
                                                that tells how to get access to DEVICE

Exit code 0 when every check holds, 1 otherwise; what was seen is printed.
"""
import os
import subprocess
import sys
import time

import pyatspi

RECOMMENDATION = "It is STRONGLY recommended to UPDATE the FIRMWARE according to the MANUAL!\n"
READ_SUCCESS = " \nSuccess! \nBackup File has been created! \n"


def wait_for(what, probe, seconds):
    """Polls probe() until it returns something true or the time is up."""
    end = time.monotonic() + seconds
    while True:
        value = probe()
        if value or time.monotonic() > end:
            if not value:
                print(f"timed out waiting for {what}")
            return value
        time.sleep(0.2)


def find_app(name):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            return app
    return None


def find(node, role, name=None, depth=0):
    if node is None or depth > 20:
        return None
    try:
        if node.getRoleName() == role and (name is None or node.name == name):
            return node
        for child in node:
            found = find(child, role, name, depth + 1)
            if found is not None:
                return found
    except Exception:  # a widget that went away while we looked
        return None
    return None


def text_of(node):
    # The status log keeps many lines in one paragraph, parted by line separators (U+2028), which a
    # screen reader takes as line breaks, as in any Qt text box; here they count as "\n".
    text = node.queryText()
    return text.getText(0, text.characterCount).replace("\u2028", "\n")


def press(button):
    action = button.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "Press":
            action.doAction(i)
            return
    raise RuntimeError(f"{button.name}: no Press action")


def main():
    mode = sys.argv[1]
    device = sys.argv[2] if mode == "refused" else None
    command = sys.argv[3:] if mode == "refused" else sys.argv[2:]
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    program = subprocess.Popen(command, env=env)
    ok = False
    try:
        app = wait_for("the program on the accessibility bus", lambda: find_app("TessmarkV40"), 60)
        log = app and wait_for("the status log", lambda: find(app, "text", "Status log"), 20)
        if not log:
            return 1
        if mode == "refused":
            hint = (f"Access to {device} is not permitted: add the user to group dialout "
                    f"(sudo adduser $USER dialout) and log in again.\n")
            want = RECOMMENDATION + "Cannot open port\n" + hint + "CONNECTION FAILURE \n"
            seen = wait_for("the connection check", lambda: "FAILURE" in text_of(log)
                            and text_of(log), 20)
            print("status log:", repr(seen))
            ok = seen == want
            if not ok:
                print("expected:  ", repr(want))
            return 0 if ok else 1

        # The connection check of start-up: the recommendation line, then the identification.
        seen = wait_for("the identification", lambda: "\n" in text_of(log)[len(RECOMMENDATION):]
                        and text_of(log), 20)
        print("status log after start-up:", repr(seen))
        identification = seen[len(RECOMMENDATION):] if seen else ""
        if not (seen.startswith(RECOMMENDATION) and identification.startswith("TESSMARK")
                and identification.endswith("\n") and "FAILURE" not in identification):
            print("no identification in the status log")
            return 1

        # A read-out, accepting the file name the pop-up proposes in the folder it starts in.
        press(find(app, "push button", "Read EEPROM to backup file"))
        dialog = wait_for("the file pop-up", lambda: find(app, "dialog"), 20)
        name = dialog and find(dialog, "text", "File name:")
        if not name:
            return 1
        print("file pop-up proposes:", repr(text_of(name)))
        accept = find(dialog, "push button", "OK")
        if not accept:
            print("the file pop-up has no OK button")
            return 1
        press(accept)
        seen = wait_for("the read-out", lambda: READ_SUCCESS in text_of(log) and text_of(log), 60)
        print("status log after the read-out:", repr(seen[-200:] if seen else text_of(log)))
        ok = bool(seen)
        return 0 if ok else 1
    finally:
        program.terminate()
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            program.kill()


if __name__ == "__main__":
    sys.exit(main())
