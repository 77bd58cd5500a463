"""aiortc's own DTLS and SCTP as the viewer, over a plain UDP socket on 127.0.0.1.

Prints "port fingerprint", reads "port fingerprint" of the other side, completes DTLS as the
server (the viewer offered actpass, the agent is active), opens the data channel "file" and
sends binary messages of the sizes given on the command line, a text "hello" and empty text
and binary messages. Every message that comes back is checked against what was sent (in
order); then it prints "OK" (or "FAIL reason") and closes the channel. Exits with 77 when
aiortc is not installed.
"""
import asyncio
import socket
import sys

try:
    from aiortc.rtcdatachannel import RTCDataChannel, RTCDataChannelParameters
    from aiortc.rtcdtlstransport import (
        RTCCertificate,
        RTCDtlsFingerprint,
        RTCDtlsParameters,
        RTCDtlsTransport,
    )
    from aiortc.rtcsctptransport import RTCSctpCapabilities, RTCSctpTransport
except ImportError:
    sys.exit(77)


class UdpLink:
    """The two methods of an ICE transport that DTLS uses, on a connected UDP socket."""

    role = "controlling"

    def __init__(self, sock):
        self._sock = sock
        self._loop = asyncio.get_running_loop()

    async def _recv(self):
        return await self._loop.sock_recv(self._sock, 65536)

    async def _send(self, data):
        await self._loop.sock_sendall(self._sock, data)


def pattern(n, seed):
    return bytes((seed + i * 31 + (i >> 9)) & 0xFF for i in range(n))


async def main():
    sizes = [int(a) for a in sys.argv[1:]]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    cert = RTCCertificate.generateCertificate()
    print(sock.getsockname()[1], cert.getFingerprints()[0].value, flush=True)
    line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    port, fingerprint = line.split()
    sock.connect(("127.0.0.1", int(port)))

    dtls = RTCDtlsTransport(UdpLink(sock), [cert])
    dtls._set_role("server")
    await dtls.start(
        RTCDtlsParameters(fingerprints=[RTCDtlsFingerprint("sha-256", fingerprint)])
    )
    sctp = RTCSctpTransport(dtls)
    await sctp.start(RTCSctpCapabilities(maxMessageSize=65536), 5000)

    expected = [pattern(n, i) for i, n in enumerate(sizes)] + ["hello", "", b""]
    got = []
    done = asyncio.get_running_loop().create_future()
    channel = RTCDataChannel(sctp, RTCDataChannelParameters(label="file"))

    @channel.on("open")
    def on_open():
        for m in expected:
            channel.send(m)

    @channel.on("message")
    def on_message(m):
        got.append(m)
        if len(got) == len(expected) and not done.done():
            done.set_result(None)

    try:
        await asyncio.wait_for(done, 60)
        bad = [i for i, (a, b) in enumerate(zip(got, expected)) if a != b or type(a) != type(b)]
        print("FAIL messages " + str(bad) if bad else "OK", flush=True)
    except asyncio.TimeoutError:
        print(f"FAIL only {len(got)} of {len(expected)} came back", flush=True)
    channel.close()
    await asyncio.sleep(0.5)
    await sctp.stop()
    await dtls.stop()


asyncio.run(main())
