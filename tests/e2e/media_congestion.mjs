// Headless chromium as a viewer that watches how the desktop's video fares on its path: it signals
// over the local desktop service's socket (the desktop is "local"), offers receive-only video with
// a "control" channel, asks for the stream, plays it, and samples what it received and decoded.
//
// Usage: node media_congestion.mjs SOCKET_PATH [CODEC]  (CODEC: h264, the default, or av1: the
// only video codec the viewer offers)
// Standard output: the line "ready" once video is decoded; then, after "stop" arrives on standard
// input (or it closes), one JSON line {"status", "reply", "samples": [...], "gaps": [...]}: each
// sample {"at": wall clock ms, "bytes", "headerBytes", "framesDecoded", "keyFramesDecoded",
// "freezeCount", "totalFreezesDuration", "packetsLost", "nackCount", "frameWidth"}, each gap
// {"at", "ms"} a pause of more than 200 ms between two frames shown; "longestGapMs", the longest
// pause between two frames shown once sampling began.
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { launch } = await import(path.join(here, '..', 'browser', 'browser.mjs'));
const { limitMs, loadAverage } =
    await import(path.join(here, '..', '..', 'proto', 'tests', 'time_limits.mjs'));

const [socketPath, codec = 'h264'] = process.argv.slice(2);
const session = 'congestion-' + Math.random().toString(16).slice(2);
const kReadyTimeoutMs = limitMs(30000);
const kSampleIntervalMs = 250;

// The page's side: everything runs in the browser; signals go out through window.signalOut.
async function view({ session, codec, readyTimeoutMs, sampleIntervalMs }) {
  const pc = new RTCPeerConnection();
  const video = pc.addTransceiver('video', { direction: 'recvonly' });
  const offered = RTCRtpReceiver.getCapabilities('video').codecs.filter(
      (c) => c.mimeType.toLowerCase() === 'video/' + codec ||
          c.mimeType.toLowerCase() === 'video/rtx');
  video.setCodecPreferences(offered);
  const channel = pc.createDataChannel('control');
  const state = { status: null, reply: null, samples: [], gaps: [], longestGapMs: 0 };
  window.viewerState = state;
  const element = document.createElement('video');
  element.muted = true;
  element.autoplay = true;
  document.body.appendChild(element);
  pc.ontrack = (event) => {
    element.srcObject = new MediaStream([event.track]);
    element.play().catch(() => {});
    let last = null;
    const shown = (now) => {
      if (last !== null && now - last > 200) state.gaps.push({ at: Date.now(), ms: now - last });
      if (last !== null && state.samples.length > 0) {
        state.longestGapMs = Math.max(state.longestGapMs, now - last);
      }
      last = now;
      element.requestVideoFrameCallback(shown);
    };
    element.requestVideoFrameCallback(shown);
  };
  window.signalIn = async (signal) => {
    if (signal.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: signal.sdp });
    if (signal.type === 'candidate') {
      const line = signal.candidate.replace(/^a=/, '');
      await pc.addIceCandidate({ candidate: line, sdpMid: video.mid });
    }
    if (signal.type === 'close') state.closed = signal.reason;
  };
  pc.onicecandidate = (event) => {
    if (event.candidate && event.candidate.candidate) {
      window.signalOut({ type: 'candidate', session, candidate: event.candidate.candidate });
    }
  };
  const replied = new Promise((resolve) => {
    channel.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.type === 'status') state.status = message;
      if (message.type === 'reply' && message.id === 1) resolve(message);
    };
  });
  channel.onopen = () => channel.send(JSON.stringify(
      { type: 'request', id: 1, op: 'stream', video: true, audio: false }));
  await pc.setLocalDescription(await pc.createOffer());
  window.signalOut({ type: 'offer', session, desktop: 'local', sdp: pc.localDescription.sdp });
  state.reply = await replied;

  const sample = async () => {
    const stats = await pc.getStats();
    let inbound = null;
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
    });
    if (!inbound) return null;
    return {
      at: Date.now(), bytes: inbound.bytesReceived, headerBytes: inbound.headerBytesReceived,
      framesDecoded: inbound.framesDecoded, keyFramesDecoded: inbound.keyFramesDecoded,
      freezeCount: inbound.freezeCount, totalFreezesDuration: inbound.totalFreezesDuration,
      packetsLost: inbound.packetsLost, nackCount: inbound.nackCount,
      frameWidth: inbound.frameWidth,
    };
  };
  const end = performance.now() + readyTimeoutMs;
  for (;;) {
    const s = await sample();
    if (s && s.framesDecoded > 0) break;
    if (performance.now() > end) {
      throw new Error('no video decoded within ' + readyTimeoutMs + ' ms: ' + JSON.stringify(s));
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  state.sampler = setInterval(async () => {
    const s = await sample();
    if (s) state.samples.push(s);
  }, sampleIntervalMs);
  pc.onconnectionstatechange = () => {
    if (pc.connectionState === 'failed') state.closed = 'connection failed';
  };
  window.finish = () => {
    clearInterval(state.sampler);
    pc.close();
    return { status: state.status, reply: state.reply, samples: state.samples, gaps: state.gaps,
             longestGapMs: state.longestGapMs, closed: state.closed || null };
  };
}

const link = net.createConnection(socketPath);
await new Promise((resolve, reject) => {
  link.once('connect', resolve);
  link.once('error', reject);
});
link.write('{"type":"signal"}\n');
const browser = await launch([
  '--disable-features=LocalNetworkAccessChecks,WebRtcHideLocalIpsWithMdns',
]);
try {
  const page = await browser.newPage();
  page.on('pageerror', (error) => process.stderr.write('page: ' + error + '\n'));
  await page.exposeFunction('signalOut', (signal) => {
    link.write(JSON.stringify(signal) + '\n');
  });
  readline.createInterface({ input: link }).on('line', (line) => {
    const signal = JSON.parse(line);
    if (signal.session !== session) return;
    page.evaluate((s) => window.signalIn(s), signal).catch(
        (error) => process.stderr.write('signal: ' + error + '\n'));
  });
  await page.setContent('<!doctype html><title>congestion viewer</title><body></body>');
  try {
    await page.evaluate(view, { session, codec, readyTimeoutMs: kReadyTimeoutMs,
                                sampleIntervalMs: kSampleIntervalMs });
  } catch (error) {
    throw new Error(`${error.message} (load average ${loadAverage()})`);
  }
  process.stdout.write('ready\n');
  await new Promise((resolve) => {
    const input = readline.createInterface({ input: process.stdin });
    input.on('line', (line) => { if (line.trim() === 'stop') resolve(); });
    input.on('close', resolve);
  });
  const result = await page.evaluate(() => window.finish());
  link.write(JSON.stringify({ type: 'close', session, reason: 'done' }) + '\n');
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  link.destroy();
  await browser.close();
}
