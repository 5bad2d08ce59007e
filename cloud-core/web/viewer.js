// The viewer: one desktop in the whole window over WebRTC, signalled through the cloud's /signal.
// Video and sound come from the desktop; the "control" channel carries stream and quality
// requests, mouse, wheel and keyboard input and the clipboard. Every attempt that fails ends with
// a reason, shown as "<Reason>. Reconnecting…", and the next one follows after a growing delay.
import * as diagnostics from './diagnostics.js';
import { installRemoteTouch } from './touch.js';

export const kSetupLimitMs = 20000;
export const kSignalPingMs = 25000;
export const kDisconnectGraceMs = 5000;
export const kRetryFirstMs = 1000;
export const kRetryMaxMs = 10000;
export const kRequestTimeoutMs = 35000;
export const kMaxPendingRequests = 512;
export const kMaxBufferedBytes = 262144;
export const kMoveHoldBytes = 4096;
export const kMoveHoldPending = 16;
// Counted in UTF-8 bytes, as the desktop counts its clipboard.
export const kPasteLimitBytes = 200 * 1024;
export const kCursorMaxPixels = 128;
export const kResizeSettleMs = 250;
export const kWheelPixelsPerLine = 40;
export const kLocalPointerQuietMs = 150;
export const VIDEO_CODECS = ['video/av1', 'video/h265', 'video/h264'];
export const REPAIR_CODECS = /(rtx|red|ulpfec)$/;
export const CODEC_NAMES = { av1: 'AV1', h265: 'H.265', h264: 'H.264' };

export const QUALITY_PRESETS = [
  { value: 'low', label: 'Low quality', quality: 30, max_bitrate: 2000000 },
  { value: 'balanced', label: 'Balanced', quality: 60, max_bitrate: 8000000 },
  { value: 'high', label: 'High quality', quality: 80, max_bitrate: 20000000 },
  { value: 'best', label: 'Best quality', quality: 95, max_bitrate: 50000000 },
];

export const MODIFIERS = {
  macos: [['control', '⌃', 'Control'], ['alt', '⌥', 'Option'], ['shift', '⇧', 'Shift'],
          ['meta', '⌘', 'Command']],
  windows: [['control', 'Ctrl', 'Control'], ['meta', 'Win', 'Windows'], ['alt', 'Alt', 'Alt'],
            ['shift', 'Shift', 'Shift']],
  linux: [['control', 'Ctrl', 'Control'], ['meta', 'Super', 'Super'], ['alt', 'Alt', 'Alt'],
          ['shift', 'Shift', 'Shift']],
};
const MODIFIER_NAMES = new Set(['shift', 'control', 'alt', 'meta']);
const BUTTONS = [['left', 1], ['right', 2], ['middle', 4]];

const KEY_NAMES = {
  Enter: 'enter', NumpadEnter: 'kpenter', Tab: 'tab', Escape: 'escape', Backspace: 'backspace',
  Delete: 'delete', Space: 'space', ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left',
  ArrowRight: 'right', Home: 'home', End: 'end', PageUp: 'pageup', PageDown: 'pagedown',
  ShiftLeft: 'shift', ShiftRight: 'shift', ControlLeft: 'control', ControlRight: 'control',
  AltLeft: 'alt', AltRight: 'alt', MetaLeft: 'meta', MetaRight: 'meta', CapsLock: 'capslock',
  Backquote: '`', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\',
  Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/', NumpadDecimal: 'kp.',
  NumpadDivide: 'kp/', NumpadMultiply: 'kp*', NumpadSubtract: 'kp-', NumpadAdd: 'kp+',
  NumpadEqual: 'kp=',
};

