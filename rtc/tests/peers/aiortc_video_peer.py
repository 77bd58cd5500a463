"""aiortc's DTLS-SRTP and H.264 receiver as the viewer, over a plain UDP socket on 127.0.0.1.

Encodes the given number of 320x240 frames with libx264 (baseline) into a file of
length-prefixed Annex B access units, prints "port fingerprint file ssrc", reads "port
fingerprint" of the other side, completes DTLS as the server and receives the H.264 stream
(payload type 102, mid "0", the given SSRC) with aiortc's receiver, which sends its RTCP
receiver reports. Prints "DECODED n" when n frames were decoded or the wait ended. Exits with
77 when aiortc or PyAV is not installed.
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
    count = int(sys.argv[1])
    fd, path = tempfile.mkstemp(suffix=".h264")
    os.close(fd)
    encode(count, path)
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
    receiver = RTCRtpReceiver("video", dtls)
    receiver._set_rtcp_ssrc(0x0BADCAFE)
    receiver._track = RemoteStreamTrack(kind="video")
    await dtls.start(
        RTCDtlsParameters(fingerprints=[RTCDtlsFingerprint("sha-256", fingerprint)])
    )
    codec = RTCRtpCodecParameters(
        mimeType="video/H264",
        clockRate=90000,
        payloadType=102,
        parameters={
            "level-asymmetry-allowed": "1",
            "packetization-mode": "1",
            "profile-level-id": "42e01f",
        },
        rtcpFeedback=[RTCRtcpFeedback(type="nack"), RTCRtcpFeedback(type="nack", parameter="pli")],
    )
    await receiver.receive(
        RTCRtpReceiveParameters(
            codecs=[codec],
            headerExtensions=[
                RTCRtpHeaderExtensionParameters(id=9, uri="urn:ietf:params:rtp-hdrext:sdes:mid")
            ],
            muxId="0",
            encodings=[RTCRtpDecodingParameters(ssrc=SSRC, payloadType=102)],
        )
    )
    # The receiver hands a frame on when the next one begins: the last one may stay behind.
    decoded = 0
    try:
        while decoded < count:
            wait = 10 if decoded < count - 1 else 0.5
            frame = await asyncio.wait_for(receiver.track.recv(), wait)
            if frame.width == 320 and frame.height == 240:
                decoded += 1
    except asyncio.TimeoutError:
        pass
    await asyncio.sleep(2)  # receiver reports go out meanwhile
    print(f"DECODED {decoded}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    os.unlink(path)
    await receiver.stop()
    await dtls.stop()


asyncio.run(main())
