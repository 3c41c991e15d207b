"""Hands a Cinema 4D scene to the Vantorell Agent.

The agent watches its settings folder for one file, "watchJob.json". This
module builds that file's JSON object and writes it so that the agent never
sees it half-written: the text goes to a hidden file beside it first and is
then renamed into place in one step. Nothing here needs Cinema 4D.
"""

import json
import os
import sys
import tempfile

WATCH_FILE_NAME = "watchJob.json"


class WatchFileBusy(Exception):
    """The agent has not finished with the job handed over last."""


def settings_folder(environ=None, platform=None, home=None):
    """The agent's settings folder, by the agent's own rules."""
    environ = os.environ if environ is None else environ
    platform = sys.platform if platform is None else platform
    home = os.path.expanduser("~") if home is None else home
    if platform.startswith("win"):
        return os.path.join(environ.get("APPDATA", ""), "Vantorell")
    data = environ.get("XDG_DATA_HOME", "")
    if not data.startswith("/"):
        data = os.path.join(home, ".local", "share")
    return os.path.join(data, "Vantorell")


def version_label(c4d_version):
    """The catalogue's label for a Cinema 4D version number (2024100 -> "2024", 26010 -> "S26")."""
    if c4d_version >= 2000000:
        return str(c4d_version // 1000)
    major = c4d_version // 1000
    return {24: "S24", 25: "R25", 26: "S26"}.get(major, "R%d" % major)


def frame_list(first, last, step=1):
    """Frames in the agent's notation: "1-100", "1-100 by 5" or a single "7"."""
    if last < first:
        first, last = last, first
    if first == last:
        return str(first)
    if step and step > 1:
        return "%d-%d by %d" % (first, last, step)
    return "%d-%d" % (first, last)


def build_job(renderapp, scenefile, framelist="", outputname="", outputformat="", subscenes=(),
              headless=False, deletesourceafterupload=False):
    """The watch file's object; every member the agent reads, in its order."""
    return {
        "renderapp": str(renderapp),
        "scenefile": str(scenefile),
        "framelist": str(framelist),
        "outputname": str(outputname),
        "outputformat": str(outputformat),
        "deletesourceafterupload": bool(deletesourceafterupload),
        "headless": bool(headless),
        "subscenes": [
            {"name": str(s.get("name", "")), "framelist": str(s.get("framelist", "")),
             "outputname": str(s.get("outputname", ""))}
            for s in subscenes
        ],
    }


def write_watch_file(job, folder):
    """Writes the job for the agent; returns the file's path.

    Raises WatchFileBusy while the agent still holds the previous job, and
    OSError when the folder cannot be written.
    """
    target = os.path.join(folder, WATCH_FILE_NAME)
    if os.path.exists(target):
        raise WatchFileBusy(target)
    if not os.path.isdir(folder):
        os.makedirs(folder)
    text = json.dumps(job, ensure_ascii=False, indent=1).encode("utf-8")
    fd, aside = tempfile.mkstemp(prefix=".watchJob.", suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        if os.path.exists(target):
            raise WatchFileBusy(target)
        os.replace(aside, target)
    except BaseException:
        try:
            os.remove(aside)
        except OSError:
            pass
        raise
    return target