// The desktop's key name for a physical key code, or null for keys that are not sent.
export function keyName(code) {
  if (Object.hasOwn(KEY_NAMES, code)) return KEY_NAMES[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  if ((m = /^Digit([0-9])$/.exec(code))) return m[1];
  if ((m = /^Numpad([0-9])$/.exec(code))) return `kp${m[1]}`;
  if ((m = /^F([1-9]|1[0-2])$/.exec(code))) return `f${m[1]}`;
  return null;
}

export const retryDelay = (failures) =>
  Math.min(kRetryFirstMs * 2 ** Math.max(0, failures - 1), kRetryMaxMs);

const utf8Bytes = (text) => new TextEncoder().encode(text).length;
const capitalise = (text) => {
  const s = String(text ?? '');
  return s ? s[0].toUpperCase() + s.slice(1) : s;
};
const isMac = /Mac/.test(navigator.platform || navigator.userAgent);
const $ = (id) => document.getElementById(id);

function sessionId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The viewed screen and what the viewer knows of its input; `host` is the app's side.
const view = {
  screen: null, host: null, preset: 'balanced', pressedKeys: new Map(), buttons: 0,
  held: new Set(), lastPoint: null, pendingMove: null, frame: 0, heldPaste: null,
  remoteClipboard: null, cursor: null, cursorToken: 0, localMoveAt: 0, mouseOver: false,
  resizeTimer: null, removeTouch: null, wheel: { x: 0, y: 0 }, logical: null,
};

const viewed = (screen) => view.screen === screen;

// --- Connection ---------------------------------------------------------------------------------

export function connect(screen) {
  const host = view.host;
  if (!host || !host.canConnect(screen) || screen.connection) return;
  clearTimeout(screen.retry);
  screen.retry = null;
  const c = {
    screen, session: sessionId(), socket: null, pc: null, channel: null, pending: new Map(),
    nextId: 1, early: [], answered: false, ended: false, connected: false, timers: [],
    setup: null, ping: null, grace: null,
  };
  screen.connection = c;
  const url = `${location.origin.replace(/^http/, 'ws')}/signal`;
  c.socket = new WebSocket(url);
  c.setup = setTimeout(() => endAttempt(c, 'timed out'), kSetupLimitMs);
  c.ping = setInterval(() => signal(c, { type: 'ping' }), kSignalPingMs);
  host.setNotice(screen, `Connecting to ${screen.computer?.name ?? ''}…`);
  c.socket.addEventListener('message', (event) => {
    if (typeof event.data !== 'string') return;
    onSignal(c, event.data).catch((error) => endAttempt(c, error?.message || String(error)));
  });
  c.socket.addEventListener('close', () => {
    if (!c.connected) endAttempt(c, 'lost the connection to the cloud');
  });
}

// Connects a screen that has neither an attempt nor a retry waiting (after the list changed).
export function resume(screen) {
  if (!screen.connection && !screen.retry) connect(screen);
}

function signal(c, message) {
  if (c.socket && c.socket.readyState === WebSocket.OPEN) c.socket.send(JSON.stringify(message));
}

async function onSignal(c, text) {
  if (c.ended) return;
  const message = JSON.parse(text);
  if (message.type === 'ice_servers') {
    if (!c.pc) await offer(c, message.servers || []);
    return;
  }
  if (message.session !== c.session) return;
  if (message.type === 'answer') {
    await c.pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
    c.answered = true;
    for (const candidate of c.early.splice(0)) await addCandidate(c, candidate);
  } else if (message.type === 'candidate') {
    if (c.answered) await addCandidate(c, message.candidate);
    else c.early.push(message.candidate);
  } else if (message.type === 'close') {
    endAttempt(c, message.reason || 'the desktop closed the session');
  }
}

function addCandidate(c, candidate) {
  if (c.ended || !c.pc) return undefined;
  return c.pc.addIceCandidate({ candidate: String(candidate).replace(/^a=/, ''),
                                sdpMLineIndex: 0 });
}

// The video codecs in order of preference, then the repair codecs; null when none is offered.
export function codecPreference(codecs) {
  const chosen = [];
  for (const type of VIDEO_CODECS)
    chosen.push(...codecs.filter((codec) => codec.mimeType.toLowerCase() === type));
  if (!chosen.length) return null;
  return chosen.concat(codecs.filter((codec) => REPAIR_CODECS.test(codec.mimeType.toLowerCase())));
}

async function offer(c, servers) {
  const pc = new RTCPeerConnection({ iceServers: servers });
  c.pc = pc;
  const video = pc.addTransceiver('video', { direction: 'recvonly' });
  const capabilities = window.RTCRtpReceiver?.getCapabilities?.('video');
  if (video.setCodecPreferences && capabilities) {
    const codecs = codecPreference(capabilities.codecs);
    if (codecs) video.setCodecPreferences(codecs);
  }
  pc.addTransceiver('audio', { direction: 'recvonly' });
  const channel = pc.createDataChannel('control');
  channel.binaryType = 'arraybuffer';
  channel.addEventListener('open', () => {
    if (c.ended) return;
    c.channel = channel;
    sendQuality(c.screen);
    sendStream(c.screen);
  });
  channel.addEventListener('close', () => endAttempt(c, 'the desktop closed the session'));
  channel.addEventListener('message', (event) => {
    if (typeof event.data === 'string') onMessage(c, event.data);
  });
  pc.addEventListener('icecandidate', (event) => {
    if (event.candidate && event.candidate.candidate)
      signal(c, { type: 'candidate', session: c.session, candidate: event.candidate.candidate });
  });
  const stream = new MediaStream();
  pc.addEventListener('track', (event) => {
    if (event.track.kind === 'video') {
      if ('jitterBufferTarget' in event.receiver) event.receiver.jitterBufferTarget = 0;
      if ('playoutDelayHint' in event.receiver) event.receiver.playoutDelayHint = 0;
    }
    stream.addTrack(event.track);
    const element = c.screen.video;
    element.srcObject = stream;
    element.play().catch(() => {
      element.muted = true;
      element.play().catch(() => {});
    });
  });
  pc.addEventListener('connectionstatechange', () => {
    const now = pc.connectionState;
    diagnostics.connectivity(now);
    if (c.ended) return;
    if (now !== 'disconnected') {
      clearTimeout(c.grace);
      c.grace = null;
    }
    if (now === 'connected') {
      c.connected = true;
      clearTimeout(c.setup);
      c.screen.failures = 0;
    } else if (now === 'disconnected') {
      if (!c.grace) c.grace = setTimeout(() => endAttempt(c, 'connection lost'), kDisconnectGraceMs);
    } else if (now === 'failed') {
      endAttempt(c, 'connection failed');
    }
  });
  await pc.setLocalDescription(await pc.createOffer());
  if (c.ended) return;
  signal(c, { type: 'offer', session: c.session, desktop: c.screen.id,
              sdp: pc.localDescription.sdp });
}

// Ends an attempt once; while it is still the screen's own, counts a failure and schedules the
// next one.
export function endAttempt(c, reason) {
  if (!c || c.ended) return;
  c.ended = true;
  const screen = c.screen;
  clearTimeout(c.setup);
  clearInterval(c.ping);
  clearTimeout(c.grace);
  for (const timer of c.pending.values()) clearTimeout(timer);
  c.pending.clear();
  if (viewed(screen) && screen.connection === c) releaseAll();
  signal(c, { type: 'close', session: c.session, reason });
  c.socket?.close();
  c.pc?.close();
  c.channel = null;
  if (screen.connection !== c) return;
  screen.connection = null;
  hidePointer();
  screen.video.srcObject = null;
  if (viewed(screen)) $('viewer-status').textContent = '';
  if (reason === 'screen closed') return;
  screen.failures = (screen.failures || 0) + 1;
  view.host?.setNotice(screen, `${capitalise(reason)}. Reconnecting…`);
  clearTimeout(screen.retry);
  screen.retry = setTimeout(() => {
    screen.retry = null;
    connect(screen);
  }, retryDelay(screen.failures));
}

// --- Requests -----------------------------------------------------------------------------------

const busy = (c) =>
  c.channel.bufferedAmount > kMoveHoldBytes || c.pending.size >= kMoveHoldPending;

// Sends one request on the open channel; false when it could not be sent.
export function request(screen, op, fields) {
  const c = screen?.connection;
  if (!c || c.ended || !c.channel || c.channel.readyState !== 'open') return false;
  if (c.pending.size >= kMaxPendingRequests || c.channel.bufferedAmount > kMaxBufferedBytes) {
    endAttempt(c, 'controller is sending faster than the desktop can receive');
    return false;
  }
  const id = c.nextId++;
  c.pending.set(id, setTimeout(() => {
    c.pending.delete(id);
    if (viewed(screen)) showError('The desktop did not complete the operation');
  }, kRequestTimeoutMs));
  c.channel.send(JSON.stringify({ type: 'request', id, op, ...fields }));
  return true;
}

const input = (events) => request(view.screen, 'input', { events });

function showError(text) {
  if (view.screen) view.host?.setNotice(view.screen, text);
}

function onMessage(c, text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  const screen = c.screen;
  if (message.type === 'reply') {
    clearTimeout(c.pending.get(message.id));
    c.pending.delete(message.id);
    if (message.ok === false) {
      const error = message.error || 'The desktop rejected the operation';
      diagnostics.operationFailure(error, { id: message.id });
      if (viewed(screen)) showError(capitalise(error));
    }
  } else if (message.type === 'status') {
    screen.status = message;
    if (viewed(screen)) showStatus(message);
  } else if (message.type === 'clipboard') {
    view.remoteClipboard = String(message.text ?? '');
    navigator.clipboard?.writeText?.(view.remoteClipboard).catch(() => {});
  } else if (message.type === 'cursor') {
    if (viewed(screen)) showCursor(message.cursor);
  }
}

function showStatus(status) {
  if (status.screen?.width > 0 && status.screen?.height > 0)
    view.logical = { width: status.screen.width, height: status.screen.height };
  const codec = String(status.codec ?? '');
  $('viewer-status').textContent = [CODEC_NAMES[codec.toLowerCase()] ?? codec, status.encoder,
    `${status.width}×${status.height}`].filter(Boolean).join(' · ');
  const preset = QUALITY_PRESETS.find((p) => p.quality === status.quality?.quality &&
                                             p.max_bitrate === status.max_bitrate);
  $('viewer-quality').value = preset ? preset.value : '';
}

function sendStream(screen) {
  return request(screen, 'stream', { video: true, audio: viewed(screen) && !screen.video.muted });
}

function sendQuality(screen) {
  if (!screen) return false;
  const preset = QUALITY_PRESETS.find((p) => p.value === view.preset) ?? QUALITY_PRESETS[1];
  const status = screen.status;
  let native = null;
  if (status?.width > 0 && status?.height > 0) {
    const scale = status.quality?.scale > 0 ? status.quality.scale : 1;
    native = { width: status.width / scale, height: status.height / scale };
  } else if (screen.computer?.width > 0 && screen.computer?.height > 0) {
    native = { width: screen.computer.width, height: screen.computer.height };
  }
  let scale = 1;
  if (native) {
    const box = $('stage').getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    scale = Math.max(0.1, Math.min(1, box.width * ratio / native.width,
                                   box.height * ratio / native.height));
  }
  return request(screen, 'quality', { quality: preset.quality, max_bitrate: preset.max_bitrate,
                                      scale, local_cursor: true, fps: 0 });
}

// --- Pointer and wheel --------------------------------------------------------------------------

function logicalSize() {
  const screen = view.screen;
  if (view.logical) return view.logical;
  const c = screen?.computer;
  if (c?.width > 0 && c?.height > 0) return { width: c.width, height: c.height };
  return null;
}

// The video's picture inside its element, letterboxed to the screen's aspect ratio.
function picture() {
  const video = view.screen.video;
  const box = video.getBoundingClientRect();
  const size = logicalSize();
  const ratio = video.videoWidth > 0 && video.videoHeight > 0
    ? video.videoWidth / video.videoHeight
    : size ? size.width / size.height : box.width / Math.max(1, box.height);
  let width = box.width;
  let height = box.height;
  if (width / Math.max(1, height) > ratio) width = height * ratio;
  else height = width / ratio;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2,
           width, height };
}

