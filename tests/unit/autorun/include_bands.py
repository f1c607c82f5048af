#!/usr/bin/env python3
"""The launcher's files include one way only: from the window down to the flow, the model, the
outside world and the base, never back up, and no two files include each other round a circle.
Widget headers stay in the window band. Prints each fault and exits 1 when there is one."""

import pathlib
import re
import sys

BANDS = [
    ("window", {"main", "wiring", "application", "main_window", "cell", "grid_view", "running_poll",
                "branch_menu", "title_label", "login"}),
    ("flow", {"controller", "refresh", "request_plan", "update_handlers", "update_engine", "download", "update_report",
              "statistics", "view_gate"}),
    ("model", {"branch", "catalogue", "page_model", "devtool", "update_progress", "icon"}),
    ("outside world", {"repository_client", "server_selection", "credentials", "side_files", "journal",
                       "recovery", "download_writer", "directory_lock", "network_proxy", "signature"}),
    # Constants, settings, the logger, the quit notice and the jobs' awaitables: used everywhere.
    ("base", {"state", "quit", "cancellation", "jobs"}),
]
WIDGET_HEADERS = re.compile(r"#include <(QApplication|QWidget|QLabel|QPushButton|QFrame|QComboBox|QDialog|"
                            r"QLineEdit|QGridLayout|QProgressBar|QMessageBox|QStyle\w*|QAbstractItemView|QListView)>|"
                            r'#include "modules/gui/(grid|press_label|message_box)\.h"')
LOCAL = re.compile(r'#include "autorun/(\w+)\.h"')


def band_of(name):
    for rank, (band, names) in enumerate(BANDS):
        if name in names:
            return rank, band
    return None, None


def main(source):
    folder = pathlib.Path(source) / "autorun"
    edges = {}
    faults = []
    for path in sorted(list(folder.glob("*.cpp")) + list(folder.glob("*.h"))):
        name = path.stem
        rank, band = band_of(name)
        if rank is None:
            faults.append(f"{path.name}: in no band")
            continue
        text = path.read_text()
        if rank > 0 and WIDGET_HEADERS.search(text):
            faults.append(f"{path.name} ({band}) includes a widget header: {WIDGET_HEADERS.search(text).group(0)}")
        for included in LOCAL.findall(text):
            if included == name:
                continue
            edges.setdefault(name, set()).add(included)
            other_rank, other_band = band_of(included)
            if other_rank is not None and other_rank < rank:
                faults.append(f"{path.name} ({band}) includes {included}.h ({other_band}), a higher band")

    # Cycles between files, by a depth-first walk of the include graph.
    state = {}
    stack = []

    def walk(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                faults.append("include cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                walk(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            walk(node)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
