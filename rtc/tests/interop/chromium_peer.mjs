// Headless Chromium as an independent WebRTC peer for the interop tests, driven over
// stdin/stdout with JSON lines like the Python peer beside it.
//
// At start the page offers receive-only video and audio and a data channel "control", gathers
// its candidates and prints {"type":"offer","sdp"}; it then reads {"type":"answer","sdp"}.
// Channels it opens or accepts report {"event":"open"|"message"|"close","label",...}; a message
// report says whether the bytes were the pattern a sender of that size writes ("ok").
// Commands on stdin:
//   {"cmd":"open","label":L,...}                  open a channel; "ordered", "maxRetransmits"
//                                                 and "maxPacketLifeTime" as in the W3C API
//   {"cmd":"send","label":L,"binary":B,"size":N}  send N pattern bytes: byte i is i % 251, or
//                                                 for text the letter 'a' + i % 26
//   {"cmd":"close","label":L}                     close that channel
//   {"cmd":"stats"}                               report {"event":"stats","kind",...} for each
//                                                 inbound RTP stream (getStats())
//   {"cmd":"quit"}                                close the browser and exit
// Only loopback is used: the browser gathers on 127.0.0.1 and shows its addresses as they are.
import readline from 'node:readline';

import { launch } from '../../../tests/browser/browser.mjs';

// One flat object per line, spaced as the tests read it: "key": value, ...
function emit(obj) {
  const members = Object.entries(obj)
    .filter(([, value]) => value !== undefined)
    .map(([key, value]) => JSON.stringify(key) + ': ' + JSON.stringify(value));
  process.stdout.write('{' + members.join(', ') + '}\n');
}

// Everything below runs in the page.
function pageMain() {
  const pc = new RTCPeerConnection();
  const channels = new Map();
  const gathered = new Promise((resolve) => {
    pc.onicegatheringstatechange = () => {
      if (pc.iceGatheringState === 'complete') resolve();
    };
  });

  function pattern(size, binary) {
    if (binary) {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; ++i) bytes[i] = i % 251;
      return bytes.buffer;
    }
    let text = '';
    for (let i = 0; i < size; ++i) text += String.fromCharCode(97 + (i % 26));
    return text;
  }

  function isPattern(data) {
    if (typeof data === 'string') {
      for (let i = 0; i < data.length; ++i)
        if (data.charCodeAt(i) !== 97 + (i % 26)) return false;
      return true;
    }
    const bytes = new Uint8Array(data);
    for (let i = 0; i < bytes.length; ++i)
      if (bytes[i] !== i % 251) return false;
    return true;
  }

  function watch(ch) {
    ch.binaryType = 'arraybuffer';
    channels.set(ch.label, ch);
    const describe = () => ({
      label: ch.label,
      id: ch.id,
      ordered: ch.ordered,
      maxRetransmits: ch.maxRetransmits,
      maxPacketLifeTime: ch.maxPacketLifeTime,
    });
    // A channel the peer opened may be open already when it is announced; reported once.
    let reported = false;
    const opened = () => {
      if (!reported) window.emit({ event: 'open', ...describe() });
      reported = true;
    };
    ch.onopen = opened;
    if (ch.readyState === 'open') opened();
    ch.onmessage = (e) => {
      const binary = typeof e.data !== 'string';
      const size = binary ? e.data.byteLength : e.data.length;
      window.emit({ event: 'message', label: ch.label, binary, size, ok: isPattern(e.data) });
    };
    ch.onclose = () => window.emit({ event: 'close', label: ch.label });
    ch.onerror = (e) => window.emit({ event: 'error', label: ch.label, message: String(e.error) });
  }

  pc.ondatachannel = (e) => watch(e.channel);
  pc.ontrack = (e) => {
    // A sink, so the media plays as it would on a viewer's page.
    const element = document.createElement(e.track.kind);
    element.autoplay = true;
    element.muted = true;
    element.srcObject = new MediaStream([e.track]);
    document.body.appendChild(element);
  };
  pc.onconnectionstatechange = () => window.emit({ event: 'state', state: pc.connectionState });

  window.handle = async (cmd) => {
    try {
      if (cmd.type === 'answer') {
        await pc.setRemoteDescription({ type: 'answer', sdp: cmd.sdp });
      } else if (cmd.cmd === 'open') {
        const options = {};
        for (const key of ['ordered', 'maxRetransmits', 'maxPacketLifeTime'])
          if (key in cmd) options[key] = cmd[key];
        watch(pc.createDataChannel(cmd.label, options));
      } else if (cmd.cmd === 'send') {
        channels.get(cmd.label).send(pattern(cmd.size, cmd.binary));
      } else if (cmd.cmd === 'close') {
        channels.get(cmd.label).close();
      } else if (cmd.cmd === 'stats') {
        const stats = await pc.getStats();
        stats.forEach((s) => {
          if (s.type !== 'inbound-rtp') return;
          window.emit({
            event: 'stats',
            kind: s.kind,
            codec: s.codecId ? stats.get(s.codecId)?.mimeType : undefined,
            packetsReceived: s.packetsReceived,
            packetsLost: s.packetsLost,
            framesReceived: s.framesReceived,
            framesDecoded: s.framesDecoded,
            keyFramesDecoded: s.keyFramesDecoded,
            framesDropped: s.framesDropped,
            frameWidth: s.frameWidth,
            frameHeight: s.frameHeight,
            pliCount: s.pliCount,
            firCount: s.firCount,
            totalSamplesReceived: s.totalSamplesReceived,
            concealedSamples: s.concealedSamples,
            decoderImplementation: s.decoderImplementation,
          });
        });
      }
    } catch (e) {
      window.emit({ event: 'error', message: String(e) });
    }
  };

  (async () => {
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    watch(pc.createDataChannel('control'));
    await pc.setLocalDescription(await pc.createOffer());
    await Promise.race([gathered, new Promise((resolve) => setTimeout(resolve, 5000))]);
    window.emit({ type: 'offer', sdp: pc.localDescription.sdp });
  })();
}

const browser = await launch([
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
]);
const page = await browser.newPage();
page.on('pageerror', (e) => emit({ event: 'error', message: String(e) }));
await page.exposeFunction('emit', emit);
await page.setContent('<!doctype html><html><body></body></html>');
await page.evaluate(pageMain);

let quitting = false;
async function quit() {
  if (quitting) return;
  quitting = true;
  await browser.close().catch(() => {});
  process.exit(0);
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch {
    emit({ event: 'error', message: 'not JSON: ' + line });
    return;
  }
  if (cmd.cmd === 'quit') {
    quit();
    return;
  }
  page.evaluate((c) => window.handle(c), cmd).catch((e) => emit({ event: 'error', message: String(e) }));
});
lines.on('close', quit);