// A point in the page to the desktop's logical pixels.
export function mapPoint(fx, fy, size) {
  const axis = (f, n) => Math.min(n - 1, Math.max(0, Math.floor(f * n)));
  return { x: axis(fx, size.width), y: axis(fy, size.height) };
}

function pointAt(clientX, clientY) {
  const size = logicalSize();
  if (!size) return null;
  const p = picture();
  return mapPoint((clientX - p.left) / Math.max(1, p.width), (clientY - p.top) / Math.max(1, p.height),
                  size);
}

function processPointer(event) {
  const at = pointAt(event.clientX, event.clientY);
  const events = [];
  if (at && (!view.lastPoint || at.x !== view.lastPoint.x || at.y !== view.lastPoint.y))
    events.push({ type: 'move', x: at.x, y: at.y });
  const buttons = event.buttons ?? 0;
  for (const [button, bit] of BUTTONS) {
    if ((buttons & bit) !== (view.buttons & bit))
      events.push({ type: 'button', button, down: (buttons & bit) !== 0 });
  }
  if (!events.length) return;
  if (!input(events)) return;
  if (at) view.lastPoint = at;
  const released = view.buttons !== 0 && buttons === 0;
  view.buttons = buttons;
  if (released) releaseModifiers();
}

function flushMove() {
  cancelAnimationFrame(view.frame);
  view.frame = 0;
  const event = view.pendingMove;
  view.pendingMove = null;
  if (event) processPointer(event);
}

