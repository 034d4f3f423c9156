"""The photos the window bench adds, and what they are.

Either generated (by build/bench/window/window_bench_photos) in the formats and sizes of users'
wallpaper folders, or copies of the wallpapers that Debian's desktop packages install. Formats
and sizes are read from the files' headers: Python here has no image decoders, and a name or an
extension can lie (Plasma names symlinks after sizes they are not)."""
import collections
import hashlib
import json
import math
import os
import pathlib
import shutil
import struct
import subprocess
import time

from page_probes import BenchError

FORMATS = ["JPEG baseline", "JPEG progressive", "PNG", "WebP"]
EXTENSIONS = {"JPEG baseline": ".jpg", "JPEG progressive": ".jpg", "PNG": ".png", "WebP": ".webp"}

# What window_bench_photos writes; a change of its mix needs a new version, so that a cache of an
# older mix is generated again rather than measured as if it were this one.
GENERATED = {"version": 2, "sizes": ["5120x2880", "3840x2160", "2560x1440"],
             "formats": {"JPEG baseline": "25%, quality 90", "JPEG progressive": "20%, quality 90",
                         "PNG": "40%", "WebP": "15%, lossy quality 90"}}

WALLPAPER_PACKAGES = ["gnome-backgrounds", "plasma-workspace-wallpapers", "mate-backgrounds", "ukui-wallpapers"]
WALLPAPER_FOLDERS = ["/usr/share/backgrounds", "/usr/share/wallpapers"]
# Smaller files are the packages' lower-resolution variants and previews, not what a desktop shows.
WALLPAPER_MIN_WIDTH = 1920


# ---- headers ----

# Start-of-frame markers; the others of 0xC0-0xCF are DHT (C4), JPG (C8) and DAC (CC).
_JPEG_FRAMES = {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}
_JPEG_PROGRESSIVE = {0xC2, 0xC6, 0xCA, 0xCE}


def _jpeg_header(file):
    file.seek(2)
    while True:
        byte = file.read(1)
        if byte != b"\xff":
            return None
        while byte == b"\xff":  # fill bytes before a marker
            byte = file.read(1)
        if not byte:
            return None
        marker = byte[0]
        if marker == 0x01 or 0xD0 <= marker <= 0xD7:
            continue
        if marker in (0xD9, 0xDA):  # the image or its data began before any frame header
            return None
        head = file.read(2)
        if len(head) < 2:
            return None
        length = struct.unpack(">H", head)[0]
        if marker in _JPEG_FRAMES:
            frame = file.read(5)
            if len(frame) < 5:
                return None
            height, width = struct.unpack(">HH", frame[1:5])
            return ("JPEG progressive" if marker in _JPEG_PROGRESSIVE else "JPEG baseline"), width, height
        file.seek(length - 2, os.SEEK_CUR)


def _webp_header(head):
    chunk, data = head[12:16], head[20:]
    if chunk == b"VP8 " and len(data) >= 10 and data[3:6] == b"\x9d\x01\x2a":
        width, height = struct.unpack("<HH", data[6:10])
        return "WebP", width & 0x3FFF, height & 0x3FFF
    if chunk == b"VP8L" and len(data) >= 5 and data[0] == 0x2F:
        bits = struct.unpack("<I", data[1:5])[0]
        return "WebP", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    if chunk == b"VP8X" and len(data) >= 10:
        return ("WebP", int.from_bytes(data[4:7], "little") + 1, int.from_bytes(data[7:10], "little") + 1)
    return None


def image_header(path):
    """(format, width, height) of a JPEG, PNG or WebP file, or None for anything else."""
    try:
        with open(path, "rb") as file:
            head = file.read(32)
            if head[:3] == b"\xff\xd8\xff":
                return _jpeg_header(file)
            if head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR":
                width, height = struct.unpack(">II", head[16:24])
                return "PNG", width, height
            if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
                return _webp_header(head)
    except OSError:
        return None
    return None


# ---- what a set of photos holds ----

def photo_mix(infos):
    """Counts per format and per size, the largest size and the bytes, of (format, w, h, bytes)."""
    formats = collections.Counter(info[0] for info in infos)
    sizes = collections.Counter((info[1], info[2]) for info in infos)
    by_area = sorted(sizes, key=lambda size: (-size[0] * size[1], -size[0]))
    return {"count": len(infos),
            "formats": {name: formats[name] for name in FORMATS if formats[name]},
            "sizes": {f"{w}x{h}": sizes[(w, h)] for w, h in by_area},
            "largest": f"{by_area[0][0]}x{by_area[0][1]}" if by_area else None,
            "bytes": sum(info[3] for info in infos)}


