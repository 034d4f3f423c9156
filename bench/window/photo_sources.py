"""The photos the window bench adds, and what they are.

Generated (by build/bench/window/window_bench_photos) in the formats and sizes of users'
wallpaper folders. Formats and sizes are read from the files' headers: Python here has no image
decoders, and a name or an extension can lie."""
import collections
import json
import os
import pathlib
import struct
import subprocess
import time

from page_probes import BenchError

FORMATS = ["JPEG baseline", "JPEG progressive", "PNG", "WebP"]

# What window_bench_photos writes; a change of its mix needs a new version, so that a cache of an
# older mix is generated again rather than measured as if it were this one.
GENERATED = {"version": 2, "sizes": ["5120x2880", "3840x2160", "2560x1440"],
             "formats": {"JPEG baseline": "25%, quality 90", "JPEG progressive": "20%, quality 90",
                         "PNG": "40%", "WebP": "15%, lossy quality 90"}}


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
