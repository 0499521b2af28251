#!/usr/bin/env python3
"""The soak's bookkeeping: one CSV row per minute, and the summary at the end.

  soak_report.py row MINUTE ELAPSED PID RSS FDS FDS_MIN FDS_MAX SOCKETS CPU STATUS STATS_JSON HANDOVERS STATE_JSON
      prints one CSV row (the load generator's counters come from STATE_JSON)
  soak_report.py header
  soak_report.py summary OUT_DIR MINUTES HANDOVER_SECONDS
      reads OUT_DIR/soak.csv, events.jsonl, timeline.log and load-state.json;
      prints the summary table, writes it to summary.txt, draws soak.png with
      gnuplot; exits 1 when a check failed

Flatness: the mean of the last 30 minutes against the value at minute 30
(runs shorter than 60 minutes: the last third against the value at one
third), within 10 %. For descriptors the reference is the mean over the
handover cycle that ends at that minute: every handover closes the direct
flows' sockets, so one minute's value depends on where it lies in the cycle,
and the last 30 minutes hold whole cycles. The service is restarted once
during a soak (kill -9), early, so that the reference minute lies after it.
"""
import json
import os
import shutil
import subprocess
import sys

REGISTRY_CAPACITY = 131071
COLUMNS = ["minute", "elapsed_s", "service_pid", "rss_kb", "fds", "fds_min", "fds_max", "sockets", "cpu_pct",
           "tunnel_status",
           "vpn_rx_mb", "open_flows_peak", "pairs_asked", "pairs_answered", "synthetic_distinct", "dns_fail",
           "connect_fail", "transfer_fail", "path_fail", "forced_fail", "vpn_dl_ok", "vpn_dl_fail",
           "direct_dl_ok", "direct_dl_fail", "dl_forced_fail", "handovers"]