def mix_text(mix, most_sizes=6):
    formats = ", ".join(f"{name} {count}" for name, count in mix["formats"].items())
    common = sorted(mix["sizes"].items(), key=lambda item: -item[1])
    sizes = ", ".join(f"{size} {count}" for size, count in common[:most_sizes])
    if len(common) > most_sizes:
        sizes += f", {len(common) - most_sizes} other sizes {sum(count for _, count in common[most_sizes:])}"
    return f"{formats}; sizes {sizes}; largest {mix['largest']}; {mix['bytes'] / 2**30:.2f} GiB"


def read_folders(cache, photos, folders):
    """The photo folders in `cache` and the (format, w, h, bytes) of each photo, checked against the count."""
    found = sorted(path for path in cache.iterdir() if path.is_dir()) if cache.is_dir() else []
    infos = []
    for folder in found:
        for path in folder.iterdir():
            if path.suffix in (".jpg", ".png", ".webp"):
                header = image_header(path)
                if header is None:
                    raise BenchError(f"{path} is no JPEG, PNG or WebP file; remove {cache} to prepare it again")
                infos.append((*header, path.stat().st_size))
    if len(found) != folders or len(infos) != photos:
        raise BenchError(f"{cache} holds {len(infos)} photos in {len(found)} folders; remove it to prepare it again")
    return found, infos


def _marker_holds(marker, setup):
    try:
        return json.loads(marker.read_text()) == setup
    except (OSError, ValueError):
        return False


# ---- generated ----

def generated_photos(args):
    """Generated photos, made once per (mix, count, folders) in the cache and reused."""
    cache = pathlib.Path(args.photos_cache) / f"generated-v{GENERATED['version']}-{args.photos}-in-{args.folders}"
    marker = cache / "complete.json"
    setup = {"photos": args.photos, "folders": args.folders, **GENERATED}
    if _marker_holds(marker, setup):
        print(f"photos: reusing {args.photos} in {cache}", flush=True)
    else:
        tool = pathlib.Path(args.build) / "bench" / "window" / "window_bench_photos"
        if not tool.exists():
            raise BenchError(f"{tool} is missing: build it (cmake --build {args.build} --target window_bench_photos)")
        threads = max(1, os.cpu_count() or 1)
        print(f"photos: generating {args.photos} in {cache} on {threads} threads ...", flush=True)
        started = time.monotonic()
        subprocess.run([str(tool), str(cache), str(args.photos), str(args.folders), str(threads)], check=True)
        marker.write_text(json.dumps(setup))
        print(f"photos: generated in {time.monotonic() - started:.0f} s", flush=True)
    folders, infos = read_folders(cache, args.photos, args.folders)
    mix = photo_mix(infos)
    print(f"photos: generated, {mix_text(mix)}", flush=True)
    return folders, {"source": "generated", "mix": mix}


# ---- Debian's wallpapers ----

def _installed(package):
    try:
        done = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", package],
                              capture_output=True, text=True)
    except FileNotFoundError:  # no dpkg: not a Debian system
        return False
    return done.returncode == 0 and done.stdout.strip() == "installed"


def _package_files(package):
    done = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
    return [line for line in done.stdout.splitlines() if line.startswith("/")] if done.returncode == 0 else []


