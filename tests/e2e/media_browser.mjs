// Headless chromium as a viewer of a desktop through its cloud: a page of the cloud's own origin
// (served by the test, signed in with the controller's token cookie) offers receive-only video and
// audio with a "control" channel over the cloud's /signal, asks for the streams, and reports what
// the browser decoded, from getStats().
//
// Usage: node media_browser.mjs CLOUD_URL TOKEN DESKTOP_ID CODEC SECONDS
// CODEC is the video codec the page accepts alone ("H264" or "AV1"). Standard output: one JSON
// line {"status": <the desktop's "status">, "reply": <the "stream" reply>, "samples": [...]}, each
// sample {"at", "video": <inbound-rtp video stats>, "audio": <inbound-rtp audio stats>,
// "codec": <the video codec's mimeType>}.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { launch } = await import(path.join(here, '..', 'browser', 'browser.mjs'));
const { limitMs } = await import(path.join(here, '..', '..', 'proto', 'tests', 'time_limits.mjs'));
// How long the first decoded frame and played sound may take to come (times the time scale).
const kFirstMediaMs = limitMs(30000);

const [cloud, token, desktop, codec, seconds] = process.argv.slice(2);
const page_url = new URL('/media-viewer', cloud).href;

async function view({ desktop, codec, seconds, firstMediaMs }) {
  const wanted = 'video/' + codec.toLowerCase();
  const session = 'chromium-' + Math.random().toString(16).slice(2);
  const socket = new WebSocket(location.origin.replace(/^http/, 'ws') + '/signal');
  const pc = new RTCPeerConnection();
  const video = pc.addTransceiver('video', { direction: 'recvonly' });
  pc.addTransceiver('audio', { direction: 'recvonly' });
  const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter(
      (c) => c.mimeType.toLowerCase() === wanted);
  if (!codecs.length) throw new Error('this chromium cannot receive ' + wanted);
  video.setCodecPreferences(codecs);
  // Audio is decoded as it is played out.
  pc.ontrack = (event) => {
    if (event.track.kind !== 'audio') return;
    const element = new Audio();
    element.srcObject = event.streams[0] || new MediaStream([event.track]);
    element.play().catch(() => {});
  };
  const channel = pc.createDataChannel('control');
  const send = (signal) => socket.send(JSON.stringify(signal));
  let status = null;
  let reply = null;
  const replied = new Promise((resolve, reject) => {
    channel.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.type === 'status') status = message;
      if (message.type === 'reply' && message.id === 1) resolve(message);
    };
    socket.onmessage = async (event) => {
      const signal = JSON.parse(event.data);
      if (signal.session !== session) return;
      if (signal.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: signal.sdp });
      if (signal.type === 'candidate') {
        const line = signal.candidate.replace(/^a=/, '');
        await pc.addIceCandidate({ candidate: line, sdpMid: video.mid });
      }
      if (signal.type === 'close') reject(new Error('the desktop closed: ' + signal.reason));
    };
    socket.onclose = () => reject(new Error('the signalling link closed'));
  });
  pc.onicecandidate = (event) => {
    if (event.candidate && event.candidate.candidate) {
      send({ type: 'candidate', session, candidate: event.candidate.candidate });
    }
  };
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = async () => {
      // The browser hides why an upgrade failed; the same request as plain HTTP tells.
      const me = await fetch('/api/me');
      reject(new Error('no signalling link; /api/me answers ' + me.status + ' ' + await me.text()));
    };
  });
  channel.onopen = () => channel.send(JSON.stringify(
      { type: 'request', id: 1, op: 'stream', video: true, audio: true }));
  await pc.setLocalDescription(await pc.createOffer());
  send({ type: 'offer', session, desktop, sdp: pc.localDescription.sdp });
  reply = await replied;
  // The samples cover `seconds` from the first one that shows decoded video and played sound.
  const samples = [];
  const startBy = performance.now() + firstMediaMs;
  let end = null;
  while (performance.now() < (end === null ? startBy : end)) {
    await new Promise((resolve) => setTimeout(resolve, 500));
    const sample = { at: performance.now(), video: null, audio: null, codec: null };
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') sample.video = s;
      if (s.type === 'inbound-rtp' && s.kind === 'audio') sample.audio = s;
    });
    if (sample.video && sample.video.codecId) sample.codec = stats.get(sample.video.codecId).mimeType;
    samples.push(sample);
    if (end === null && sample.video && sample.video.framesDecoded > 0 && sample.audio &&
        sample.audio.totalSamplesReceived > 0) {
      end = performance.now() + seconds * 1000;
    }
  }
  send({ type: 'close', session, reason: 'done' });
  pc.close();
  return { status, reply, samples };
}

// A page the test serves itself has no address of its own, so chromium would count it as
// public and refuse its connections to loopback.
const browser = await launch(['--disable-features=LocalNetworkAccessChecks']);
try {
  const context = await browser.newContext();
  await context.addCookies([{ name: 'vl_token', value: token, url: cloud }]);
  const page = await context.newPage();
  await page.route(page_url, (route) => route.fulfill({
    contentType: 'text/html', body: '<!doctype html><title>media viewer</title>' }));
  await page.goto(page_url);
  const result = await page.evaluate(
      view, { desktop, codec, seconds: Number(seconds), firstMediaMs: kFirstMediaMs });
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  await browser.close();
}