function onFrame() {
  view.frame = 0;
  const c = view.screen?.connection;
  if (!view.pendingMove) return;
  if (c?.channel && busy(c)) {
    view.frame = requestAnimationFrame(onFrame);
    return;
  }
  flushMove();
}

const mouse = (event) => event.pointerType !== 'touch';

function onPointerDown(event) {
  if (!mouse(event)) return;
  event.preventDefault();
  flushMove();
  $('stage').focus();
  $('stage').setPointerCapture?.(event.pointerId);
  processPointer(event);
}

function onPointerUp(event) {
  if (!mouse(event)) return;
  event.preventDefault();
  flushMove();
  processPointer(event);
}

function onPointerMove(event) {
  if (!mouse(event)) return;
  view.localMoveAt = performance.now();
  view.pendingMove = event;
  if (!view.frame) view.frame = requestAnimationFrame(onFrame);
}

function onPointerCancel() {
  const events = [];
  for (const [button, bit] of BUTTONS)
    if (view.buttons & bit) events.push({ type: 'button', button, down: false });
  view.buttons = 0;
  if (events.length) input(events);
}

// Wheel deltas to lines, with the fractions kept for the next event.
export function wheelLines(remainder, event, stageHeight) {
  const factor = event.deltaMode === 1 ? 1
    : event.deltaMode === 2 ? stageHeight / kWheelPixelsPerLine : 1 / kWheelPixelsPerLine;
  const x = remainder.x + event.deltaX * factor;
  const y = remainder.y + event.deltaY * factor;
  const dx = Math.trunc(x);
  const dy = Math.trunc(y);
  remainder.x = x - dx;
  remainder.y = y - dy;
  return { dx, dy };
}

