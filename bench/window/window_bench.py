#!/usr/bin/env python3
"""How quick and light the real window stays while a large library is indexed.

  python3 bench/window/window_bench.py [--photos 2000] [--folders 10] [--wallpapers] [--out window.json]

Starts the real application (build/src/app/quistal --automation, through WebKitWebDriver, under
its own `xvfb-run -a`) with a fresh home and data folder, adds folders of wallpaper-sized photos
through the onboarding dialog as a user would, and while the thumbnail phase and then the
embedding phase run (and for a few rounds before and after) keeps using the window: switches
screens, scrolls the grid, types text queries, and times a cheap command's round trip from the
page. A timer in the page records how late it fires (main-thread stalls), the page
records the indexing events it hears, and the resident memory of the application and of its web
process(es) is sampled every half second. Every sample is tagged with the phase it fell in.

Prints a table (median / max per measure per phase), memory at start, peak per phase and 30 s
after indexing, the phases' durations and the machine's load, and writes all of it (with the
raw samples) as JSON to --out. Not part of the tests: run it by hand on a quiet machine.

The photos are in the formats users' wallpaper folders hold: generated (by
build/bench/window/window_bench_photos) as baseline and progressive JPEG, PNG and WebP of 5120x2880,
3840x2160 and 2560x1440, or with --wallpapers copied round-robin from the distinct wallpapers of
Debian's gnome-backgrounds, plasma-workspace-wallpapers, mate-backgrounds and ukui-wallpapers.
Either is made once into --photos-cache and reused by later runs, so that runs compare like with
like; the mix used (formats, sizes) is printed and written with the figures."""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from app_session import AppSession  # noqa: E402  (the end-to-end tests' own session)
from page_probes import BenchError, Window, wall_ms  # noqa: E402
from photo_sources import generated_photos, mix_text, wallpaper_photos  # noqa: E402
from process_memory import MemorySampler  # noqa: E402

PHASES = ["idle_before", "thumbnails", "embedding", "idle_after"]
PHASE_TITLES = {"idle_before": "idle before", "thumbnails": "thumbnail phase", "embedding": "embedding phase",
                "idle_after": "idle after"}


# ---- photos ----

def ensure_photos(args):
    """The photo folders and what they hold: generated ones, or copies of Debian's wallpapers."""
    return (wallpaper_photos if args.wallpapers else generated_photos)(args)


# ---- figures ----

def phase_of(when, bounds):
    if when < bounds["start"]:
        return "idle_before"
    if when < bounds["thumbnails_end"]:
        return "thumbnails"
    if when < bounds["indexing_end"]:
        return "embedding"
    return "idle_after"


def spread(values):
    if not values:
        return None
    return {"n": len(values), "median": statistics.median(values), "max": max(values)}


def figures(window, memory, bounds):
    result = {}
    for measure in ["screen_switch", "query_results", "grid_scroll", "command_round_trip", "state_round_trip"]:
        result[measure] = {phase: spread([ms for name, start, ms in window.samples
                                          if name == measure and phase_of(start, bounds) == phase])
                           for phase in PHASES}
    stalls = {}
    for phase in PHASES:
        late = [ms for when, ms in window.stalls if phase_of(when, bounds) == phase]
        stalls[phase] = {"over_250ms": sum(1 for ms in late if ms > 250),
                         "over_500ms": sum(1 for ms in late if ms > 500),
                         "max": max(late, default=0.0)}
    result["page_stalls"] = stalls
    rates = {}
    for phase in PHASES:
        begin = {"idle_before": window.first_sample, "thumbnails": bounds["start"],
                 "embedding": bounds["thumbnails_end"], "idle_after": bounds["indexing_end"]}[phase]
        end = {"idle_before": bounds["start"], "thumbnails": bounds["thumbnails_end"],
               "embedding": bounds["indexing_end"], "idle_after": window.last_sample}[phase]
        seconds = max((end - begin) / 1000.0, 1e-3)
        rates[phase] = {
            "events_per_s": sum(1 for event in window.events if phase_of(event[0], bounds) == phase) / seconds,
            "images_loaded_per_s": sum(1 for when in window.image_loads if phase_of(when, bounds) == phase) / seconds}
    result["page_rates"] = rates
    mem = {"start": None, "peak": {}, "idle_30s_after": None}
    first = next((sample for sample in memory.samples if sample[0] >= bounds["page_ready"]), None)
    if first:
        mem["start"] = {"app_mib": first[1], "web_mib": first[2]}
    for phase in PHASES:
        inside = [sample for sample in memory.samples if phase_of(sample[0], bounds) == phase]
        mem["peak"][phase] = {"app_mib": max((s[1] for s in inside), default=None),
                              "web_mib": max((s[2] for s in inside if s[2] is not None), default=None)}
    idle = [sample for sample in memory.samples if sample[0] <= bounds["idle_probe"]]
    if idle:
        mem["idle_30s_after"] = {"app_mib": idle[-1][1], "web_mib": idle[-1][2]}
    result["memory"] = mem
    return result