def load_state(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def row(args):
    minute, elapsed, pid, rss, fds, fds_min, fds_max, sockets, cpu, status, stats_json, handovers, state_path = args
    try:
        stats = json.loads(stats_json)
        rx = f"{stats.get('receivedBytes', 0) / 1e6:.1f}"
    except ValueError:
        rx = ""
    s = load_state(state_path)
    if s is None:
        counters = [""] * 14
    else:
        f, forced, d = s["failures"], s["forced"], s["downloads"]
        counters = [s["open_flows_peak_1m"], s["names_asked"], s["names_answered"], s["synthetic_distinct"], f["dns"],
                    f["connect"], f["transfer"], f["path"], sum(forced.values()), d["vpn"][0], d["vpn"][1],
                    d["direct"][0], d["direct"][1], d["vpn"][2] + d["direct"][2]]
    values = [minute, elapsed, pid, rss, fds, fds_min, fds_max, sockets, cpu, status, rx] + counters + [handovers]
    values = [str(v).replace(",", ";").replace("\n", " ") for v in values]
    print(",".join(str(v) for v in values))


def read_csv(path):
    rows = []
    with open(path) as f:
        header = f.readline().strip().split(",")
        for line in f:
            parts = line.strip().split(",")
            if len(parts) != len(header):
                continue
            r = {}
            for k, v in zip(header, parts):
                try:
                    r[k] = float(v) if "." in v else int(v)
                except ValueError:
                    r[k] = None
            rows.append(r)
    return rows


def flat(rows, key, minutes, cycle=1):
    """(ok, text): the mean of the last window against the reference minute
    (with cycle > 1: the mean of the `cycle` minutes ending there)."""
    if minutes >= 60:
        ref_minute, window = 30, 30
    else:
        ref_minute, window = max(1, round(minutes / 3)), minutes / 3
    cycle = max(1, min(cycle, ref_minute))
    refs = [r[key] for r in rows if ref_minute - cycle < r["minute"] <= ref_minute and r[key] is not None]
    last = [r[key] for r in rows if r["minute"] > minutes - window and r[key] is not None]
    if not refs or not last:
        return False, f"no samples (reference minute {ref_minute})"
    ref = sum(refs) / len(refs)
    mean = sum(last) / len(last)
    change = (mean - ref) / ref * 100 if ref else 0.0
    lo, hi = min(last), max(last)
    first = int(minutes - window) + 1
    where = f"minute {ref_minute}" if cycle == 1 else f"minutes {ref_minute - cycle + 1}-{ref_minute}"
    return abs(change) <= 10, (f"{where}: {ref:.1f}; minutes {first}-{minutes}: mean {mean:.1f} "
                               f"({change:+.1f} %), range {lo:g}-{hi:g}")


def events(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    except OSError:
        pass
    return out


def timeline(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 2)
                if len(parts) == 3:
                    out.append((float(parts[0]), parts[1], parts[2]))
    except OSError:
        pass
    return out


def rss_steps(path, marks, count=4):
    """The largest rises of RSS between two looks of one process, each with
    the scenario's events of the minute before it."""
    looks = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 5 and parts[2].isdigit():
                    looks.append((int(parts[0]), parts[1], int(parts[2])))
    except OSError:
        return []
    rises = [(b[2] - a[2], a[0], b[0]) for a, b in zip(looks, looks[1:]) if a[1] == b[1] and b[2] > a[2]]
    out = []
    for rise, t0, t1 in sorted(rises, reverse=True)[:count]:
        if rise < 4096:
            break
        near = sorted({label for t, label in marks if t1 - 60 <= t <= t1 and label not in ("start", "end", "stop")})
        out.append(f"info  RSS +{rise / 1024:.0f} MB between {t0 / 60:.2f} and {t1 / 60:.2f} min"
                   f"{' (in the minute before: ' + ', '.join(near) + ')' if near else ''}")
    return out


def plot(out_dir, rows, marks):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return "gnuplot is not installed (scripts/bootstrap installs gnuplot-nox): no soak.png"
    data = os.path.join(out_dir, "plot.dat")
    with open(data, "w") as f:
        for r in rows:
            unforced = sum((r.get(k) or 0) for k in ("dns_fail", "connect_fail", "transfer_fail", "path_fail"))
            f.write(" ".join(str(x if x is not None else "NaN") for x in [
                r["minute"], (r["rss_kb"] / 1024) if r["rss_kb"] is not None else None, r["fds"], r["sockets"],
                r["dns_fail"], r["connect_fail"], r["transfer_fail"], r["path_fail"], r["forced_fail"],
                (r["pairs_asked"] or 0) / 1000, unforced, r["open_flows_peak"],
                (r["vpn_dl_fail"] or 0) + (r["direct_dl_fail"] or 0), r["cpu_pct"], r["fds_min"],
                r["fds_max"]]) + "\n")
    looks = os.path.join(out_dir, "looks.txt")
    if not os.path.exists(looks):
        open(looks, "w").close()
    arrows = []
    letters = {"handover": "H", "suspend": "S", "vpn-server-restart": "R", "service-kill": "K"}
    for minute, label in marks:
        letter = letters.get(label)
        if letter:
            arrows.append(f'set arrow from {minute:.2f}, graph 0 to {minute:.2f}, graph 1 nohead lc rgb "#bbbbbb" dt 2')
            arrows.append(f'set label "{letter}" at {minute:.2f}, graph 0.97 center font ",8" tc rgb "#666666"')
    script = f"""
set terminal pngcairo size 1100,1150 font "DejaVu Sans,10"
set output "{os.path.join(out_dir, 'soak.png')}"
set multiplot layout 3,1 title "Soak of the tunnel service, mode smart (H handover, S suspend and resume, R VPN server restart, K kill -9, then restart)"
set lmargin at screen 0.08
set rmargin at screen 0.90
set grid
set key below horizontal maxrows 2
set xlabel "minute"
set xrange [0:{max(1, rows[-1]["minute"])}]
{chr(10).join(arrows)}
set title "service memory and descriptors (the service restarts after K)"
set ylabel "RSS (MB)"
set y2label "descriptors"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
plot "{looks}" using ($1/60):4 axes x1y2 with lines lc rgb "#a8d8b0" title "descriptors every 5 s (right)", \\
     "{data}" using 1:3 axes x1y2 with linespoints pt 5 ps 0.6 lw 2 lc rgb "#1b7f3b" title "descriptors, mean of the minute (right)", \\
     "" using 1:4 axes x1y2 with lines dt 2 lc rgb "#1b7f3b" title "of which sockets (right)", \\
     "{looks}" using ($1/60):($3/1024) with lines lw 2 lc rgb "#7b2cbf" title "RSS (MB) every 5 s", \\
     "{data}" using 1:2 with points pt 7 ps 0.7 lc rgb "#7b2cbf" title "RSS at the minute"
set title "failures, cumulative: unforced (left), forced by the scenario (right)"
set ylabel "unforced"
set y2label "forced"
set yrange [0:*]
set y2range [0:*]
plot "{data}" using 1:5 with steps lw 2 title "dns", "" using 1:6 with steps lw 2 title "connect", \\
     "" using 1:7 with steps lw 2 title "transfer", "" using 1:8 with steps lw 2 title "path", \\
     "" using 1:13 with steps lw 2 title "downloads", \\
     "" using 1:9 axes x1y2 with steps dt 2 lw 2 lc rgb "#999999" title "forced, all causes (right)"
set title "load and the service's CPU"
set ylabel "thousand pairs"
set y2label "CPU % / flows"
plot "{data}" using 1:10 with lines lw 2 title "(name, address) pairs asked", \\
     {REGISTRY_CAPACITY / 1000} with lines dt 3 lc rgb "red" title "registry capacity", \\
     "" using 1:14 axes x1y2 with linespoints pt 7 ps 0.4 title "service CPU % (right)", \\
     "" using 1:12 axes x1y2 with steps title "most flows open at once in the minute (right)"
unset multiplot
"""
    script_path = os.path.join(out_dir, "soak.gnuplot")
    with open(script_path, "w") as f:
        f.write(script)
    result = subprocess.run([gnuplot, script_path], capture_output=True, text=True)
    if result.returncode != 0:
        return f"gnuplot failed: {result.stderr.strip()[:300]}"
    return None


def summary(out_dir, minutes, handover_seconds):
    minutes = int(minutes)
    cycle = max(1, round(int(handover_seconds) / 60))
    rows = read_csv(os.path.join(out_dir, "soak.csv"))
    state = load_state(os.path.join(out_dir, "load-state.json")) or {}
    evs = events(os.path.join(out_dir, "events.jsonl"))
    tl = timeline(os.path.join(out_dir, "timeline.log"))
    start = next((t for t, label, _ in tl if label == "start"), tl[0][0] if tl else 0)
    lines = []
    checks = []

    def check(name, ok, detail):
        checks.append(ok)
        lines.append(f"{'PASS' if ok else 'FAIL'}  {name:<34} {detail}")

    ok, text = flat(rows, "rss_kb", minutes)
    check("service RSS flat (within 10 %)", ok, text)
    ok, text = flat(rows, "fds", minutes, cycle)
    check("service descriptors flat (10 %)", ok, text + " (per minute: mean of looks every 5 s)")
    failures = state.get("failures", {})
    forced = state.get("forced", {})
    downloads = state.get("downloads", {"vpn": [0, 0, 0], "direct": [0, 0, 0]})
    unforced = sum(failures.values()) + downloads["vpn"][1] + downloads["direct"][1]
    check("no unforced failure", unforced == 0 and bool(state),
          "dns {dns}, connect {connect}, transfer {transfer}, path {path}".format(**failures) if failures
          else "no load counters" + f"; downloads failed: vpn {downloads['vpn'][1]}, direct {downloads['direct'][1]}")
    vpn = downloads["vpn"]
    check("every VPN download byte-exact", vpn[0] > 0 and vpn[1] == 0,
          f"{vpn[0]} exact, {vpn[1]} failed, {vpn[2]} failed inside a forced window")
    lines.append("")
    names = state.get("names_asked", 0)
    seconds = minutes * 60
    lines.append(f"info  pairs asked: {names} ({names / max(1, seconds):.1f}/s), answered {state.get('names_answered', 0)}, "
                 f"distinct synthetic addresses {state.get('synthetic_distinct', 0)}; registry capacity {REGISTRY_CAPACITY}")
    lines.append(f"info  flows: {state.get('flows_started', 0)} started, {state.get('flows_ok', 0)} ok; "
                 f"pages {state.get('pages', 0)} (skipped at the in-flight cap: {state.get('pages_skipped', 0)})")
    d = downloads["direct"]
    lines.append(f"info  downloads: VPN {vpn[0]} exact / {vpn[1] + vpn[2]} failed, direct {d[0]} exact / "
                 f"{d[1]} failed (+{d[2]} in forced windows); {state.get('download_bytes', 0) / 2**20:.0f} MiB")
    if forced:
        lines.append("info  forced failures (inside suspend, server restart, kill windows): "
                     "dns {dns}, connect {connect}, transfer {transfer}, path {path}".format(**forced))
    if rows:
        last = rows[-1]
        cpu = [r["cpu_pct"] for r in rows if r.get("cpu_pct") is not None]
        lines.append(f"info  at the end: RSS {last['rss_kb']} kB, {last['fds']} descriptors ({last['sockets']} sockets); "
                     f"service CPU mean {sum(cpu) / max(1, len(cpu)):.1f} %, max {max(cpu or [0]):.1f} %")
        peak = max(rows, key=lambda r: r["rss_kb"] or 0)
        lines.append(f"info  peak RSS {peak['rss_kb']} kB at minute {peak['minute']}; handovers {last['handovers']}")
        pids = sorted({r["service_pid"] for r in rows if r["service_pid"]}, key=lambda p: next(
            r["minute"] for r in rows if r["service_pid"] == p))
        lines.append(f"info  service processes: {len(pids)} ({', '.join(map(str, pids))}); after kill -9 the soak "
                     f"started it again as systemd would, and it brought the tunnel back")
    for line in rss_steps(os.path.join(out_dir, "looks.txt"), [((t - start), label) for t, label, _ in tl]):
        lines.append(line)
    for t, label, text in tl:
        if label not in ("start", "sample"):
            lines.append(f"event {(t - start) / 60:6.2f} min  {label}: {text}")
    causes = {}
    for e in evs:
        if "cause" in e and not e.get("forced"):
            key = (e["cause"], e.get("detail", "")[:70])
            causes[key] = causes.get(key, 0) + 1
    if causes:
        lines.append("unforced failures, most common first:")
        for (cause, detail), n in sorted(causes.items(), key=lambda kv: -kv[1])[:12]:
            lines.append(f"      {n:6d} {cause:9s} {detail}")
    marks = [((t - start) / 60, label) for t, label, _ in tl]
    problem = plot(out_dir, rows, marks) if rows else "no rows: no soak.png"
    if problem:
        lines.append(f"note  {problem}")
    passed = all(checks)
    lines.append(f"RESULT {'PASS' if passed else 'FAIL'} ({sum(checks)} of {len(checks)} checks)")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out_dir, "summary.txt"), "w") as f:
        f.write(text)
    print(text, end="")
    return 0 if passed else 1


def main(argv):
    if argv[0] == "header":
        print(",".join(COLUMNS))
        return 0
    if argv[0] == "row":
        row(argv[1:])
        return 0
    if argv[0] == "summary":
        return summary(argv[1], argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
