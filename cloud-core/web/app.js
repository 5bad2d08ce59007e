// The browser app: sign-in, the account's computers with live encrypted thumbnails, pairing codes
// for new computers and agents, and access management. Every text that comes from the cloud or a
// desktop is set with textContent, never parsed as HTML.
import * as diagnostics from './diagnostics.js';
import * as viewer from './viewer.js';

const SETUP_APPS = document.documentElement.dataset.setup === 'true';
const HOSTED_HOST = 'cloud.vornalith.com';
const LIST_ORIGIN = 'https://lists.vornalith.com';
const kPollMs = 3000;
const kPingMs = 25000;
const kThumbnailRetryMs = 3000;
const OS_NAMES = { macos: 'macOS', windows: 'Windows', linux: 'Linux' };
const PERMISSIONS = { screen_recording: 'Screen Recording', accessibility: 'Accessibility' };
const BUSY_LABELS = { pair: 'Pairing…', revoke: 'Revoking…', signout: 'Signing out…' };

const $ = (id) => document.getElementById(id);
const encoder = new TextEncoder();

const state = {
  me: null,
  desktops: [],
  tokens: [],
  screens: new Map(),
  viewer: null,
  thumbnails: null,
  thumbnailPing: null,
  thumbnailRetry: null,
  emailUpdates: '',
  question: null,
  busy: new Map(),
  errors: new Map(),
  revokeErrorId: null,
  pollError: '',
  polling: false,
  pollTimer: null,
  tokenIds: null,
};

export const capitalise = (text) => {
  const s = String(text ?? '');
  return s ? s[0].toUpperCase() + s.slice(1) : s;
};

function randomId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function base64(buffer) {
  let text = '';
  for (const byte of new Uint8Array(buffer)) text += String.fromCharCode(byte);
  return btoa(text);
}

const unbase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

const isAdmin = () => !!(state.me && (state.me.scopes || []).includes('admin'));

// One request to the cloud's API: JSON in, JSON (or null) out; a non-2xx answer throws an error
// with the answer's text and its status. A 401 ends the sign-in it was sent under, and only that
// one.
async function api(method, path, body) {
  const me = state.me;
  const init = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  const text = await response.text();
  if (response.status === 401 && me && me === state.me) signedOut();
  if (!response.ok) {
    const error = new Error(text || response.statusText);
    error.status = response.status;
    throw error;
  }
  return text ? JSON.parse(text) : null;
}

function showScreen(name) {
  for (const id of ['sign-in', 'home', 'viewer']) $(id).hidden = id !== name;
  if (name === 'home') renderEmailUpdates();
}

// Start: ask who we are; the provider link or the code form; signed in or not.
async function start() {
  let answer;
  let status;
  try {
    const response = await fetch('/api/me', { credentials: 'same-origin' });
    status = response.status;
    const text = await response.text();
    try { answer = text ? JSON.parse(text) : {}; } catch { answer = {}; }
  } catch (error) {
    $('code-form').hidden = false;
    $('sign-in-error').textContent = `Cannot reach the cloud: ${error.message}`;
    showScreen('sign-in');
    return;
  }
  const oidc = answer.oidc === true;
  $('provider').hidden = !oidc;
  $('code-form').hidden = oidc;
  if (status >= 200 && status < 300 && (!oidc || answer.user_account === true)) {
    $('sign-in-error').textContent = '';
    signedIn(answer);
  } else {
    showScreen('sign-in');
  }
}

$('code-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = $('code-submit');
  button.disabled = true;
  $('sign-in-error').textContent = '';
  try {
    await api('POST', '/api/redeem', { code: $('code').value, cookie: true });
    $('code').value = '';
    await start();
  } catch (error) {
    $('sign-in-error').textContent = capitalise(error.message);
  } finally {
    button.disabled = false;
  }
});

async function signedIn(me) {
  state.me = me;
  const admin = isAdmin();
  $('add-toggle').hidden = !admin;
  $('access').hidden = !admin;
  $('empty').textContent = admin ? 'Add a computer to see its screen here.'
                                 : 'No computers are online. An admin of this cloud can add one.';
  if (me.email_updates) {
    state.emailUpdates = 'asked';
    state.question = me.email_updates;
    $('email-updates-box').checked = false;
    $('email-updates-box').disabled = false;
    $('email-updates-state').textContent = '';
  }
  state.pollTimer = setInterval(poll, kPollMs);
  await poll();
  if (me === state.me) route();
}