def cell(stat):
    return "-" if stat is None else f"{stat['median']:,.0f} / {stat['max']:,.0f} ms (n={stat['n']})"


def print_report(report):
    setup, bounds, fig = report["setup"], report["phases"], report["figures"]
    print()
    print(f"window bench: {setup['photos']} photos ({setup['photo_source']}) in {setup['folders']} folders, "
          f"models {setup['models']}, {setup['cores']} cores; {report['rounds']} rounds "
          f"(queries typed again: {report['queries_typed_again']}; "
          f"script results run again: {report.get('script_results_run_again', 0)})")
    print(f"photos: {mix_text(setup['photo_mix'])}")
    print(f"load average at start {setup['load_start']}, at end {report['load_end']}; "
          f"1-min load while indexing {report['load_during']['min']:.1f} to {report['load_during']['max']:.1f}")
    if report["incomplete"]:
        print(f"INCOMPLETE: {report['incomplete']}")
    print(f"indexing: thumbnail phase {bounds['thumbnail_seconds']:.0f} s, embedding phase "
          f"{bounds['embedding_seconds']:.0f} s (scan ended after {bounds['scan_seconds']:.0f} s)")
    print()
    header = ["measure (median / max)"] + [PHASE_TITLES[phase] for phase in PHASES]
    rows = [header]
    names = {"screen_switch": "screen switch", "query_results": "typing a query until results",
             "grid_scroll": "grid scroll step until painted", "command_round_trip": "cheap command (errors_list)",
             "state_round_trip": "summary (app_get_initial_state)"}
    for measure, title in names.items():
        rows.append([title] + [cell(fig[measure][phase]) for phase in PHASES])
    rows.append(["page stalls (timer lateness)"] + [
        f"{s['over_500ms']} over 500 ms, {s['over_250ms']} over 250, max {s['max']:,.0f} ms"
        for s in (fig["page_stalls"][phase] for phase in PHASES)])
    rows.append(["page: events / images loaded per s"] + [
        f"{r['events_per_s']:.1f} / {r['images_loaded_per_s']:.1f}" for r in (fig["page_rates"][phase] for phase in PHASES)])
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    for index, row in enumerate(rows):
        print(" | ".join(text.ljust(width) for text, width in zip(row, widths)))
        if index == 0:
            print("-+-".join("-" * width for width in widths))
    mem = fig["memory"]

    def pair(entry):
        if not entry or entry["app_mib"] is None:
            return "-"
        web = "-" if entry["web_mib"] is None else f"{entry['web_mib']:,.0f}"
        return f"app {entry['app_mib']:,.0f} MiB, web {web} MiB"
    print()
    print(f"memory (VmRSS; web = all WebKitWebProcess): start {pair(mem['start'])}")
    for phase in PHASES:
        print(f"  peak {PHASE_TITLES[phase]}: {pair(mem['peak'][phase])}")
    print(f"  30 s after indexing ended: {pair(mem['idle_30s_after'])}")


# ---- the run ----

class IndexingTimeout(BenchError):
    pass


