"""Offers like a viewer with aiortc, then applies the answer read from stdin.

Prints the offer, a line "END", and after the answer one line per transceiver
("mid kind direction mime/payload-type") and "sctp port max-message-size", or
"ERROR text". Exits with 77 when aiortc is not installed.
"""
import asyncio
import sys

try:
    from aiortc import RTCPeerConnection, RTCSessionDescription
except ImportError:
    sys.exit(77)


async def main() -> None:
    pc = RTCPeerConnection()
    pc.createDataChannel("control")
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    sys.stdout.write(pc.localDescription.sdp)
    sys.stdout.write("END\n")
    sys.stdout.flush()
    answer = sys.stdin.read()
    try:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        for t in pc.getTransceivers():
            codecs = " ".join(f"{c.mimeType}/{c.payloadType}" for c in t._codecs)
            print(f"{t.mid} {t.kind} {t.currentDirection} {codecs}")
        remote = pc.remoteDescription.sdp
        print("remote-ok" if "a=setup:active" in remote else "remote-bad")
    except Exception as e:  # the test prints what aiortc refused
        print(f"ERROR {type(e).__name__}: {e}")
    await pc.close()


asyncio.run(main())