// Everything of the sign-in goes: back to the sign-in screen.
function signedOut() {
  state.me = null;
  clearInterval(state.pollTimer);
  state.pollTimer = null;
  closeViewer(false);
  closeThumbnails();
  for (const screen of state.screens.values()) stopScreen(screen);
  state.screens.clear();
  state.desktops = [];
  state.tokens = [];
  state.tokenIds = null;
  state.busy.clear();
  state.errors.clear();
  state.revokeErrorId = null;
  state.pollError = '';
  state.emailUpdates = '';
  state.question = null;
  $('desktops').replaceChildren();
  $('tokens').replaceChildren();
  $('add-panel').hidden = true;
  $('add-toggle').setAttribute('aria-expanded', 'false');
  $('pairing').hidden = true;
  $('empty').hidden = true;
  $('email-updates').hidden = true;
  renderBusy();
  showErrors();
  if (location.hash) history.replaceState(null, '', location.pathname + location.search);
  showScreen('sign-in');
}

async function poll() {
  if (state.polling || !state.me) return;
  const me = state.me;
  state.polling = true;
  try {
    const fresh = await api('GET', '/api/me');
    if (me !== state.me) return;
    if (fresh.id !== me.id) {
      location.reload();
      return;
    }
    const [desktops, tokens] = await Promise.all([
      api('GET', '/api/desktops'),
      isAdmin() ? api('GET', '/api/tokens') : Promise.resolve([]),
    ]);
    if (me !== state.me) return;
    state.desktops = Array.isArray(desktops) ? desktops : [];
    state.tokens = Array.isArray(tokens) ? tokens : [];
    state.pollError = '';
    updateComputers();
  } catch (error) {
    if (me === state.me) state.pollError = capitalise(error.message);
  } finally {
    state.polling = false;
    if (me === state.me) showErrors();
  }
}

function showErrors() {
  const lines = [...state.errors.values(), state.pollError].filter(Boolean);
  $('home-error').textContent = lines.join('\n');
}

// The computers: desktop tokens (admins) or connected desktops, sorted by name for people.
function updateComputers() {
  const connected = new Map(state.desktops.map((d) => [d.id, d]));
  let computers;
  if (isAdmin()) {
    computers = state.tokens.filter((t) => t.kind === 'desktop').map((t) =>
      connected.has(t.id) ? { ...connected.get(t.id), connected: true }
                          : { id: t.id, name: t.name, connected: false });
  } else {
    computers = state.desktops.map((d) => ({ ...d, connected: true }));
  }
  computers.sort((a, b) => String(a.name).localeCompare(String(b.name)));
  const listed = new Set(computers.map((c) => c.id));
  for (const [id, screen] of state.screens) {
    if (listed.has(id)) continue;
    if (state.viewer === screen) closeViewer(true);
    stopScreen(screen);
    screen.tile.remove();
    state.screens.delete(id);
  }
  const list = $('desktops');
  for (const computer of computers) {
    let screen = state.screens.get(computer.id);
    if (!screen) {
      screen = makeScreen(computer.id);
      state.screens.set(computer.id, screen);
    }
    list.append(screen.tile);  // in sorted order
    screen.computer = computer;
    screen.nameText.textContent = computer.name;
    const missing = Array.isArray(computer.missing) ? computer.missing : [];
    if (!computer.connected) {
      screen.detailText.textContent = '';
      screen.available = false;
      stopScreen(screen);
      setNotice(screen, 'Offline');
      continue;
    }
    const parts = [OS_NAMES[computer.os] ?? String(computer.os ?? ''),
                   `${computer.width}×${computer.height}`];
    if (missing.length) parts.push(`needs ${missing.map((m) => PERMISSIONS[m] ?? m).join(' and ')}`);
    screen.detailText.textContent = parts.filter(Boolean).join(' · ');
    if (missing.includes('screen_recording')) {
      screen.available = false;
      stopScreen(screen);
      setNotice(screen, 'Enable Screen Recording on this computer');
    } else {
      if (!screen.available && !screen.thumbnail && !screen.frameUrl) setNotice(screen, 'Connecting…');
      screen.available = true;
    }
  }
  $('empty').hidden = computers.length > 0;
  updateThumbnails();
  renderTokens();
  if (state.viewer) {
    $('viewer-title').textContent = state.viewer.computer?.name ?? '';
    viewer.updatePermissions(state.viewer);
    viewer.resume(state.viewer);
  }
}