def wait_for_indexing(window, memory, args, count, bounds):
    """Rounds of use until every photo is embedded (or failed); fills in the phase bounds."""
    deadline = time.monotonic() + args.timeout
    rounds = 0
    bounds["thumbnails_end"] = None
    finished_at = None
    while True:
        summary = window.round()
        rounds += 1
        now = wall_ms()
        events = window.events
        bounds["scan_end"] = next((e[0] for e in events if e[1] == "scan_completed" and e[0] >= bounds["start"]), None)
        bounds["embedding_start"] = next((e[0] for e in events if e[1] == "embedding_progress"
                                          and e[0] >= bounds["start"]), None)
        if bounds.get("thumbnails_end") is None:
            # The pass reports the photos it has made; the summary read each round is the fallback.
            done = next((e[0] for e in events if e[1] == "thumbnail_progress"
                         and (e[2] or 0) + (e[3] or 0) >= count), None)
            if done is None and summary["thumbnails"] + summary["errors"] >= count:
                done = now
            bounds["thumbnails_end"] = done
        latest = memory.latest()
        print(f"  round {rounds}: discovered {summary['discovered']}, thumbnails {summary['thumbnails']}, "
              f"indexed {summary['indexed']}, errors {summary['errors']}"
              + (f"; app {latest[1]:.0f} MiB, web {latest[2] or 0:.0f} MiB" if latest else ""), flush=True)
        if summary["indexed"] + summary["errors"] >= count:
            finished_at = finished_at or now
            # The run's end is its completion event after its last progress event; the summary
            # counts the last batch a moment before the run reports its end.
            progress = [e[0] for e in events if e[1] == "embedding_progress"]
            ends = [e[0] for e in events if e[1] == "embedding_completed" and e[0] >= max(progress, default=bounds["start"])]
            if ends or now - finished_at > 60_000:
                bounds["indexing_end"] = ends[0] if ends else finished_at
                if bounds["thumbnails_end"] is None:
                    bounds["thumbnails_end"] = bounds["indexing_end"]
                return rounds
        if time.monotonic() > deadline:
            bounds["indexing_end"] = now
            bounds["thumbnails_end"] = bounds["thumbnails_end"] or now
            bounds["rounds"] = rounds
            raise IndexingTimeout(f"indexing did not end within {args.timeout:.0f} s (figures above are up to "
                                  f"then): {summary}")