function onWheel(event) {
  event.preventDefault();
  const { dx, dy } = wheelLines(view.wheel, event, $('stage').clientHeight);
  if (dx || dy) input([{ type: 'scroll', dx, dy }]);
}

// --- Keyboard and paste -------------------------------------------------------------------------

function pressKey(name) {
  if (view.held.has(name)) {
    view.held.delete(name);  // taken over by the keyboard
    renderModifiers();
    return true;
  }
  return input([{ type: 'key', key: name, down: true }]);
}

function onKeyDown(event) {
  const name = keyName(event.code);
  if (!name) return;
  if ((event.ctrlKey || event.metaKey) && name === 'v') {
    if (event.repeat) return;
    // Held back so that the paste event sends the clipboard first.
    view.heldPaste = { code: event.code, name };
    setTimeout(() => sendHeldPaste(), 0);
    return;
  }
  event.preventDefault();
  if (event.repeat) return;
  if (name === 'capslock') {
    input([{ type: 'key', key: name, down: true }, { type: 'key', key: name, down: false }]);
    return;
  }
  if (pressKey(name)) view.pressedKeys.set(event.code, name);
}

function sendHeldPaste() {
  const held = view.heldPaste;
  view.heldPaste = null;
  if (held && pressKey(held.name)) view.pressedKeys.set(held.code, held.name);
}

