"""Resident memory of the application and of its web process(es), sampled in a thread."""
import os
import pathlib
import threading
import time

def read_proc(pid, name):
    try:
        return pathlib.Path(f"/proc/{pid}/{name}").read_text()
    except OSError:
        return None


def children_of(root):
    """Every live descendant of `root` with its command name."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read_proc(entry, "stat")
            if stat:
                # The name may hold spaces and brackets; the fields after its closing bracket do not.
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                parents[int(entry)] = (int(stat[stat.rindex(")") + 2:].split()[1]), name)
    found, frontier = {}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, (ppid, name) in parents.items():
            if ppid == parent and pid not in found:
                found[pid] = name
                frontier.append(pid)
    return found


def rss_mib(pid):
    status = read_proc(pid, "status")
    if status:
        for line in status.splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return None


class MemorySampler(threading.Thread):
    """Every `period` seconds, the resident memory of the application process and of its web
    process(es), found below the WebDriver process that started them."""

    def __init__(self, driver_pid, period=0.5):
        super().__init__(daemon=True)
        self.driver_pid = driver_pid
        self.period = period
        self.samples = []  # [wall ms, app MiB, web MiB (sum), load average over 1 min]
        self.stop = threading.Event()
        self.app_pid = None
        self.web_pids = []

    def find(self):
        found = children_of(self.driver_pid)
        apps = [pid for pid, name in found.items() if name == "quistal"]
        self.app_pid = apps[0] if apps else None
        self.web_pids = [pid for pid, name in found.items() if name.startswith("WebKitWebProces")]

    def sample(self):
        if self.app_pid is None or not self.web_pids or rss_mib(self.app_pid) is None:
            self.find()
        app = rss_mib(self.app_pid) if self.app_pid else None
        web = [value for value in (rss_mib(pid) for pid in self.web_pids) if value is not None]
        if len(web) < len(self.web_pids):
            self.find()
        if app is not None:
            self.samples.append([time.time() * 1000.0, app, sum(web) if web else None, os.getloadavg()[0]])

    def run(self):
        while not self.stop.wait(self.period):
            self.sample()

    def latest(self):
        return self.samples[-1] if self.samples else None