function makeScreen(id) {
  const tile = document.createElement('li');
  const link = document.createElement('a');
  link.href = `#${encodeURIComponent(id)}`;
  const thumb = document.createElement('div');
  thumb.className = 'thumb';
  const image = document.createElement('img');
  image.alt = '';
  const notice = document.createElement('span');
  notice.className = 'notice';
  const nameText = document.createElement('div');
  nameText.className = 'name';
  const detailText = document.createElement('div');
  detailText.className = 'detail';
  thumb.append(image, notice);
  link.append(thumb, nameText, detailText);
  tile.append(link);
  const video = document.createElement('video');
  video.autoplay = true;
  video.playsInline = true;
  video.muted = true;
  const screen = {
    id, video, image, tile, link, noticeText: notice, nameText, detailText, computer: null,
    state: 'Connecting…', thumbnail: null, frameUrl: null, muted: true, connection: null,
    failures: 0, timer: null, retry: null, status: null, available: false,
  };
  video.addEventListener('playing', () => setNotice(screen, ''));
  setNotice(screen, 'Connecting…');
  return screen;
}

function setNotice(screen, text) {
  screen.state = text;
  screen.noticeText.textContent = text;
  screen.noticeText.hidden = !text;
  if (state.viewer === screen) $('viewer-notice').textContent = text;
}

// Ends the screen's preview and releases its picture.
function stopScreen(screen) {
  viewer.stop(screen);
  const preview = screen.thumbnail;
  screen.thumbnail = null;
  const socket = state.thumbnails;
  if (preview && socket && socket.readyState === WebSocket.OPEN) {
    socket.send(JSON.stringify({ type: 'close', session: preview.session,
                                 reason: 'preview closed' }));
  }
  if (screen.frameUrl) URL.revokeObjectURL(screen.frameUrl);
  screen.frameUrl = null;
  screen.image.removeAttribute('src');
  clearTimeout(screen.timer);
  screen.timer = null;
}

// Thumbnails: one socket for all previews, only while the home screen is shown.
function updateThumbnails() {
  if (!state.me || state.viewer || document.visibilityState !== 'visible') {
    closeThumbnails();
    return;
  }
  const available = [...state.screens.values()].filter((s) => s.available);
  if (!available.length) {
    closeThumbnails();
    return;
  }
  if (!state.thumbnails) {
    openThumbnails();
    return;
  }
  if (state.thumbnails.readyState !== WebSocket.OPEN) return;
  for (const screen of available) if (!screen.thumbnail) requestPreview(screen);
}

function openThumbnails() {
  clearTimeout(state.thumbnailRetry);
  state.thumbnailRetry = null;
  const socket = new WebSocket(`${location.origin.replace(/^http/, 'ws')}/signal`);
  state.thumbnails = socket;
  socket.addEventListener('open', () => {
    if (state.thumbnails !== socket) return;
    state.thumbnailPing = setInterval(() => {
      if (socket.readyState === WebSocket.OPEN) socket.send('{"type":"ping"}');
    }, kPingMs);
    updateThumbnails();
  });
  socket.addEventListener('message', (event) => {
    if (state.thumbnails === socket && typeof event.data === 'string') thumbnailSignal(event.data);
  });
  socket.addEventListener('close', () => {
    if (state.thumbnails !== socket) return;
    state.thumbnails = null;
    clearInterval(state.thumbnailPing);
    for (const screen of state.screens.values()) {
      screen.thumbnail = null;
      if (screen.available) setNotice(screen, 'Reconnecting…');
    }
    state.thumbnailRetry = setTimeout(updateThumbnails, kThumbnailRetryMs);
  });
}

function closeThumbnails() {
  clearTimeout(state.thumbnailRetry);
  state.thumbnailRetry = null;
  const socket = state.thumbnails;
  if (!socket) return;
  for (const screen of state.screens.values()) if (screen !== state.viewer) stopScreen(screen);
  state.thumbnails = null;
  clearInterval(state.thumbnailPing);
  socket.close();
}

