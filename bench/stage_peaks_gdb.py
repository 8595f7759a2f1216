# gdb script of bench/stage-peaks: runs the program, and at the entry of each
# stage of the run prints the peak resident memory of the stage that ends
# there (VmHWM since the last reset) and resets it (clear_refs 5). Stages:
# decode (from the start to selection), selection, de-duplication, result
# lines (the first write to standard output), info line (the first formatted
# log line after them), end (the process exits). vindle's standard output
# goes to $STAGE_PEAKS_STDOUT.
import os
import re

import gdb

ORDER = ["decode", "selection", "de-duplication", "result lines",
         "info line", "end"]
stops = {}


def stop_at(location, stage, condition=None):
    bp = gdb.Breakpoint(location)
    if condition:
        bp.condition = condition
    stops[bp.number] = stage


gdb.execute("set pagination off")
gdb.execute("set breakpoint pending on")
stop_at("vindle::CreateXmppServersList", "selection")
gdb.execute("rbreak ^vindle::DeleteDuplicatesXmppServers")
for b in gdb.breakpoints():
    stops.setdefault(b.number, "de-duplication")
stop_at("vindle::WriteAll", "result lines", "fd == 1")
stop_at("vindle::LogLine::FinishFormatted", "info line")
gdb.execute("catch syscall exit_group")
current = ["decode"]


def report(next_stage):
    pid = gdb.selected_inferior().pid
    with open("/proc/%d/status" % pid) as f:
        status = f.read()
    kib = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
    print("stage %-14s peak RSS %7.1f MB" % (current[0], kib * 1024 / 1e6))
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")
    current[0] = next_stage


def on_stop(event):
    if not isinstance(event, gdb.BreakpointEvent):
        report("end")
        return
    for bp in event.breakpoints:
        stage = stops.get(bp.number)
        if stage is None:  # the exit
            report("end")
            return
        if ORDER.index(stage) <= ORDER.index(current[0]):
            return
        if stage == "info line" and current[0] != "result lines":
            return
        report(stage)
        return


gdb.events.stop.connect(on_stop)
gdb.execute("run > %s" % os.environ.get("STAGE_PEAKS_STDOUT", "/dev/null"))
while True:
    try:
        gdb.execute("continue")
    except gdb.error:
        break
