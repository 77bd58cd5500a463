"""Writes the given number of 320x240 H.264 frames (libx264 baseline, Annex B) to a file of
length-prefixed access units. Exits with 77 when PyAV is not installed."""
import fractions
import struct
import sys

try:
    import av
except ImportError:
    sys.exit(77)

count, path = int(sys.argv[1]), sys.argv[2]
codec = av.CodecContext.create("libx264", "w")
codec.width, codec.height = 320, 240
codec.pix_fmt = "yuv420p"
codec.time_base = fractions.Fraction(1, 30)
codec.options = {"profile": "baseline", "tune": "zerolatency", "preset": "ultrafast"}
with open(path, "wb") as out:
    for i in range(count):
        frame = av.VideoFrame(320, 240, "yuv420p")
        for p, plane in enumerate(frame.planes):
            plane.update(bytes([(i * 20 + p * 60) & 0xFF]) * plane.buffer_size)
        frame.pts = i
        for packet in list(codec.encode(frame)) + ([] if i + 1 < count else list(codec.encode(None))):
            data = bytes(packet)
            out.write(struct.pack("!I", len(data)) + data)