async function requestPreview(screen) {
  const me = state.me;
  const socket = state.thumbnails;
  const preview = { session: randomId(), pair: null, key: null, decoding: false };
  screen.thumbnail = preview;
  let raw;
  try {
    preview.pair = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false,
                                                   ['deriveBits']);
    raw = await crypto.subtle.exportKey('raw', preview.pair.publicKey);
  } catch (error) {
    console.error('Preview key:', error);
    if (screen.thumbnail === preview) setNotice(screen, 'Preview could not connect');
    return;
  }
  if (me !== state.me || screen.thumbnail !== preview) return;
  if (socket !== state.thumbnails || socket.readyState !== WebSocket.OPEN) {
    screen.thumbnail = null;
    return;
  }
  socket.send(JSON.stringify({ type: 'preview_request', session: preview.session,
                               desktop: screen.id, key: base64(raw) }));
}

async function thumbnailSignal(text) {
  let signal;
  try { signal = JSON.parse(text); } catch { return; }
  if (!signal || typeof signal.session !== 'string') return;
  let screen = null;
  for (const s of state.screens.values())
    if (s.thumbnail && s.thumbnail.session === signal.session) screen = s;
  if (!screen) return;
  const preview = screen.thumbnail;
  if (signal.type === 'close') {
    screen.thumbnail = null;
    setNotice(screen, capitalise(signal.reason));
    return;
  }
  if (signal.type !== 'preview' || preview.decoding) return;
  preview.decoding = true;
  try {
    if (!preview.key) {
      const theirs = await crypto.subtle.importKey('raw', unbase64(signal.key),
                                                   { name: 'ECDH', namedCurve: 'P-256' }, false, []);
      const bits = await crypto.subtle.deriveBits({ name: 'ECDH', public: theirs },
                                                  preview.pair.privateKey, 256);
      const digest = await crypto.subtle.digest('SHA-256', bits);
      preview.key = await crypto.subtle.importKey('raw', digest, { name: 'AES-GCM' }, false,
                                                  ['decrypt']);
    }
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: unbase64(signal.nonce), additionalData: encoder.encode(preview.session) },
      preview.key, unbase64(signal.frame));
    if (screen.thumbnail !== preview) return;
    const url = URL.createObjectURL(new Blob([plain], { type: 'image/jpeg' }));
    const previous = screen.frameUrl;
    screen.frameUrl = url;
    screen.image.src = url;
    if (previous) URL.revokeObjectURL(previous);
    setNotice(screen, '');
  } catch (error) {
    console.error('Thumbnail frame dropped:', error);
  } finally {
    preview.decoding = false;
  }
}

// Adding computers.
$('add-toggle').addEventListener('click', () => {
  const panel = $('add-panel');
  const open = panel.hidden;
  panel.hidden = !open;
  $('add-toggle').setAttribute('aria-expanded', String(open));
  if (!open) return;
  $('downloads').hidden = !SETUP_APPS;
  $('terminal').open = !SETUP_APPS;
  (SETUP_APPS ? $('download-macos') : $('pair-name')).focus();
});

for (const button of [$('add-desktop'), $('add-agent')])
  button.addEventListener('click', () => pair(button.dataset.kind, button));
$('pair-form').addEventListener('submit', (event) => {
  event.preventDefault();
  pair('desktop', $('add-desktop'));
});

function renderBusy() {
  const buttons = [
    ['pair', $('add-desktop'), 'Add a desktop', () => state.busy.get('pair') === 'desktop'],
    ['pair', $('add-agent'), 'Add an agent', () => state.busy.get('pair') === 'agent'],
    ['signout', $('sign-out'), 'Sign out', () => state.busy.has('signout')],
  ];
  for (const [action, button, label, started] of buttons) {
    button.setAttribute('aria-disabled', String(state.busy.has(action)));
    button.textContent = started() ? BUSY_LABELS[action] : label;
  }
  for (const row of $('tokens').children) {
    const button = row.querySelector('button');
    button.setAttribute('aria-disabled', String(state.busy.has('revoke')));
    button.textContent = state.busy.get('revoke') === row.dataset.id ? BUSY_LABELS.revoke : 'Revoke';
  }
}

function pairingTime(expires) {
  const at = new Date(expires * 1000);
  return `${at.getHours()}:${String(at.getMinutes()).padStart(2, '0')}`;
}