function onKeyUp(event) {
  const name = keyName(event.code);
  if (!name) return;
  event.preventDefault();
  if (name === 'capslock') {
    if (isMac) input([{ type: 'key', key: name, down: true }, { type: 'key', key: name, down: false }]);
    return;
  }
  if (!view.pressedKeys.has(event.code)) return;
  view.pressedKeys.delete(event.code);
  if ([...view.pressedKeys.values()].includes(name)) return;
  input([{ type: 'key', key: name, down: false }]);
  if (name === 'meta') {
    const others = [...new Set(view.pressedKeys.values())];
    view.pressedKeys.clear();
    if (others.length) input(others.map((key) => ({ type: 'key', key, down: false })));
  }
  if (!MODIFIER_NAMES.has(name)) releaseModifiers();
}

function onPaste(event) {
  event.preventDefault();
  const text = event.clipboardData?.getData('text/plain') ?? '';
  if (utf8Bytes(text) > kPasteLimitBytes) {
    view.heldPaste = null;
    showError('The clipboard holds too much text to paste there (over 200 KB)');
    return;
  }
  if (text && text !== view.remoteClipboard) {
    if (request(view.screen, 'clipboard', { content: { text } })) view.remoteClipboard = text;
  }
  sendHeldPaste();
}

// --- Modifier toolbar ---------------------------------------------------------------------------

function renderModifiers() {
  for (const button of $('viewer-modifiers').querySelectorAll('button'))
    button.setAttribute('aria-pressed', String(view.held.has(button.dataset.key)));
}

function buildModifiers(os) {
  const group = $('viewer-modifiers');
  group.replaceChildren();
  for (const [key, label, name] of MODIFIERS[os] ?? []) {
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.key = key;
    button.textContent = label;
    button.title = name;
    button.setAttribute('aria-label', name);
    button.setAttribute('aria-pressed', 'false');
    button.addEventListener('mousedown', (event) => event.preventDefault());
    button.addEventListener('click', () => {
      if (view.held.has(key)) {
        view.held.delete(key);
        input([{ type: 'key', key, down: false }]);
      } else if (![...view.pressedKeys.values()].includes(key) &&
                 input([{ type: 'key', key, down: true }])) {
        view.held.add(key);
      }
      renderModifiers();
      $('stage').focus();
    });
    group.append(button);
  }
}

function releaseModifiers() {
  if (!view.held.size) return;
  const keys = [...view.held];
  view.held.clear();
  renderModifiers();
  input(keys.map((key) => ({ type: 'key', key, down: false })));
}

// Releases every pressed key and button and the held modifiers on the desktop.
export function releaseAll() {
  cancelAnimationFrame(view.frame);
  view.frame = 0;
  view.pendingMove = null;
  view.heldPaste = null;
  const events = [];
  for (const key of new Set([...view.pressedKeys.values(), ...view.held]))
    events.push({ type: 'key', key, down: false });
  for (const [button, bit] of BUTTONS)
    if (view.buttons & bit) events.push({ type: 'button', button, down: false });
  view.pressedKeys.clear();
  view.held.clear();
  view.buttons = 0;
  view.lastPoint = null;
  renderModifiers();
  if (events.length && view.screen) input(events);
}

// --- Remote pointer -----------------------------------------------------------------------------

function hidePointer() {
  const image = $('viewer-pointer');
  if (image) image.hidden = true;
}

function placePointer() {
  const image = $('viewer-pointer');
  const cursor = view.cursor;
  const size = logicalSize();
  if (!image || !cursor || !size || !cursor.url || view.mouseOver ||
      performance.now() - view.localMoveAt < kLocalPointerQuietMs) {
    hidePointer();
    return;
  }
  const p = picture();
  const stage = $('stage').getBoundingClientRect();
  image.style.left = `${p.left - stage.left + (cursor.x / size.width) * p.width - cursor.hx}px`;
  image.style.top = `${p.top - stage.top + (cursor.y / size.height) * p.height - cursor.hy}px`;
  image.hidden = false;
}

