"""A viewer in headless Chromium for the session tests, driven like viewer.py: commands arrive on
stdin as JSON lines, events leave on stdout as JSON lines. The page, served on 127.0.0.1, offers a
"control" data channel and recvonly video and audio, computes the password proof with WebCrypto
(PBKDF2 and HMAC) and reports what it decodes (with the colours a canvas drawn from its <video>
element shows). It fetches commands from this program and posts its
events back. Exit 77: no Chromium.
"""
import http.server
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

PAGE = r"""<!doctype html>
<html><body><script>
// Events leave one after another, in the order they happened.
let posted = Promise.resolve();
const post = (ev) => (posted = posted.then(
    () => fetch('/event', {method: 'POST', body: JSON.stringify(ev)})).catch(() => {}));
const enc = new TextEncoder();
const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
const unb64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
function fingerprint(sdp) {
  for (const raw of sdp.split(/\r?\n/)) {
    const line = raw.trim();
    if (line.startsWith('a=fingerprint:')) {
      const pieces = line.slice('a=fingerprint:'.length).split(/\s+/);
      if (pieces.length >= 2) return pieces[1].toUpperCase();
    }
  }
  return '';
}
async function proof(secret, salt, challenge, offerFp, answerFp) {
  const base = await crypto.subtle.importKey('raw', enc.encode(secret), 'PBKDF2', false,
                                             ['deriveBits']);
  const bits = await crypto.subtle.deriveBits(
      {name: 'PBKDF2', salt: unb64(salt), iterations: 100000, hash: 'SHA-256'}, base, 256);
  const key = await crypto.subtle.importKey('raw', bits, {name: 'HMAC', hash: 'SHA-256'}, false,
                                            ['sign']);
  const c = unb64(challenge), o = enc.encode(offerFp), a = enc.encode(answerFp);
  const data = new Uint8Array(c.length + o.length + a.length);
  data.set(c, 0);
  data.set(o, c.length);
  data.set(a, c.length + o.length);
  return b64(await crypto.subtle.sign('HMAC', key, data));
}
const video = document.createElement('video');
video.muted = true;
video.autoplay = true;
document.body.appendChild(video);
// The colours at `points` of the picture the <video> element shows, drawn on a canvas.
function colours(points) {
  if (!video.videoWidth) return null;
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const ctx = canvas.getContext('2d');
  ctx.drawImage(video, 0, 0);
  return points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));
}
async function stats(pc, points) {
  const out = {video_frames: 0, audio_packets: 0};
  const seen = colours(points);
  if (seen) out.colours = seen;
  (await pc.getStats()).forEach((r) => {
    if (r.type !== 'inbound-rtp') return;
    if (r.kind === 'video') {
      out.video_frames = r.framesDecoded || 0;
      out.width = r.frameWidth;
      out.height = r.frameHeight;
    } else if (r.kind === 'audio') {
      out.audio_packets = r.packetsReceived || 0;
    }
  });
  return out;
}
(async () => {
  const pc = new RTCPeerConnection();
  const control = pc.createDataChannel('control');
  pc.createDataChannel('file');
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  const state = {};
  control.onopen = () => post({ev: 'open'});
  control.onclose = () => post({ev: 'closed'});
  control.onmessage = (e) => {
    const msg = JSON.parse(e.data);
    if (msg.type === 'auth_challenge') {
      state.challenge = msg.challenge;
      state.salt = msg.salt;
    }
    post({ev: 'msg', msg});
  };
  pc.ontrack = (e) => {
    if (e.track.kind !== 'video') return;
    video.srcObject = new MediaStream([e.track]);
    video.play().catch(() => {});
  };
  pc.onconnectionstatechange = () => post({ev: 'state', state: pc.connectionState});
  await pc.setLocalDescription(await pc.createOffer());
  // The offer goes out with every candidate in it.
  await new Promise((done) => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
  });
  const offer = pc.localDescription.sdp;
  await post({ev: 'offer', sdp: offer});
  for (;;) {
    const cmds = await (await fetch('/cmd')).json();
    for (const cmd of cmds) {
      if (cmd.cmd === 'answer') {
        state.answer = cmd.sdp;
        await pc.setRemoteDescription({type: 'answer', sdp: cmd.sdp});
      } else if (cmd.cmd === 'cand') {
        if (cmd.candidate)
          await pc.addIceCandidate({candidate: cmd.candidate, sdpMid: cmd.sdp_mid,
                                    sdpMLineIndex: cmd.sdp_mline_index});
      } else if (cmd.cmd === 'send') {
        control.send(JSON.stringify(cmd.msg));
      } else if (cmd.cmd === 'proof') {
        const p = await proof(cmd.secret, state.salt, state.challenge, fingerprint(offer),
                              fingerprint(state.answer));
        control.send(JSON.stringify({type: 'auth_proof', proof: p}));
      } else if (cmd.cmd === 'stats') {
        await post(Object.assign({ev: 'stats'}, await stats(pc, cmd.points || [])));
      }
    }
  }
})().catch((e) => post({ev: 'error', text: String(e)}));
</script></body></html>
"""

commands = queue.Queue()
write_lock = threading.Lock()


def out(event):
    with write_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, kind):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/cmd":
            # Waits a little for commands, then answers with what there is.
            batch = []
            try:
                batch.append(commands.get(timeout=0.5))
                while True:
                    batch.append(commands.get_nowait())
            except queue.Empty:
                pass
            self.reply(json.dumps(batch), "application/json")
        else:
            self.reply(PAGE, "text/html")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        out(json.loads(self.rfile.read(length)))
        self.reply("{}", "application/json")


def main():
    browser = shutil.which("chromium")
    if not browser:
        sys.exit(77)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    # A page that goes away mid-reply (the browser is stopped at the end) is not an error here.
    server.handle_error = lambda request, address: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="velmora-chromium-")
    argv = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--allow-loopback-in-peer-connection",
            "--disable-features=WebRtcHideLocalIpsWithMdns"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    argv.append("http://127.0.0.1:%d/" % server.server_address[1])
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        for line in sys.stdin:
            cmd = json.loads(line)
            if cmd.get("cmd") == "quit":
                break
            commands.put(cmd)
    finally:
        child.terminate()
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


main()
