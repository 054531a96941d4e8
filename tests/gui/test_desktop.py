"""The app as a Linux desktop sees it: its desktop entry and icons, its package, its toasts'
urgency."""
import glob
import os
import subprocess

from conftest import VYR, Session, _session, wait_for


def _build_dir():
    d = os.path.dirname(os.path.abspath(VYR))
    while d != "/":
        if os.path.exists(os.path.join(d, "CPackConfig.cmake")):
            return d
        d = os.path.dirname(d)
    raise AssertionError("no CPack configuration above " + VYR)


def test_first_toast_writes_desktop_entry_and_icons(app):
    data = app.env["XDG_DATA_HOME"]
    entry = os.path.join(data, "applications", "app.quolen.vyr.desktop")
    assert not os.path.exists(entry)  # written by the first toast, not at start
    assert app.invoke("automation_show_toast", {"title": "Hello", "text": "", "sound": True})[0] == "ok"
    wait_for("the notification", app.notifications)
    wait_for("the desktop entry", lambda: os.path.exists(entry))
    with open(entry, encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert "Name=Vyr" in lines
    assert "Icon=app.quolen.vyr" in lines
    assert "StartupWMClass=app.quolen.vyr" in lines
    assert "Exec=" + os.path.realpath(app.binary) in lines
    for size in ("32x32", "128x128", "256x256"):
        assert os.path.getsize(os.path.join(data, "icons", "hicolor", size, "apps", "app.quolen.vyr.png")) > 0
    # The toast names that entry, and the window's class matches its StartupWMClass.
    assert app.notifications()[-1]["hints"].get("desktop-entry") == "app.quolen.vyr"
    wm_class = subprocess.run(["xprop", "-id", str(app.window()), "WM_CLASS"], capture_output=True, text=True,
                              timeout=10).stdout
    assert wm_class.strip().endswith('"app.quolen.vyr", "app.quolen.vyr"')


def test_installed_entry_is_never_shadowed(request, tmp_path, monkeypatch):
    # A package's entry in a system data folder, and the stale entry an earlier run from a
    # checkout that is gone left in the user's folder.
    system = tmp_path / "system"
    (system / "applications").mkdir(parents=True)
    (system / "applications" / "app.quolen.vyr.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Vyr\nExec=vyr\nIcon=app.quolen.vyr\n")
    monkeypatch.setenv("XDG_DATA_DIRS", "%s:%s" % (system, os.environ.get("XDG_DATA_DIRS") or
                                                   "/usr/local/share:/usr/share"))
    home_data = tmp_path / "home" / ".local" / "share"
    entry = home_data / "applications" / "app.quolen.vyr.desktop"
    entry.parent.mkdir(parents=True)
    entry.write_text("[Desktop Entry]\nType=Application\nName=Vyr\nExec=%s\n" % (tmp_path / "gone" / "vyr"))
    for app in _session(request, tmp_path):
        assert app.env["XDG_DATA_HOME"] == str(home_data)
        assert app.invoke("automation_show_toast", {"title": "Hello", "text": "", "sound": False})[0] == "ok"
        wait_for("the notification", app.notifications)
        assert app.notifications()[-1]["hints"].get("desktop-entry") == "app.quolen.vyr"
        # The identity is seen to on a thread of its own, beside the toast.
        wait_for("the stale entry to go", lambda: not entry.exists())
        assert not (home_data / "icons").exists()


def test_a_start_removes_what_cut_short_writes_of_the_entry_and_icons_left(request, tmp_path):
    """A write of the desktop entry or an icon cut short by the end of a process (its bound on a
    slow disk) leaves its temporary in the user's data folder; the next start removes ours, with
    no toast needed, and leaves other applications' files in those shared folders alone."""
    home_data = tmp_path / "home" / ".local" / "share"
    ours = [home_data / "applications" / "app.quolen.vyr.desktop.tmp-4242-1"]
    ours += [home_data / "icons" / "hicolor" / size / "apps" / "app.quolen.vyr.png.tmp-4242-2"
             for size in ("32x32", "128x128", "256x256")]
    theirs = [home_data / "applications" / "org.example.Other.desktop.tmp-4242-1",
              home_data / "icons" / "hicolor" / "32x32" / "apps" / "org.example.Other.png.tmp-4242-1"]
    for path in ours + theirs:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("cut short")
    for app in _session(request, tmp_path):
        wait_for("our temporaries to go", lambda: not any(p.exists() for p in ours))
        line = "removed 1 temporary files of ended saves in %s" % (home_data / "applications")
        wait_for("the log line", lambda: line in app.app_log())
        assert all(p.exists() for p in theirs)
        assert not (home_data / "applications" / "app.quolen.vyr.desktop").exists()


def test_debian_package_installs_and_starts(tmp_path):
    out = tmp_path / "pkg"
    subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=_build_dir(), check=True, capture_output=True,
                   timeout=170)
    debs = glob.glob(str(out / "*.deb"))
    assert len(debs) == 1
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", debs[0], str(root)], check=True, timeout=60)
    for rel in ("usr/bin/vyr", "usr/share/applications/app.quolen.vyr.desktop", "usr/share/doc/vyr/README.md",
                "usr/share/icons/hicolor/32x32/apps/app.quolen.vyr.png",
                "usr/share/icons/hicolor/128x128/apps/app.quolen.vyr.png",
                "usr/share/icons/hicolor/256x256/apps/app.quolen.vyr.png",
                "usr/share/icons/hicolor/128x128@2/apps/app.quolen.vyr.png"):
        assert (root / rel).exists(), rel
    info = subprocess.run(["dpkg-deb", "-f", debs[0], "Package", "Depends"], capture_output=True, text=True,
                          check=True).stdout
    assert "Package: vyr" in info and "libwebkit2gtk-4.1-0" in info
    # The unpacked program starts and shows its page.
    s = Session(tmp_path / "run", binary=str(root / "usr" / "bin" / "vyr"))
    try:
        assert s.invoke("get_config")[0] == "ok"
    finally:
        s.stop()