function showCursor(cursor) {
  const stage = $('stage');
  const token = ++view.cursorToken;
  if (!cursor) {
    view.cursor = null;
    stage.style.cursor = 'none';
    hidePointer();
    return;
  }
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, Math.round(Number(v) || 0)));
  const width = clamp(cursor.width, 1, kCursorMaxPixels);
  const height = clamp(cursor.height, 1, kCursorMaxPixels);
  const hx = clamp(cursor.hotspot_x, 0, width - 1);
  const hy = clamp(cursor.hotspot_y, 0, height - 1);
  const image = new Image();
  image.src = `data:image/png;base64,${cursor.png}`;
  image.decode().then(() => {
    if (token !== view.cursorToken) return;
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    canvas.getContext('2d').drawImage(image, 0, 0, width, height);
    const url = canvas.toDataURL('image/png');
    stage.style.cursor = `url(${url}) ${hx} ${hy}, default`;
    view.cursor = { x: cursor.x, y: cursor.y, hx, hy, url };
    const pointer = $('viewer-pointer');
    pointer.src = url;
    placePointer();
  }).catch(() => {});
  if (view.cursor) Object.assign(view.cursor, { x: cursor.x, y: cursor.y });
}

// --- Touch bar and on-screen keyboard ----------------------------------------------------------

const keyboard = { composing: false, resize: null };

function keyboardOpen(open) {
  const form = $('keyboard');
  form.hidden = !open;
  $('keyboard-error').textContent = '';
  const fit = () => {
    const viewport = window.visualViewport;
    $('viewer').style.height = viewport ? `${viewport.height}px` : '';
  };
  if (open) {
    keyboard.resize = fit;
    window.visualViewport?.addEventListener('resize', fit);
    fit();
    $('keyboard-text').focus();
  } else {
    if (keyboard.resize) window.visualViewport?.removeEventListener('resize', keyboard.resize);
    keyboard.resize = null;
    $('viewer').style.height = '';
  }
}

// Types the field's text (and Enter) on the desktop; the text stays when it was not sent.
function typeText(enter) {
  if (keyboard.composing) return;
  const field = $('keyboard-text');
  const text = field.value;
  const events = text ? [{ type: 'text', text }] : [];
  if (enter) events.push({ type: 'key', key: 'enter', down: true }, { type: 'key', key: 'enter', down: false });
  if (!events.length) return;
  const missing = view.screen?.computer?.missing ?? [];
  let error = '';
  if (!view.host?.canControl()) {
    error = 'Keyboard input was not sent: this sign-in can only view. Your text is still here.';
  } else if (Array.isArray(missing) && missing.includes('accessibility')) {
    error = 'Keyboard input was not sent: the computer is view only until Accessibility is on ' +
            'there. Your text is still here.';
  } else if (!input(events)) {
    error = 'Keyboard input was not sent: the remote connection is closed or busy. Your text is ' +
            'still here; reconnect and try again.';
    diagnostics.log(2, 'control', error);
  }
  $('keyboard-error').textContent = error;
  if (error) return;
  field.value = '';
  $('keyboard-type').disabled = true;
  field.focus();
}

let touchBarReady = false;
function setupTouchBar() {
  if (touchBarReady) return;
  touchBarReady = true;
  $('touch-paste').addEventListener('click', async () => {
    let text = null;
    try {
      text = await navigator.clipboard.readText();
    } catch { /* opens the keyboard below */ }
    if (text === null || !input([{ type: 'text', text }])) keyboardOpen(true);
  });
  $('touch-keyboard').addEventListener('click', () => keyboardOpen($('keyboard').hidden));
  const field = $('keyboard-text');
  field.addEventListener('input', () => { $('keyboard-type').disabled = !field.value; });
  field.addEventListener('compositionstart', () => { keyboard.composing = true; });
  field.addEventListener('compositionend', () => { keyboard.composing = false; });
  $('keyboard').addEventListener('submit', (event) => {
    event.preventDefault();
    typeText(false);
  });
  $('keyboard-enter').addEventListener('click', () => typeText(true));
}

// --- Opening and closing ------------------------------------------------------------------------

const listeners = [
  ['pointerdown', onPointerDown], ['pointerup', onPointerUp], ['pointermove', onPointerMove],
  ['pointercancel', onPointerCancel], ['wheel', onWheel, { passive: false }],
  ['keydown', onKeyDown], ['keyup', onKeyUp], ['paste', onPaste],
  ['blur', () => releaseAll()], ['contextmenu', (e) => e.preventDefault()],
  ['selectstart', (e) => e.preventDefault()],
  ['mousedown', (e) => { if (e.button === 1) e.preventDefault(); }],
  ['pointerenter', (e) => { if (mouse(e)) { view.mouseOver = true; hidePointer(); } }],
  ['pointerleave', (e) => { if (mouse(e)) { view.mouseOver = false; placePointer(); } }],
];
const resizeObserver = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
  clearTimeout(view.resizeTimer);
  view.resizeTimer = setTimeout(() => sendQuality(view.screen), kResizeSettleMs);
}) : null;

