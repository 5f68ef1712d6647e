"""Runs the tray test on a private Xvfb display with a real system tray
(trayer, XEmbed). Exits 77 (skipped) only when Xvfb, trayer or xdotool is
not installed."""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def main() -> int:
    binary = sys.argv[1]
    tools = {name: shutil.which(name) for name in ("Xvfb", "trayer", "xdotool")}
    missing = [n for n, p in tools.items() if not p]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        return SKIP
    home = tempfile.mkdtemp(prefix="brimo-tray-%d-" % os.getpid())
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
        # No session bus: Qt takes the XEmbed tray (trayer), not a D-Bus one.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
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
            # The test starts and restarts the tray itself with this command.
            "BRIMO_TEST_TRAYER": tools["trayer"],
            "BRIMO_TEST_XDOTOOL": tools["xdotool"],
        })
        env.setdefault("BRIMO_SCREENSHOT_DIR", os.path.join(home, "screenshots"))
        return subprocess.run([binary, "--gtest_brief=1"] + sys.argv[2:], env=env, timeout=240).returncode
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