def wallpaper_sources():
    """The distinct wallpapers installed: {path, format, width, height, bytes, sha256}, in a fixed
    order that mixes the packages and formats (by content hash) so that a few already hold a mix."""
    installed = [package for package in WALLPAPER_PACKAGES if _installed(package)]
    install = f"apt-get install {' '.join(WALLPAPER_PACKAGES)}"
    if not installed:
        raise BenchError(f"--wallpapers: none of Debian's wallpaper packages is installed; install them "
                         f"with `{install}`")
    candidates = set()
    for package in installed:
        candidates.update(_package_files(package))
    for root in WALLPAPER_FOLDERS:
        for folder, _, names in os.walk(root):
            candidates.update(os.path.join(folder, name) for name in names)
    # Symlinks (Plasma's smaller sizes, alternatives) count once, as the file they point at.
    real = sorted({os.path.realpath(path) for path in candidates if os.path.isfile(path)})
    sources, seen = [], set()
    for path in real:
        header = image_header(path)
        if header is None or header[1] < WALLPAPER_MIN_WIDTH:
            continue
        digest = hashlib.sha256()
        with open(path, "rb") as file:
            while block := file.read(1 << 20):
                digest.update(block)
        size = os.path.getsize(path)
        if (size, digest.hexdigest()) in seen:
            continue
        seen.add((size, digest.hexdigest()))
        sources.append({"path": path, "format": header[0], "width": header[1], "height": header[2],
                        "bytes": size, "sha256": digest.hexdigest()})
    if not sources:
        raise BenchError(f"--wallpapers: {', '.join(installed)} installed, but no JPEG, PNG or WebP of at least "
                         f"{WALLPAPER_MIN_WIDTH} px wide found; install the others with `{install}`")
    sources.sort(key=lambda source: source["sha256"])
    return installed, sources


def copy_plan(sources, photos, folders):
    """(folder index, file name, source) per photo. Photo i goes to folder i % folders, as generated
    ones do; the source turns with i too, shifted by one after each lcm(sources, folders) photos,
    so that each source reaches every folder rather than only those of its residue."""
    period = math.lcm(len(sources), folders)
    plan = []
    for index in range(photos):
        source = sources[(index + index // period) % len(sources)]
        name = f"wallpaper-{index:05d}-{source['width']}x{source['height']}{EXTENSIONS[source['format']]}"
        plan.append((index % folders, name, source))
    return plan


def wallpaper_photos(args):
    """Copies of the installed wallpapers, under new names, round-robin until there are --photos."""
    installed, sources = wallpaper_sources()
    missing = [package for package in WALLPAPER_PACKAGES if package not in installed]
    source_mix = photo_mix([(s["format"], s["width"], s["height"], s["bytes"]) for s in sources])
    print(f"wallpapers: {len(sources)} distinct images of at least {WALLPAPER_MIN_WIDTH} px wide from "
          f"{', '.join(installed)} and {', '.join(WALLPAPER_FOLDERS)}: {mix_text(source_mix)}", flush=True)
    if missing:
        print(f"wallpapers: not installed, so not used: {', '.join(missing)}", flush=True)
    cache = pathlib.Path(args.photos_cache) / f"debian-wallpapers-{args.photos}-in-{args.folders}"
    marker = cache / "complete.json"
    setup = {"photos": args.photos, "folders": args.folders, "min_width": WALLPAPER_MIN_WIDTH,
             "sources": [[s["path"], s["bytes"], s["sha256"]] for s in sources]}
    if _marker_holds(marker, setup):
        print(f"photos: reusing {args.photos} copies in {cache}", flush=True)
    else:
        print(f"photos: copying {args.photos} wallpapers into {cache} ...", flush=True)
        started = time.monotonic()
        marker.unlink(missing_ok=True)
        plan = copy_plan(sources, args.photos, args.folders)
        wanted = collections.defaultdict(dict)
        for folder, name, source in plan:
            wanted[folder][name] = source
        for folder in range(args.folders):
            target = cache / f"folder-{folder:02d}"
            target.mkdir(parents=True, exist_ok=True)
            # A copy left by a run with other sources or counts would be counted as one of these.
            for path in target.iterdir():
                if path.name.startswith("wallpaper-") and path.name not in wanted[folder]:
                    path.unlink()
            for name, source in wanted[folder].items():
                path = target / name
                if path.exists() and path.stat().st_size == source["bytes"]:
                    continue
                partial = target / (name + ".part")
                shutil.copyfile(source["path"], partial)
                os.replace(partial, path)
        marker.write_text(json.dumps(setup))
        print(f"photos: copied in {time.monotonic() - started:.0f} s", flush=True)
    folders, infos = read_folders(cache, args.photos, args.folders)
    mix = photo_mix(infos)
    print(f"photos: wallpaper copies, {mix_text(mix)}", flush=True)
    return folders, {"source": "wallpapers", "mix": mix,
                     "wallpapers": {"packages": installed, "distinct": len(sources), "mix": source_mix,
                                    "files": [{key: s[key] for key in ("path", "format", "width", "height", "bytes")}
                                              for s in sources]}}
