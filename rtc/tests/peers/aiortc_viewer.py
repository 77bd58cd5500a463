"""A viewer made with aiortc: offers "control" and "file" data channels and receives video and
audio, against the agent's stack driven by the test on the other end of stdin/stdout.

Usage: aiortc_viewer.py [plain | relay TURN_HOST:PORT | nochannel]
Protocol: prints the offer and "END"; reads the answer up to "END", then lines "CAND text"
(a trickled candidate) or "BYE". Prints "RESULT ..." lines and exits. Exit 77: no aiortc.
"""
import asyncio
import sys

try:
    import aioice.ice
    from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
    from aiortc.rtp import RtcpReceiverInfo, RtcpRrPacket
    from aiortc.sdp import candidate_from_sdp
except ImportError:
    sys.exit(77)

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

SIZES = [1, 100, 1200, 65536, 262144, 1024 * 1024]
VIDEO_SSRC = 0x1001  # the test's video track
AUDIO_SSRC = 0x2003  # the test's audio track
REPORTED_LOSS = 64  # of 256: the fraction lost of the receiver report about the audio
MODE = sys.argv[1] if len(sys.argv) > 1 else "plain"


def payload(size, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(size))


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main():
    config = None
    if MODE == "relay":
        server = sys.argv[2]
        original = aioice.ice.Connection.__init__

        def relay_only(self, *args, **kwargs):
            kwargs["transport_policy"] = aioice.ice.TransportPolicy.RELAY
            original(self, *args, **kwargs)

        aioice.ice.Connection.__init__ = relay_only
        # The relay policy only hides host candidates; checks must not use them either.
        original_gather = aioice.ice.Connection.gather_candidates

        async def gather_relay_only(self):
            await original_gather(self)
            self._protocols = [p for p in self._protocols if p.local_candidate.type == "relay"]

        aioice.ice.Connection.gather_candidates = gather_relay_only
        config = RTCConfiguration(
            iceServers=[RTCIceServer(urls=f"turn:{server}", username="u", credential="p")]
        )
    pc = RTCPeerConnection(config)
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    echoes = {"control": 0, "file": 0}
    bad = []
    frames = {"video": 0, "audio": 0}
    sizes = set()

    def check_done():
        if (
            echoes["control"] == len(SIZES)
            and echoes["file"] == len(SIZES)
            and frames["video"] >= 5
            and frames["audio"] >= 5
            and not done.done()
        ):
            done.set_result(True)

    def wire(channel, seed, text):
        @channel.on("open")
        def on_open():
            for size in SIZES:
                data = payload(size, seed)
                channel.send(data.hex()[:size] if text else data)

        @channel.on("message")
        def on_message(message):
            idx = echoes[channel.label]
            size = SIZES[idx] if idx < len(SIZES) else -1
            want = payload(size, seed)
            want = want.hex()[:size] if text else want
            if message != want:
                bad.append(f"{channel.label}#{idx}")
            echoes[channel.label] += 1
            check_done()

    wire(pc.createDataChannel("control"), 1, True)
    wire(pc.createDataChannel("file"), 2, False)
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")

    @pc.on("track")
    def on_track(track):
        async def consume():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                frames[track.kind] += 1
                if track.kind == "video":
                    sizes.add(f"{frame.width}x{frame.height}")
                    if frames["video"] == 1:
                        # A key-frame request, as a viewer sends after a loss.
                        receiver = next(t.receiver for t in pc.getTransceivers() if t.kind == "video")
                        await receiver._send_rtcp_pli(VIDEO_SSRC)
                elif frames["audio"] == 1:
                    # A receiver report of a lossy path, besides aiortc's own (which come at
                    # random times and say no loss).
                    receiver = next(t.receiver for t in pc.getTransceivers() if t.kind == "audio")
                    block = RtcpReceiverInfo(
                        ssrc=AUDIO_SSRC, fraction_lost=REPORTED_LOSS, packets_lost=1,
                        highest_sequence=0, jitter=0, lsr=0, dlsr=0)
                    await receiver._send_rtcp(RtcpRrPacket(ssrc=0x5EED, reports=[block]))
                check_done()

        asyncio.ensure_future(consume())

    await pc.setLocalDescription(await pc.createOffer())
    # aiortc reassembles messages of any size but announces 65536; a viewer takes 1 MiB.
    out(pc.localDescription.sdp.replace("a=max-message-size:65536", "a=max-message-size:4194304"))
    out("END")

    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    answer = ""
    while True:
        line = (await reader.readline()).decode()
        if not line or line.strip() == "END":
            break
        answer += line
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))

    async def signalling():
        while True:
            line = (await reader.readline()).decode().strip()
            if not line or line == "BYE":
                return
            if line.startswith("CAND "):
                text = line[5:]
                if text.startswith("candidate:"):
                    text = text[10:]
                cand = candidate_from_sdp(text)
                cand.sdpMid = pc.getTransceivers()[0].mid
                await pc.addIceCandidate(cand)

    asyncio.ensure_future(signalling())
    try:
        await asyncio.wait_for(done, 20 if MODE != "nochannel" else 6)
    except asyncio.TimeoutError:
        pass
    pair = None
    try:
        pair = pc.sctp.transport.transport._connection._nominated.get(1)
    except Exception:
        pass
    out(f"RESULT echoes control={echoes['control']} file={echoes['file']} bad={','.join(bad) or 'none'}")
    out(f"RESULT frames video={frames['video']} audio={frames['audio']} sizes={','.join(sorted(sizes))}")
    if pair is not None:
        out(f"RESULT pair local={pair.local_candidate.type} remote={pair.remote_candidate.type}")
    out(f"RESULT state {pc.connectionState}")
    await pc.close()


asyncio.run(main())