async function pair(kind) {
  if (state.busy.has('pair') || !state.me) return;
  const me = state.me;
  const name = $('pair-name').value.trim();
  const body = kind === 'desktop' ? { kind: 'desktop', name }
                                  : { kind: 'controller', name, scopes: ['view', 'control', 'shell'] };
  state.busy.set('pair', kind);
  renderBusy();
  try {
    const answer = await api('POST', '/api/pairings', body);
    if (me !== state.me) return;
    state.errors.delete('pair');
    const origin = location.origin;
    const code = String(answer.code);
    const time = pairingTime(answer.expires);
    const script = `& ([scriptblock]::Create((irm ${origin}/install.ps1)))`;
    if (kind === 'desktop') {
      $('pair-hint').textContent = `Run this on the computer before ${time}:`;
      $('pair-command').textContent = `curl -fsSL ${origin}/install.sh | sh -s -- --code ${code}`;
      $('pair-windows').textContent = `${script} --code ${code}`;
    } else {
      $('pair-hint').textContent = `Run this where the agent works, before ${time}:`;
      $('pair-command').textContent =
        `curl -fsSL ${origin}/install.sh | sh && ~/.local/bin/kest pair ${code} --cloud ${origin}`;
      $('pair-windows').textContent = `${script}; kest pair ${code} --cloud ${origin}`;
    }
    $('pairing').hidden = false;
    $('pair-name').value = '';
  } catch (error) {
    if (me === state.me) state.errors.set('pair', capitalise(error.message));
  } finally {
    if (me === state.me) {
      state.busy.delete('pair');
      renderBusy();
      showErrors();
    }
  }
}

// Access: one row per token, rebuilt only when the set of ids changes.
const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

function tokenLabels(token) {
  const kind = token.kind === 'desktop' ? 'desktop'
    : (token.scopes || []).includes('admin') ? 'admin' : 'agent';
  const mine = state.me && token.id === state.me.id;
  const repeated = state.tokens.some((t) => t !== token && t.name === token.name);
  const since = `since ${dateFormat.format(new Date(token.created * 1000))}`;
  const detail = [kind];
  if (mine) detail.push('this browser');
  else if (repeated) detail.push(since);
  const name = mine ? 'this browser' : repeated ? `${token.name} (${since})` : token.name;
  return { detail: detail.join(' · '), name };
}

function renderTokens() {
  const ids = state.tokens.map((t) => t.id).join(',');
  const list = $('tokens');
  if (ids !== state.tokenIds) {
    state.tokenIds = ids;
    list.replaceChildren(...state.tokens.map((token) => {
      const row = document.createElement('li');
      row.dataset.id = token.id;
      const name = document.createElement('span');
      name.className = 'name';
      const detail = document.createElement('span');
      detail.className = 'quiet';
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Revoke';
      button.addEventListener('click', () => revoke(token.id));
      row.append(name, detail, button);
      return row;
    }));
  }
  for (const row of list.children) {
    const token = state.tokens.find((t) => t.id === row.dataset.id);
    if (!token) continue;
    row.children[0].textContent = token.name;
    row.children[1].textContent = tokenLabels(token).detail;
  }
  if (state.revokeErrorId && !state.tokens.some((t) => t.id === state.revokeErrorId)) {
    state.errors.delete('revoke');
    state.revokeErrorId = null;
    showErrors();
  }
  renderBusy();
}

async function revoke(id) {
  if (state.busy.has('revoke') || !state.me) return;
  const token = state.tokens.find((t) => t.id === id);
  if (!token) return;
  if (!confirm(`Revoke ${tokenLabels(token).name}? It loses access at once.`)) return;
  const me = state.me;
  state.busy.set('revoke', id);
  renderBusy();
  try {
    try {
      await api('DELETE', `/api/tokens/${encodeURIComponent(id)}`);
    } catch (error) {
      if (error.status !== 404) throw error;
    }
    if (me !== state.me) return;
    state.errors.delete('revoke');
    state.revokeErrorId = null;
  } catch (error) {
    if (me !== state.me) return;
    state.errors.set('revoke', capitalise(error.message));
    state.revokeErrorId = id;
  } finally {
    if (me === state.me) {
      state.busy.delete('revoke');
      renderBusy();
      showErrors();
    }
  }
  if (me === state.me) poll();
}

// The email-updates question.
function renderEmailUpdates() {
  const shown = state.emailUpdates !== '' || $('email-updates-state').textContent !== '';
  $('email-updates').hidden = !state.me || !shown;
  if (state.emailUpdates === 'asked' && !$('home').hidden) state.emailUpdates = 'seen';
}

