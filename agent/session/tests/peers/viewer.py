"""A viewer made with aiortc for the session tests: offers "control" and "file" data channels and
receives video and audio, decoding both. Commands arrive on stdin as JSON lines, events leave on
stdout as JSON lines (see the test). Exit 77: no aiortc.
"""
import asyncio
import base64
import hashlib
import hmac
import json
import random
import sys
import time

try:
    import aioice.ice
    from aiortc import RTCPeerConnection, RTCSessionDescription
    from aiortc.sdp import candidate_from_sdp
except ImportError:
    sys.exit(77)

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def out(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def fingerprint(sdp):
    for line in sdp.splitlines():
        line = line.strip()
        if line.startswith("a=fingerprint:"):
            pieces = line[len("a=fingerprint:"):].split()
            if len(pieces) >= 2:
                return pieces[1].upper()
    return ""


def media_stats(media, points):
    """What was decoded so far: frame counts, the picture's size and colours at `points`, and the
    sound's level and pitch over its last second."""
    stats = {"video_frames": media["video"], "audio_frames": media["audio"],
             "sounding_frames": media["sounding"]}
    frame = media["frame"]
    if frame is not None:
        rgb = frame.to_ndarray(format="rgb24")
        stats["width"] = frame.width
        stats["height"] = frame.height
        stats["colours"] = [[int(c) for c in rgb[y][x]] if 0 <= y < frame.height and
                            0 <= x < frame.width else None for x, y in points]
    pcm = media["pcm"]
    if pcm:
        import numpy
        samples = numpy.concatenate(pcm)[-48000:].astype(numpy.float64)
        stats["rms"] = float(numpy.sqrt(numpy.mean(samples * samples)))
        spectrum = numpy.abs(numpy.fft.rfft(samples * numpy.hanning(len(samples))))
        stats["pitch"] = float(numpy.argmax(spectrum) * 48000 / len(samples))
    return stats


async def consume(track, media):
    """Decodes a received track for as long as it runs."""
    import numpy
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        if track.kind == "video":
            media["video"] += 1
            media["frame"] = frame
            continue
        media["audio"] += 1
        # Interleaved 16-bit samples: keep the first channel.
        left = frame.to_ndarray().reshape(-1)[::len(frame.layout.channels)]
        if numpy.abs(left.astype(numpy.int32)).max() > 100:
            media["sounding"] += 1
        media["pcm"].append(left)
        del media["pcm"][:-60]


def proof(secret, salt_b64, challenge_b64, offer_fp, answer_fp):
    key = hashlib.pbkdf2_hmac("sha256", secret.encode(), base64.b64decode(salt_b64), 100000, 32)
    mac = hmac.new(key, base64.b64decode(challenge_b64) + offer_fp.encode() + answer_fp.encode(),
                   hashlib.sha256).digest()
    return base64.b64encode(mac).decode()


async def main():
    pc = RTCPeerConnection()
    control = pc.createDataChannel("control")
    files = pc.createDataChannel("file")
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    state = {"challenge": None, "salt": None, "answer": None}
    media = {"video": 0, "audio": 0, "sounding": 0, "frame": None, "pcm": []}

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(consume(track, media))

    @control.on("open")
    def on_open():
        out(ev="open")

    @control.on("close")
    def on_close():
        out(ev="closed")

    @control.on("message")
    def on_message(message):
        msg = json.loads(message)
        if msg.get("type") == "auth_challenge":
            state["challenge"] = msg["challenge"]
            state["salt"] = msg["salt"]
        out(ev="msg", msg=msg)

    def listen(channel, number):
        """The frames of the viewer's `number`th "file" channel."""
        @channel.on("open")
        def on_file_open():
            out(ev="file_open", chan=number)

        @channel.on("message")
        def on_file(message):
            out(ev="file", chan=number, hex=message.hex() if isinstance(message, bytes) else message)

    listen(files, 1)
    opened = [files]

    @pc.on("connectionstatechange")
    def on_state():
        out(ev="state", state=pc.connectionState)

    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    # "--max-message-size N" announces another limit (aiortc takes messages of any size).
    if "--max-message-size" in sys.argv:
        size = sys.argv[sys.argv.index("--max-message-size") + 1]
        offer = offer.replace("a=max-message-size:65536", "a=max-message-size:" + size)
    # "--unknown-fingerprint V" puts a fingerprint line of a hash nobody knows first.
    if "--unknown-fingerprint" in sys.argv:
        value = sys.argv[sys.argv.index("--unknown-fingerprint") + 1]
        at = offer.index("a=fingerprint:")
        offer = offer[:at] + "a=fingerprint:x-unknown " + value + "\r\n" + offer[at:]
    out(ev="offer", sdp=offer)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=16 * 1024 * 1024)  # file frames arrive as hex lines
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = json.loads(line)
        kind = cmd["cmd"]
        if kind == "answer":
            state["answer"] = cmd["sdp"]
            await pc.setRemoteDescription(RTCSessionDescription(cmd["sdp"], "answer"))
        elif kind == "cand":
            text = cmd["candidate"]
            if text.startswith("candidate:"):
                text = text[len("candidate:"):]
            if text:
                c = candidate_from_sdp(text)
                c.sdpMid = cmd.get("sdp_mid")
                c.sdpMLineIndex = cmd.get("sdp_mline_index")
                await pc.addIceCandidate(c)
        elif kind == "send":
            control.send(json.dumps(cmd["msg"], separators=(",", ":")))
        elif kind == "proof":
            p = proof(cmd["secret"], state["salt"], state["challenge"], fingerprint(offer),
                      fingerprint(state["answer"]))
            control.send(json.dumps({"type": "auth_proof", "proof": p}))
        elif kind == "file":
            opened[-1].send(bytes.fromhex(cmd["hex"]))
        elif kind == "reopen_file":
            # Another "file" channel; later "file" commands send on it.
            opened.append(pc.createDataChannel("file"))
            listen(opened[-1], len(opened))
        elif kind == "upload_data":
            # An upload's data frames of random bytes, queued at once; the event gives their
            # SHA-256.
            data = random.Random(cmd["seed"]).randbytes(cmd["size"])
            job = cmd["job"].to_bytes(4, "big")
            chunk = cmd.get("chunk", 60000)
            for at in range(0, len(data), chunk):
                opened[-1].send(b"\x02" + job + data[at:at + chunk])
            out(ev="upload_queued", sha256=hashlib.sha256(data).hexdigest())
        elif kind == "freeze":
            # The viewer stops reading anything for a while.
            time.sleep(cmd["seconds"])
            out(ev="thawed")
        elif kind == "pli":
            # A picture loss indication for every video stream received so far.
            sent = 0
            for t in pc.getTransceivers():
                if t.kind != "video":
                    continue
                for ssrc in list(t.receiver._RTCRtpReceiver__remote_streams):
                    await t.receiver._send_rtcp_pli(ssrc)
                    sent += 1
            out(ev="pli", sent=sent)
        elif kind == "stats":
            out(ev="stats", **media_stats(media, cmd.get("points") or []))
        elif kind == "quit":
            break
    await pc.close()


asyncio.run(main())
