"""aiortc's DTLS-SRTP and media receiver as the viewer, over a plain UDP socket on 127.0.0.1.

Arguments: "video" or "audio", and a count. Encodes that many 320x240 frames with libx264
(baseline; Annex B access units) or 20 ms stereo Opus packets into a file of length-prefixed
records, prints "port fingerprint file ssrc", reads "port fingerprint" of the other side,
completes DTLS as the server and receives the stream (video: payload type 102, mid "0";
audio: payload type 111, mid "1"; the printed SSRC) with aiortc's receiver, which sends its
RTCP receiver reports. Prints "DECODED n of m" when n of the m encoded frames were decoded or
the wait ended. Exits with 77 when aiortc or PyAV is not installed.
"""
import asyncio
import fractions
import os
import socket
import struct
import sys
import tempfile

try:
    import av
    from aiortc.rtcdtlstransport import (
        RTCCertificate,
        RTCDtlsFingerprint,
        RTCDtlsParameters,
        RTCDtlsTransport,
    )
    from aiortc.rtcrtpparameters import (
        RTCRtcpFeedback,
        RTCRtpCodecParameters,
        RTCRtpDecodingParameters,
        RTCRtpHeaderExtensionParameters,
        RTCRtpReceiveParameters,
    )
    from aiortc.rtcrtpreceiver import RemoteStreamTrack, RTCRtpReceiver
except ImportError:
    sys.exit(77)

SSRC = 0x12345679


class UdpLink:
    role = "controlling"

    def __init__(self, sock):
        self._sock = sock
        self._loop = asyncio.get_running_loop()

    async def _recv(self):
        return await self._loop.sock_recv(self._sock, 65536)

    async def _send(self, data):
        await self._loop.sock_sendall(self._sock, data)


def encode_audio(count, path):
    codec = av.CodecContext.create("libopus", "w")
    codec.sample_rate = 48000
    codec.layout = "stereo"
    codec.format = "s16"
    codec.bit_rate = 64000
    codec.options = {"frame_duration": "20"}
    with open(path, "wb") as out:
        for i in range(count):
            frame = av.AudioFrame(format="s16", layout="stereo", samples=960)
            frame.sample_rate = 48000
            frame.pts = i * 960
            frame.planes[0].update(bytes((j * 7 + i) & 0xFF for j in range(960 * 4)))
            for packet in codec.encode(frame):
                data = bytes(packet)
                out.write(struct.pack("!I", len(data)) + data)


def encode(count, path):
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
            for packet in codec.encode(frame):
                data = bytes(packet)
                out.write(struct.pack("!I", len(data)) + data)
        for packet in codec.encode(None):
            data = bytes(packet)
            out.write(struct.pack("!I", len(data)) + data)


async def main():
    kind, count = sys.argv[1], int(sys.argv[2])
    fd, path = tempfile.mkstemp(suffix=".media")
    os.close(fd)
    (encode if kind == "video" else encode_audio)(count, path)
    with open(path, "rb") as f:  # the encoder may keep its last input back
        data = f.read()
    count, pos = 0, 0
    while pos + 4 <= len(data):
        pos += 4 + struct.unpack("!I", data[pos : pos + 4])[0]
        count += 1
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    cert = RTCCertificate.generateCertificate()
    print(sock.getsockname()[1], cert.getFingerprints()[0].value, path, SSRC, flush=True)
    line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    port, fingerprint = line.split()
    sock.connect(("127.0.0.1", int(port)))

    dtls = RTCDtlsTransport(UdpLink(sock), [cert])
    dtls._set_role("server")
    receiver = RTCRtpReceiver(kind, dtls)
    receiver._set_rtcp_ssrc(0x0BADCAFE)
    receiver._track = RemoteStreamTrack(kind=kind)
    await dtls.start(
        RTCDtlsParameters(fingerprints=[RTCDtlsFingerprint("sha-256", fingerprint)])
    )
    if kind == "video":
        codec = RTCRtpCodecParameters(
            mimeType="video/H264",
            clockRate=90000,
            payloadType=102,
            parameters={
                "level-asymmetry-allowed": "1",
                "packetization-mode": "1",
                "profile-level-id": "42e01f",
            },
            rtcpFeedback=[
                RTCRtcpFeedback(type="nack"),
                RTCRtcpFeedback(type="nack", parameter="pli"),
            ],
        )
        mid = "0"
    else:
        codec = RTCRtpCodecParameters(
            mimeType="audio/opus",
            clockRate=48000,
            channels=2,
            payloadType=111,
            parameters={"minptime": "10", "useinbandfec": "1"},
        )
        mid = "1"
    await receiver.receive(
        RTCRtpReceiveParameters(
            codecs=[codec],
            headerExtensions=[
                RTCRtpHeaderExtensionParameters(id=9, uri="urn:ietf:params:rtp-hdrext:sdes:mid")
            ],
            muxId=mid,
            encodings=[RTCRtpDecodingParameters(ssrc=SSRC, payloadType=codec.payloadType)],
        )
    )
    # The receiver hands a frame on when the next one begins, and the audio jitter buffer holds
    # a few packets back: the last ones may stay behind.
    slack = 1 if kind == "video" else 5
    decoded = 0
    try:
        while decoded < count:
            wait = 10 if decoded < count - slack else 0.5
            frame = await asyncio.wait_for(receiver.track.recv(), wait)
            if kind == "audio" or (frame.width == 320 and frame.height == 240):
                decoded += 1
    except asyncio.TimeoutError:
        pass
    await asyncio.sleep(2)  # receiver reports go out meanwhile
    print(f"DECODED {decoded} of {count}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    os.unlink(path)
    await receiver.stop()
    await dtls.stop()


asyncio.run(main())
