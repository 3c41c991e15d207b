#!/usr/bin/python3
"""Fails on an #include that points up the layers of src/.

    common <- core (with core/platform) <- {farmtalk, jobs, updates} <- tractor <- ui <- app
                                                             tractor <- app/headless <- app

farmtalk, jobs and updates are siblings and do not include each other. The GUI
reaches the farm through the tractor's request interface
(tractor/TractorInterface.h), and reads the farm's job list with the reader of
farm replies that keeps the last list (tractor/JobListReader.h), never the
wire (farmtalk) or the tractor's insides. Games
(src/games/<game>) sit beside ui and may use only its kit. Inside ui, the kit
is the floor: it includes no feature folder. Below ui nothing includes a Qt
Widgets header. app/headless holds the assembly's parts without widgets: it
sits on the tractor, the rest of app on it. The reference farm (tools/farmsim)
may use everything below ui.

Prints each violation as "file:line: text" and the count; exit status 1 when
there is any. --count prints only the count.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")

BELOW = {
    "common": set(),
    "core": {"common"},
    "farmtalk": {"common", "core"},
    "jobs": {"common", "core"},
    "updates": {"common", "core"},
    "tractor": {"common", "core", "farmtalk", "jobs", "updates"},
    "ui": {"common", "core", "jobs", "updates", "tractor"},
    "games": {"common", "core", "jobs", "updates", "tractor", "ui/kit"},
    "app/headless": {"common", "core", "farmtalk", "jobs", "updates", "tractor"},
    "app": {"common", "core", "farmtalk", "jobs", "updates", "tractor", "app/headless", "ui", "games"},
    "cli": {"common"},
    "farmsim": {"common", "core", "farmtalk", "jobs", "updates", "tractor"},
}
# Above the tractor, only its request interface is visible to the GUI, and the
# job list's reader, which the status tab runs on its own worker.
TRACTOR_FACE = {"tractor/TractorInterface.h", "tractor/JobListReader.h"}

WIDGET_FREE = {"cli", "common", "core", "farmtalk", "jobs", "updates", "tractor", "app/headless", "farmsim"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def widget_headers():
    for d in ("/usr/include/x86_64-linux-gnu/qt5/QtWidgets", "/usr/include/qt5/QtWidgets"):
        if os.path.isdir(d):
            return {n for n in os.listdir(d) if n.startswith("Q") and "." not in n} | {"QtWidgets"}
    return {"QtWidgets", "QWidget", "QApplication", "QMainWindow", "QMessageBox", "QDialog", "QLabel"}


def layer_of_file(rel):
    """The layer of a file, from its path under the repository."""
    parts = rel.split("/")
    if parts[0] == "tools" and len(parts) > 1 and parts[1] == "farmsim":
        return "farmsim"
    if parts[0] != "src" or len(parts) < 3:
        return None
    if parts[1] == "app" and len(parts) > 3 and parts[2] == "headless":
        return "app/headless"
    return parts[1]


def target_of_include(path):
    """The layer and, for ui, the folder an include names; None for outside headers."""
    parts = path.split("/")
    if len(parts) < 2 or parts[0] not in BELOW:
        return None, None
    if parts[0] == "app" and len(parts) > 2 and parts[1] == "headless":
        return "app/headless", None
    sub = parts[1] if parts[0] == "ui" and len(parts) > 2 else None
    return parts[0], sub


def allowed(layer, rel, target, sub):
    if target == layer:
        if layer == "ui":
            here = rel.split("/")[2] if len(rel.split("/")) > 3 else None
            # The kit is the floor of ui: no feature folder above it.
            return not (here == "kit" and sub != "kit")
        return True
    below = BELOW[layer]
    if target in below:
        return True
    if target == "ui" and "ui/kit" in below:
        return sub == "kit"
    return False


def main():
    widgets = widget_headers()
    violations = []
    for top in ("src", "tools/farmsim"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".hpp")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, ROOT)
                layer = layer_of_file(rel)
                if layer is None:
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        kind, path = m.groups()
                        if kind == "<":
                            base = path.split("/")[-1]
                            if layer in WIDGET_FREE and (base in widgets or path.startswith("QtWidgets")):
                                violations.append(f"{rel}:{number}: {line.strip()}  (Qt Widgets below ui)")
                            continue
                        target, sub = target_of_include(path)
                        if target is None:
                            continue
                        if layer in ("ui", "games") and target == "tractor" and path not in TRACTOR_FACE:
                            violations.append(f"{rel}:{number}: {line.strip()}  ({layer} reaches the tractor only "
                                              "through tractor/TractorInterface.h and tractor/JobListReader.h)")
                            continue
                        if not allowed(layer, rel, target, sub):
                            violations.append(f"{rel}:{number}: {line.strip()}  ({layer} may not include {target}"
                                              + (f"/{sub}" if sub else "") + ")")
    if "--count" in sys.argv:
        print(len(violations))
    else:
        for v in violations:
            print(v)
        print(f"{len(violations)} include(s) break the layer rule" if violations else "Layers: every include points down")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
