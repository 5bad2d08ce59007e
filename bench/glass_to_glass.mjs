// Headless chromium as the viewer of a local desktop, for the glass-to-glass benchmark: it offers
// receive-only video (and audio) with a "control" channel over the desktop's local socket (this
// script carries the signals between the socket and the page), asks for the streams, and reads the
// stamp of every decoded frame as it is presented.
//
// The stamp is the replayed recording's strip of 56 black and white 16 × 16 squares at the top left
// of the picture: bits 0 to 7 hold 165, the rest 256 × (wall-clock ms at capture) + 2^40 × (the
// recording's frame number). A frame's latency is Date.now() in the page's frame callback minus
// the capture time: both are the machine's wall clock.
//
// As the browser app does, the page asks chromium's video receiver for no jitter buffer and no
// playout delay, and shows video and audio as one media stream.
//
// Usage: node glass_to_glass.mjs SOCKET CODEC WARMUP_SECONDS SECONDS AUDIO LOW_DELAY
// CODEC is the video codec the page accepts alone ("H264" or "AV1"); AUDIO is 1 to take audio as
// well; LOW_DELAY is 0 to leave chromium's receiver at its defaults. Standard output: the line
// {"measuring": true} once the warm-up is over, then one JSON line with the frames' latencies (ms,
// in presentation order), their capture-to-receive parts, the frames whose stamp did not read, the
// desktop's "status", the video's inbound-rtp stats at the start ("before") and the end
// ("inbound") of the measured window, and the window's length in ms.
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { launch } = await import(path.join(here, '..', 'tests', 'browser', 'browser.mjs'));

const [socket_path, codec, warmup, seconds, audio, low_delay] = process.argv.slice(2);