def run(args):
    load_start = [round(value, 2) for value in os.getloadavg()]
    folders, photos = ensure_photos(args)
    count = args.photos
    models = pathlib.Path(args.models)
    if not (models / "runner" / "dim768").is_dir():
        raise BenchError(f"{models} holds no runner/dim768 encoders (build the test models first)")
    binary = pathlib.Path(args.build) / "src" / "app" / "quistal"
    if not binary.exists():
        raise BenchError(f"{binary} is missing: build the application first")
    artifacts = pathlib.Path(args.artifacts)
    session = AppSession(str(binary), artifacts, "window-bench", str(models))
    memory = MemorySampler(session.driver.process.pid)
    incomplete = None
    try:
        memory.sample()
        memory.start()
        window = Window(session, args.scroll_steps)
        bounds = {"page_ready": wall_ms()}
        session.click("Close setup")
        window.first_sample = wall_ms()
        print(f"idle rounds before ({args.idle_rounds}) ...", flush=True)
        for _ in range(args.idle_rounds):
            window.round()
        print(f"adding {len(folders)} folders of {count} photos through the onboarding dialog ...", flush=True)
        bounds["start"] = window.add_folders(folders)
        try:
            rounds = args.idle_rounds + wait_for_indexing(window, memory, args, count, bounds)
        except IndexingTimeout as error:
            # What was measured until then is still reported, before the error.
            incomplete = error
            rounds = args.idle_rounds + bounds["rounds"]
        bounds["idle_probe"] = bounds["indexing_end"] + 30_000
        if incomplete is None:
            print("indexing ended; waiting 30 s untouched for the idle memory ...", flush=True)
            while wall_ms() < bounds["idle_probe"] + 1000:
                time.sleep(0.5)
            print(f"idle rounds after ({args.idle_rounds}) ...", flush=True)
            for _ in range(args.idle_rounds):
                window.round()
            rounds += args.idle_rounds
        window.last_sample = wall_ms()
        window.drain()
        session.shot("end")
    except BaseException:
        try:
            session.shot("failed")
        except Exception:  # the window may be what failed; the error below says what
            pass
        raise
    finally:
        memory.stop.set()
        session.close()
    during = [sample[3] for sample in memory.samples if bounds["start"] <= sample[0] <= bounds["indexing_end"]]
    bounds["thumbnail_seconds"] = (bounds["thumbnails_end"] - bounds["start"]) / 1000.0
    bounds["embedding_seconds"] = (bounds["indexing_end"] - bounds["thumbnails_end"]) / 1000.0
    bounds["scan_seconds"] = ((bounds["scan_end"] or bounds["start"]) - bounds["start"]) / 1000.0
    report = {
        "setup": {"photos": count, "folders": len(folders), "sizes": list(photos["mix"]["sizes"]),
                  "photo_bytes": photos["mix"]["bytes"], "photo_source": photos["source"],
                  "photo_mix": photos["mix"], **({"wallpapers": photos["wallpapers"]} if "wallpapers" in photos else {}),
                  "models": str(models), "cores": os.cpu_count(), "load_start": load_start,
                  "application": str(binary)},
        "rounds": rounds,
        "queries_typed_again": window.retyped,
        "script_results_run_again": window.unparsed,
        "incomplete": None if incomplete is None else str(incomplete),
        "load_end": [round(value, 2) for value in os.getloadavg()],
        "load_during": {"min": min(during, default=0.0), "max": max(during, default=0.0)},
        "phases": bounds,
        "figures": figures(window, memory, bounds),
        "samples": window.samples,
        "stalls": window.stalls,
        "events": window.events,
        "summaries": window.summaries,
        "memory_samples": memory.samples,
    }
    print_report(report)
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(report, indent=1))
        print(f"\nwritten to {args.out}")
    if incomplete is not None:
        raise incomplete
    return report


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="the build folder (default: build)")
    parser.add_argument("--models", help="a folder of encoders laid out as build/test-models (default: the tiny ones)")
    parser.add_argument("--photos", type=int, default=2000, help="how many photos (default 2000)")
    parser.add_argument("--folders", type=int, default=10, help="how many folders they are spread over (default 10)")
    parser.add_argument("--wallpapers", action="store_true",
                        help="copies of the wallpapers of Debian's gnome-backgrounds, plasma-workspace-wallpapers, "
                             "mate-backgrounds and ukui-wallpapers instead of generated photos")
    parser.add_argument("--photos-cache", default="/tmp/quistal-window-bench-photos",
                        help="where the generated photos or the wallpaper copies are kept between runs")
    parser.add_argument("--idle-rounds", type=int, default=3, help="rounds of use before and after indexing")
    parser.add_argument("--scroll-steps", type=int, default=4, help="grid scroll steps per round")
    parser.add_argument("--timeout", type=float, default=3600, help="seconds indexing may take at most")
    parser.add_argument("--artifacts", default="/tmp/quistal-window-bench-artifacts",
                        help="the WebDriver log and a last screenshot")
    parser.add_argument("--out", help="write the figures and raw samples as JSON here")
    parser.add_argument("--no-xvfb", action="store_true", help="use the current display instead of xvfb-run -a")
    args = parser.parse_args()
    args.models = args.models or str(pathlib.Path(args.build) / "test-models")
    if args.photos < 1 or args.folders < 1 or args.folders > args.photos:
        parser.error("--photos and --folders must be positive, and no more folders than photos")
    if not args.no_xvfb:
        if shutil.which("xvfb-run") is None:
            parser.error("xvfb-run is missing (or pass --no-xvfb to use the current display)")
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable, __file__,
                               *sys.argv[1:], "--no-xvfb"])
    try:
        run(args)
    except BenchError as error:
        print(f"window bench: {error}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