function setupControls() {
  const select = $('viewer-quality');
  if (!select.options.length) {
    for (const preset of QUALITY_PRESETS) select.append(new Option(preset.label, preset.value));
    select.addEventListener('change', () => {
      view.preset = select.value || 'balanced';
      sendQuality(view.screen);
    });
    $('viewer-sound').addEventListener('click', () => {
      const screen = view.screen;
      if (!screen) return;
      screen.video.muted = !screen.video.muted;
      if (!screen.video.muted) screen.video.play().catch(() => {});
      $('viewer-sound').textContent = screen.video.muted ? 'Unmute' : 'Mute';
      sendStream(screen);
    });
    const pointer = document.createElement('img');
    pointer.id = 'viewer-pointer';
    pointer.className = 'pointer';
    pointer.alt = '';
    pointer.hidden = true;
    $('stage').append(pointer);
  }
  select.hidden = false;
  $('viewer-sound').hidden = false;
}

// Opens the viewer on a screen; `host` tells whether the screen may connect and shows notices.
export function open(screen, host) {
  view.host = host;
  view.screen = screen;
  view.preset = 'balanced';
  view.logical = null;
  view.wheel = { x: 0, y: 0 };
  setupControls();
  setupTouchBar();
  $('touch-bar').hidden = false;
  $('viewer-quality').value = 'balanced';
  buildModifiers(screen.computer?.os);
  updatePermissions(screen);
  const stage = $('stage');
  stage.prepend(screen.video);
  for (const [name, handler, options] of listeners) stage.addEventListener(name, handler, options);
  resizeObserver?.observe(stage);
  view.removeTouch = installRemoteTouch(stage, screen.video, {
    move: (at) => touchAt(at, false), click: (at) => touchAt(at, true), placed: placePointer,
    aspect: () => { const s = logicalSize(); return s ? s.width / s.height : 0; } });
  screen.video.muted = true;
  $('viewer-sound').textContent = 'Unmute';
  sendQuality(screen);
  if (screen.status) showStatus(screen.status);
  connect(screen);
}

function touchAt(at, click) {
  const size = logicalSize();
  if (!size) return;
  const p = mapPoint(at.x, at.y, size);
  const events = [{ type: 'move', x: p.x, y: p.y }];
  if (click) events.push({ type: 'button', button: 'left', down: true },
                         { type: 'button', button: 'left', down: false });
  if (input(events)) view.lastPoint = p;
  if (view.cursor) Object.assign(view.cursor, p);
  if (click) releaseModifiers();
}

export function updatePermissions(screen) {
  if (!viewed(screen)) return;
  const missing = Array.isArray(screen.computer?.missing) ? screen.computer.missing : [];
  const line = $('viewer-view-only');
  line.textContent = 'View only until Accessibility is on there';
  line.hidden = !missing.includes('accessibility');
}

// Closes the viewer: releases input, stops the screen's attempt and gives its video back.
export function close() {
  const screen = view.screen;
  if (!screen) return;
  view.removeTouch?.();
  view.removeTouch = null;
  keyboardOpen(false);
  $('touch-bar').hidden = true;
  releaseAll();
  const stage = $('stage');
  for (const [name, handler, options] of listeners) stage.removeEventListener(name, handler, options);
  resizeObserver?.unobserve(stage);
  clearTimeout(view.resizeTimer);
  screen.video.muted = true;
  view.remoteClipboard = null;
  view.cursor = null;
  view.cursorToken++;
  stage.style.cursor = '';
  hidePointer();
  stop(screen);
  screen.video.remove();
  $('viewer-status').textContent = '';
  $('viewer-modifiers').replaceChildren();
  view.screen = null;
}

// Ends the screen's attempt and cancels its retry.
export function stop(screen) {
  clearTimeout(screen.retry);
  screen.retry = null;
  endAttempt(screen.connection, 'screen closed');
}