async function view({ codec, warmup, seconds, audio, low_delay }) {
  const kStampBits = 56;
  const kStampSquare = 16;
  const kStampMark = 165;
  // The viewer gives up when no frame is presented for this long (also before the first one).
  const kStallMs = 10000;
  const kFrameStep = 2 ** 32;  // the frame number's weight in the stamp after its mark byte

  const wanted = 'video/' + codec.toLowerCase();
  const session = 'glass-' + Math.random().toString(16).slice(2);
  const pc = new RTCPeerConnection();
  const video_line = pc.addTransceiver('video', { direction: 'recvonly' });
  if (audio) pc.addTransceiver('audio', { direction: 'recvonly' });
  const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter(
      (c) => c.mimeType.toLowerCase() === wanted);
  if (!codecs.length) throw new Error('this chromium cannot receive ' + wanted);
  video_line.setCodecPreferences(codecs);

  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  document.body.appendChild(video);
  const stream = new MediaStream();
  pc.ontrack = (event) => {
    stream.addTrack(event.track);
    if (event.track.kind === 'video') {
      if (low_delay) {
        if ('jitterBufferTarget' in event.receiver) event.receiver.jitterBufferTarget = 0;
        if ('playoutDelayHint' in event.receiver) event.receiver.playoutDelayHint = 0;
      }
      video.srcObject = stream;
      video.play().catch(() => {});
    }
  };

  const channel = pc.createDataChannel('control');
  const send = (signal) => window.glass_send(JSON.stringify(signal));
  let status = null;
  const replied = new Promise((resolve, reject) => {
    channel.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.type === 'status') status = message;
      if (message.type === 'reply' && message.id === 1) {
        if (message.ok) resolve(message);
        else reject(new Error('stream refused: ' + event.data));
      }
    };
    window.glass_signal = async (line) => {
      const signal = JSON.parse(line);
      if (signal.session !== session) return;
      if (signal.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: signal.sdp });
      if (signal.type === 'candidate') {
        const candidate = signal.candidate.replace(/^a=/, '');
        await pc.addIceCandidate({ candidate, sdpMid: video_line.mid });
      }
      if (signal.type === 'close') reject(new Error('the desktop closed: ' + signal.reason));
    };
  });
  pc.onicecandidate = (event) => {
    if (event.candidate && event.candidate.candidate) {
      send({ type: 'candidate', session, candidate: event.candidate.candidate });
    }
  };
  channel.onopen = () => channel.send(JSON.stringify(
      { type: 'request', id: 1, op: 'stream', video: true, audio: Boolean(audio) }));
  await pc.setLocalDescription(await pc.createOffer());
  send({ type: 'offer', session, desktop: 'local', sdp: pc.localDescription.sdp });
  await replied;

  const canvas = document.createElement('canvas');
  canvas.width = kStampBits * kStampSquare;
  canvas.height = kStampSquare;
  const context = canvas.getContext('2d', { willReadFrequently: true });

  // The capture time in the stamp, or null when the strip does not read as one.
  const stamped_at = () => {
    context.drawImage(video, 0, 0, canvas.width, canvas.height, 0, 0, canvas.width, canvas.height);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let value = 0n;
    for (let k = 0; k < kStampBits; ++k) {
      // The square's centre, clear of the edges that compression smears.
      const at = ((kStampSquare / 2) * canvas.width + k * kStampSquare + kStampSquare / 2) * 4;
      const luma = (pixels[at] + pixels[at + 1] + pixels[at + 2]) / 3;
      if (luma >= 128) value |= 1n << BigInt(k);
    }
    if (Number(value & 0xffn) !== kStampMark) return null;
    const rest = Number(value >> 8n);
    const frame = Math.round((rest - Date.now()) / kFrameStep);
    return rest - frame * kFrameStep;
  };

  const latencies = [];
  const received = [];
  let unreadable = 0;
  let last = null;
  let measuring = false;
  let first_frame = null;
  let window_start = null;
  let before = null;
  const inbound_video = async () => {
    let found = null;
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') found = s;
    });
    return found;
  };
  await new Promise((resolve, reject) => {
    let stalled = null;
    const watch = () => {
      clearTimeout(stalled);
      stalled = setTimeout(() => reject(new Error('no frame was presented for ' + kStallMs +
                                                  ' ms')), kStallMs);
    };
    watch();
    const on_frame = (now, metadata) => {
      watch();
      const shown = Date.now();
      if (first_frame === null) first_frame = performance.now();
      const since = performance.now() - first_frame;
      if (since >= (warmup + seconds) * 1000) {
        clearTimeout(stalled);
        resolve();
        return;
      }
      if (since >= warmup * 1000) {
        if (!measuring) {
          measuring = true;
          window_start = performance.now();
          window.glass_measuring();
          inbound_video().then((s) => { before = s; });
        }
        const captured = stamped_at();
        if (captured === null) {
          ++unreadable;
        } else if (captured !== last) {
          last = captured;
          latencies.push(shown - captured);
          if (metadata.receiveTime !== undefined) {
            received.push(performance.timeOrigin + metadata.receiveTime - captured);
          }
        }
      }
      video.requestVideoFrameCallback(on_frame);
    };
    video.requestVideoFrameCallback(on_frame);
  });

  const inbound = await inbound_video();
  const window_ms = performance.now() - window_start;
  send({ type: 'close', session, reason: 'done' });
  pc.close();
  return { status, latencies, received, unreadable, before, inbound, window_ms };
}

const browser = await launch();
const desktop = net.createConnection(socket_path);
try {
  await new Promise((resolve, reject) => {
    desktop.once('connect', resolve);
    desktop.once('error', reject);
  });
  const page = await browser.newPage();
  await page.exposeFunction('glass_send', (line) => desktop.write(line + '\n'));
  await page.exposeFunction('glass_measuring', () => process.stdout.write('{"measuring":true}\n'));
  // Signals that come before the page's offer belong to no session of its own.
  await page.setContent('<!doctype html><title>glass to glass</title>' +
                        '<script>window.glass_signal = () => {};</script>');
  // Signals go to the page in the order they arrive, from the link's start.
  let pending = '';
  let delivered = Promise.resolve();
  desktop.on('data', (bytes) => {
    pending += bytes.toString('utf8');
    for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      delivered = delivered.then(() => page.evaluate((l) => window.glass_signal(l), line))
                      .catch((e) => process.stderr.write('signal: ' + e + '\n'));
    }
  });
  desktop.write('{"type":"signal"}\n');
  const result = await page.evaluate(view, {
    codec, warmup: Number(warmup), seconds: Number(seconds), audio: audio === '1',
    low_delay: low_delay !== '0' });
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  await browser.close();
  desktop.destroy();
}
