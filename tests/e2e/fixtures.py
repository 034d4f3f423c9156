"""Files the end-to-end tests start from: small PNG photos, a corrupt image, and a model folder
for the default profile made from the tiny generated encoders."""
import pathlib
import shutil
import struct
import subprocess
import zlib

# A WordPiece tokenizer the tiny text encoder accepts ("<pad>" is its padding token).
TOKENIZER_JSON = (
    '{"version":"1.0","truncation":null,"padding":null,"added_tokens":['
    '{"id":0,"content":"[UNK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},'
    '{"id":1,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},'
    '{"id":2,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},'
    '{"id":3,"content":"<pad>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],'
    '"normalizer":{"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,'
    '"lowercase":true},"pre_tokenizer":{"type":"BertPreTokenizer"},'
    '"post_processor":{"type":"TemplateProcessing",'
    '"single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},'
    '{"SpecialToken":{"id":"[SEP]","type_id":0}}],'
    '"pair":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},'
    '{"SpecialToken":{"id":"[SEP]","type_id":0}},{"Sequence":{"id":"B","type_id":1}},'
    '{"SpecialToken":{"id":"[SEP]","type_id":1}}],'
    '"special_tokens":{"[CLS]":{"id":"[CLS]","ids":[1],"tokens":["[CLS]"]},'
    '"[SEP]":{"id":"[SEP]","ids":[2],"tokens":["[SEP]"]}}},"decoder":null,'
    '"model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",'
    '"max_input_chars_per_word":100,"vocab":{"[UNK]":0,"[CLS]":1,"[SEP]":2,"<pad>":3,"a":4,"photo":5,'
    '"of":6,"the":7,"cat":8,"warm":9,"room":10,"##s":11}}}')


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def write_png(path, width, height, colour_at):
    rows = b"".join(b"\x00" + b"".join(bytes(colour_at(x, y)) for x in range(width)) for y in range(height))

    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + _chunk(b"IDAT", zlib.compress(rows)) + _chunk(b"IEND", b""))


def unrenderable_folder(root):
    """Images the core cannot make small: an AVIF (a format it does not decode), a JPEG cut in half,
    and a PNG that declares 60000 x 60000 pixels (over the decode budget), each 640 x 400 where it
    decodes at all."""
    root = pathlib.Path(root)
    # Noise in every pixel, as a photo has: the JPEG cut in half still holds the upper rows.
    noise = lambda x, y: (x * 7919 + y * 104729 + x * y) % 32
    halves = lambda x, y: ((200 if x < 320 else 20) + noise(x, y), 30 + noise(x, y),
                           (20 if x < 320 else 200) + noise(x, y))
    write_png(root.parent / "source.png", 640, 400, halves)
    subprocess.run(["/usr/bin/avifenc", str(root.parent / "source.png"), str(root / "photo.avif")],
                   check=True, capture_output=True)
    subprocess.run(["/usr/bin/vips", "copy", str(root.parent / "source.png"), str(root.parent / "whole.jpg")],
                   check=True, capture_output=True)
    whole = (root.parent / "whole.jpg").read_bytes()
    (root / "cut.jpg").write_bytes(whole[:len(whole) // 2])
    row = bytes((i * 1103515245 + 12345) >> 16 & 0xFF for i in range(60000 * 3))
    header = _chunk(b"IHDR", struct.pack(">IIBBBBB", 60000, 60000, 8, 2, 0, 0, 0))
    (root / "huge.png").write_bytes(b"\x89PNG\r\n\x1a\n" + header + _chunk(b"IDAT", zlib.compress(b"\x00" + row)[:-8]))
    return root


def photo_folder(root):
    """Three photos of different colours and one file named like an image that is not one."""
    root = pathlib.Path(root)
    write_png(root / "oak-chair.png", 48, 32, lambda x, y: (150 + x, 90 + y, 40))
    write_png(root / "blue-sofa.png", 40, 40, lambda x, y: (30, 60 + y, 200 - x))
    write_png(root / "sub" / "grey-wall.png", 24, 36, lambda x, y: (128, 128, 128 + (x + y) % 20))
    (root / "broken.jpg").write_bytes(b"this is not an image at all")
    return root


def install_models(models_dir, test_models):
    """The default profile's folder, as a user would place it in the data folder."""
    folder = pathlib.Path(models_dir) / "siglip2_base"
    folder.mkdir(parents=True, exist_ok=True)
    encoders = pathlib.Path(test_models) / "runner" / "dim768"
    shutil.copy(encoders / "image_encoder.onnx", folder / "image_encoder.onnx")
    shutil.copy(encoders / "text_encoder.onnx", folder / "text_encoder.onnx")
    (folder / "model_manifest.json").write_text("{}")
    (folder / "preprocessor_config.json").write_text("{}")
    (folder / "tokenizer.json").write_text(TOKENIZER_JSON)
    return folder


def large_photo_folder(root, count, width=3840, height=2160):
    """`count` distinct photos of `width` by `height` pixels, made fast: each repeats one row of
    its own colours down the whole picture, so the decoder does the full work of a large photo
    while the file holds one shared compressed block and a row of its own."""
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    # Every row below the first repeats the one above it ("Up" filter, all zero): compressed
    # once, after a full flush that makes it independent of what comes before.
    rest = (b"\x02" + bytes(width * 3)) * (height - 1)
    shared = zlib.compressobj(1, zlib.DEFLATED, -15)
    rest_deflated = shared.compress(rest) + shared.flush(zlib.Z_FULL_FLUSH)
    closing = zlib.compressobj(1, zlib.DEFLATED, -15).flush()
    rest_checksum = zlib.adler32(rest)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    for index in range(count):
        step = 2 * (index // 256) + 1
        pattern = bytes((value * step) % 256 for value in range(256)) * (width * 3 // 256 + 2)
        first = b"\x00" + pattern[index % 256:index % 256 + width * 3]
        own = zlib.compressobj(1, zlib.DEFLATED, -15)
        deflated = own.compress(first) + own.flush(zlib.Z_FULL_FLUSH)
        checksum = _adler32_combine(zlib.adler32(first), rest_checksum, len(rest))
        stream = b"\x78\x01" + deflated + rest_deflated + closing + struct.pack(">I", checksum)
        data = (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", stream) + _chunk(b"IEND", b""))
        (root / f"wallpaper-{index:04d}.png").write_bytes(data)
    return root


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _adler32_combine(first, second, second_length):
    """The Adler-32 of two texts joined, from the checksum of each (as zlib combines them)."""
    base = 65521
    remainder = second_length % base
    sum1 = first & 0xFFFF
    sum2 = (remainder * sum1) % base
    sum1 += (second & 0xFFFF) + base - 1
    sum2 += ((first >> 16) & 0xFFFF) + ((second >> 16) & 0xFFFF) + base - remainder
    return (sum1 % base) | ((sum2 % base) << 16)
