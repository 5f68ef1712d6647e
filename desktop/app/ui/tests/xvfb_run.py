"""Runs a window test on a private Xvfb display (a real X window), with a
temporary HOME and XDG folders.

    xvfb_run.py [--tray] BINARY [ARGS...]

--tray: a real system tray too (trayer, XEmbed) and xdotool for real input;
the test starts the tray itself. Exits 77 (skipped) only when Xvfb (or, with
--tray, trayer or xdotool) is not installed."""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def main() -> int:
    args = sys.argv[1:]
    tray = bool(args) and args[0] == "--tray"
    if tray:
        args = args[1:]
    binary, rest = args[0], args[1:]
    tools = {name: shutil.which(name) for name in ("Xvfb",) + (("trayer", "xdotool") if tray else ())}
    missing = [n for n, p in tools.items() if not p]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        return SKIP
    home = tempfile.mkdtemp(prefix="brimo-xvfb-%d-" % os.getpid())
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen([tools["Xvfb"], "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp"],
                              pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    try:
        with os.fdopen(read_fd) as f:
            display = f.readline().strip()
        if not display:
            print("Xvfb did not report a display")
            return 1
        env = dict(os.environ)
        env.update({
            "DISPLAY": ":" + display,
            "QT_QPA_PLATFORM": "xcb",
            "QT_QUICK_BACKEND": "software",
            "QT_QUICK_CONTROLS_STYLE": "Basic",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": home,
            "BRIMO_APPDATA_DIR": os.path.join(home, "appdata"),
        })
        if tray:
            # No session bus: Qt takes the XEmbed tray (trayer), not a D-Bus one.
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            env["BRIMO_TEST_TRAYER"] = tools["trayer"]
            env["BRIMO_TEST_XDOTOOL"] = tools["xdotool"]
        env.setdefault("BRIMO_SCREENSHOT_DIR", os.path.join(home, "screenshots"))
        return subprocess.run([binary, "--gtest_brief=1"] + rest, env=env, timeout=240).returncode
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