$('email-updates-box').addEventListener('change', async () => {
  const box = $('email-updates-box');
  if (!box.checked) return;
  if (state.emailUpdates !== 'seen' && state.emailUpdates !== 'failed') {
    box.checked = false;
    return;
  }
  const me = state.me;
  state.emailUpdates = 'sending';
  $('email-updates-state').textContent = 'Subscribing…';
  try {
    await api('POST', '/api/email-updates', { question: state.question, subscribe: true });
    if (me !== state.me) return;
    state.emailUpdates = '';
    box.disabled = true;
    $('email-updates-state').textContent = 'Every email has a link to unsubscribe.';
  } catch (error) {
    if (me !== state.me) return;
    if (error.status === 409) {
      state.emailUpdates = '';
      $('email-updates-state').textContent = '';
      $('email-updates').hidden = true;
      return;
    }
    state.emailUpdates = 'failed';
    box.checked = false;
    $('email-updates-state').textContent = capitalise(error.message);
  }
});

function declineEmailUpdates() {
  if (state.emailUpdates !== 'seen') return;
  state.emailUpdates = '';
  fetch('/api/email-updates', {
    method: 'POST', keepalive: true, credentials: 'same-origin',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ question: state.question, subscribe: false }),
  }).catch(() => {});
}

$('sign-out').addEventListener('click', async () => {
  if (state.busy.has('signout') || !state.me) return;
  const me = state.me;
  state.busy.set('signout', true);
  renderBusy();
  const body = state.emailUpdates === 'seen' ? { decline_email_updates: state.question } : undefined;
  try {
    await api('POST', '/api/logout', body);
  } catch (error) {
    if (me !== state.me) return;
    state.errors.set('signout', capitalise(error.message));
    state.busy.delete('signout');
    renderBusy();
    showErrors();
    return;
  }
  if (me === state.me) signedOut();
});

// The viewer of one desktop (viewer.js runs its session and input).
const viewerHost = {
  canConnect: (screen) => !!state.me && document.visibilityState === 'visible' &&
    state.viewer === screen && state.screens.get(screen.id) === screen && screen.available,
  setNotice: (screen, text) => setNotice(screen, text),
  canControl: () => !!state.me && (state.me.scopes || []).includes('control'),
};

function openViewer(id) {
  const screen = state.screens.get(id);
  if (!screen) {
    history.replaceState(null, '', location.pathname + location.search);
    closeViewer(true);
    return;
  }
  if (state.viewer === screen) return;
  if (state.viewer) closeViewer(false);
  state.viewer = screen;
  closeThumbnails();
  const name = screen.computer?.name ?? '';
  $('viewer-title').textContent = name;
  $('viewer-title').title = name;
  $('viewer-notice').textContent = screen.state;
  showScreen('viewer');
  $('stage').focus();
  viewer.open(screen, viewerHost);
}

function closeViewer(showHome) {
  const screen = state.viewer;
  if (screen) {
    viewer.close();
    state.viewer = null;
    stopScreen(screen);
    $('viewer-status').textContent = '';
  }
  state.viewer = null;
  if (showHome && state.me) {
    showScreen('home');
    updateThumbnails();
  }
}

function route() {
  if (!state.me) return;
  const id = decodeURIComponent(location.hash.slice(1));
  if (id) openViewer(id);
  else closeViewer(true);
}

window.addEventListener('hashchange', route);
window.addEventListener('pageshow', (event) => { if (event.persisted) route(); });
window.addEventListener('pagehide', () => {
  declineEmailUpdates();
  closeViewer(false);
  closeThumbnails();
  for (const screen of state.screens.values()) stopScreen(screen);
});
document.addEventListener('visibilitychange', () => {
  if (!state.me) return;
  if (document.visibilityState === 'hidden') {
    closeThumbnails();
    if (state.viewer) stopScreen(state.viewer);
  } else {
    updateThumbnails();
    if (state.viewer) viewer.connect(state.viewer);
  }
});

$('export-logs').addEventListener('click', () => diagnostics.exportLogs());

// On the hosted cloud the mailing-list service's popup serves the download links.
if (location.hostname === HOSTED_HOST) {
  const script = document.createElement('script');
  script.src = `${LIST_ORIGIN}/email-updates/popup.js`;
  document.head.append(script);
  for (const id of ['download-macos', 'download-windows'])
    $(id).dataset.emailUpdates = 'vornalith';
}

start();
