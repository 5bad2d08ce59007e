// The page's own log: JSON lines kept in local storage, cleaned of secrets and personal data
// before they are stored, exported by the footer's button, and critical failures reported to the
// diagnostics endpoint when the page was served over HTTPS.

const STORAGE_KEY = 'vornalith:client-log';
const PRODUCT = 'vornalith';
const REPORT_URL = 'https://reports.vornalith.com/v1/reports?product=vornalith';
const kMaxRecords = 3000;
const kMaxCharacters = 1000000;
const kUrgentWriteMs = 50;
const kWriteMs = 500;
const kMaxMessage = 200;
const kMaxString = 400;
const kMaxConsoleText = 400;
const kMaxArrayItems = 20;
const kMaxErrorName = 80;
const kMaxErrorMessage = 600;
const kMaxErrorStack = 4000;
const kMaxErrorCauses = 4;
const kReportRecords = 50;
const kReportBytes = 60000;
const kMaxReports = 10;

const root = document.documentElement;
const VERSION = root.dataset.version || 'development';
const REPORTING = root.dataset.reporting === 'true' && location.protocol === 'https:';
const SESSION = crypto.randomUUID();

const RESERVED = new Set(['t', 'level', 'msg', 'scope', 'source', 'version', 'session', 'flags']);
const SECRET_NAME =
  /token|secret|passw|cookie|authorization|credential|api[-_]?key|private[-_]?key/i;
const CONTENT_NAMES = new Set([
  'auth', 'header', 'headers', 'content', 'contents', 'text', 'body', 'bodies', 'prompt',
  'prompts', 'message', 'messages', 'completion', 'response', 'request', 'payload', 'data',
  'document', 'html', 'markdown', 'latex', 'input', 'output', 'value', 'values', 'selection',
  'diff', 'patch', 'stdout', 'clipboard', 'email', 'query',
]);
const SCOPE = /^[a-z0-9][a-z0-9._-]{0,47}$/i;

// Key and token prefixes of common API vendors: payment and AI secret, publishable and
// restricted keys; a source host's personal, OAuth, server and user tokens; a chat service's bot
// and user tokens.
const KEY_PREFIXES = ['sk', 'pk', 'rk', 'ghp', 'gho', 'ghs', 'ghu', 'xoxb', 'xoxp'];

const CLEANERS = [
  [/\b(Bearer|Basic)\s+[^\s,;"']+/gi, '$1 [redacted]'],
  [/\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+/g, '[jwt]'],
  [new RegExp(`\\b(?:${KEY_PREFIXES.join('|')})[-_][A-Za-z0-9_-]{12,}`, 'g'), '[key]'],
  [/\b(token|secret|password|api[-_ ]?key|access[-_ ]?key|client[-_ ]?secret|signature|cookie)(\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s&,;]+)/gi,
   '$1$2[redacted]'],
  [/([?&](?:code|state|sig|session)=)[^&#\s]*/gi, '$1[redacted]'],
  [/\b((?:https?|wss?):\/\/)(?:[^\s/?#@]*@)?([^\s/?#]*[^\s?#]*)(?:[?#][^\s]*)?/gi,
   (whole, scheme, rest) => {
     const user = /^[^\s/?#]*@/.test(whole.slice(scheme.length)) ? '[redacted]@' : '';
     const query = /[?#]/.test(whole) ? '?[redacted]' : '';
     return scheme + user + rest + query;
   }],
  [/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, '[email]'],
  [/\/(?:Users|home)\/[^/\s]+/g, '~'],
  [/\b[A-Za-z]:\\Users\\[^\\\s]+/g, '~'],
  [/(\[CONVEX [A-Z]+\([^)]*\)\](?: \[Request ID: [^\]]*\])?)[\s\S]*?(?=\n +at |$)/g, '$1'],
  [/^(\s*)(Object:|Value:).*$/gm, '$1$2'],
];

export function clean(text) {
  let out = String(text);
  for (const [pattern, replacement] of CLEANERS) out = out.replace(pattern, replacement);
  return out;
}

export function cut(text, limit) {
  if (text.length <= limit) return text;
  const more = ` [+${text.length - limit} chars]`;
  return text.slice(0, Math.max(0, limit - more.length)) + more;
}

const cleanCut = (text, limit) => cut(clean(text), limit);

function errorField(error) {
  if (error === null || typeof error !== 'object') return { name: 'Error', message: cleanCut(String(error), kMaxErrorMessage) };
  const out = {
    name: cleanCut(String(error.name || 'Error'), kMaxErrorName),
    message: cleanCut(String(error.message ?? ''), kMaxErrorMessage),
  };
  const lines = [];
  let current = error;
  for (let depth = 0; current && depth <= kMaxErrorCauses; ++depth) {
    const text = typeof current === 'object'
      ? String(current.stack || `${current.name}: ${current.message}`) : String(current);
    lines.push(depth === 0 ? text : `Caused by: ${text}`);
    current = typeof current === 'object' ? current.cause : undefined;
  }
  out.stack = cleanCut(lines.join('\n'), kMaxErrorStack);
  if (typeof error.code === 'number' && Number.isFinite(error.code)) out.code = error.code;
  else if (error.code !== undefined) out.code = cleanCut(String(error.code), kMaxErrorName);
  return out;
}

function scalar(value) {
  if (typeof value === 'string') return cleanCut(value, kMaxString);
  if (typeof value === 'bigint') return String(value);
  if (typeof value === 'number') return Number.isFinite(value) ? value : String(value);
  if (typeof value === 'boolean' || value === null) return value;
  return undefined;
}

function fieldsOf(fields) {
  const out = {};
  if (!fields || typeof fields !== 'object') return out;
  for (const [name, value] of Object.entries(fields)) {
    const lower = name.toLowerCase();
    if (RESERVED.has(name) || SECRET_NAME.test(name) || CONTENT_NAMES.has(lower)) continue;
    if (name === 'error') {
      out.error = errorField(value);
    } else if (Array.isArray(value)) {
      const items = value.slice(0, kMaxArrayItems).map(scalar).filter((v) => v !== undefined);
      if (value.length > kMaxArrayItems) items.push(`+${value.length - kMaxArrayItems} items`);
      out[name] = items;
    } else {
      const v = scalar(value);
      if (v !== undefined) out[name] = v;
    }
  }
  return out;
}

// The store: local storage, or memory where that is unusable.
const memory = new Map();
const storage = (() => {
  try {
    const probe = `${STORAGE_KEY}:probe`;
    localStorage.setItem(probe, '1');
    localStorage.removeItem(probe);
    return localStorage;
  } catch {
    return { getItem: (k) => memory.get(k) ?? null, setItem: (k, v) => memory.set(k, v) };
  }
})();

let earlier = [];
try {
  const stored = storage.getItem(STORAGE_KEY);
  if (stored) earlier = stored.split('\n').filter(Boolean);
} catch { earlier = []; }
const current = [];
let pending = null;

function trim() {
  let count = earlier.length + current.length;
  let size = earlier.reduce((n, l) => n + l.length + 1, 0) + current.reduce((n, l) => n + l.length + 1, 0);
  while ((count > kMaxRecords || size > kMaxCharacters) && count > 1) {
    const dropped = earlier.length ? earlier.shift() : current.shift();
    size -= dropped.length + 1;
    --count;
  }
}

export function flush() {
  if (pending) { clearTimeout(pending); pending = null; }
  trim();
  try { storage.setItem(STORAGE_KEY, earlier.concat(current).join('\n')); } catch { /* full */ }
}

function schedule(level) {
  if (pending) return;
  pending = setTimeout(() => { pending = null; flush(); },
                       level <= 1 ? kUrgentWriteMs : kWriteMs);
}

const reported = new Set();

function fingerprint(record) {
  const digits = (t) => String(t ?? '').replace(/[A-Za-z0-9_-]*[0-9][A-Za-z0-9_-]*/g, '#');
  const e = record.error || {};
  return [record.scope, record.msg, e.name, digits(e.message)].join('|');
}

function report(record) {
  if (!REPORTING || reported.size >= kMaxReports) return;
  const key = fingerprint(record);
  if (reported.has(key)) return;
  reported.add(key);
  const all = earlier.concat(current);
  const lines = all.slice(Math.max(0, all.length - 1 - kReportRecords));
  const encoder = new TextEncoder();
  while (lines.length > 1 && encoder.encode(lines.join('\n')).length > kReportBytes) lines.shift();
  const body = lines.join('\n') + '\n';
  try {
    if (navigator.sendBeacon && navigator.sendBeacon(REPORT_URL, body)) return;
    fetchPlain(REPORT_URL, { method: 'POST', body, keepalive: true,
                              headers: { 'content-type': 'text/plain' } }).catch(() => {});
  } catch { /* reports are best effort */ }
}

// Adds one record; `level` 0 critical … 4 debug.
export function log(level, scope, msg, fields) {
  const record = {
    t: new Date().toISOString(),
    level: Number.isInteger(level) && level >= 0 && level <= 4 ? level : 3,
    msg: cut(clean(String(msg)), kMaxMessage),
    scope: SCOPE.test(String(scope)) ? String(scope) : 'app',
    source: 'web',
    version: VERSION,
    session: SESSION,
    ...fieldsOf(fields),
  };
  current.push(JSON.stringify(record));
  trim();
  schedule(record.level);
  if (record.level === 0) report(record);
  return record;
}

export function connectivity(state) {
  log(3, 'net', 'Session connectivity changed.', { state });
}

export function operationFailure(error, fields) {
  log(1, 'control', 'Remote operation failed.', { ...fields, error });
}

// This load's records first, then those of earlier loads.
export function exportLogs() {
  flush();
  const text = current.concat(earlier).map((l) => l + '\n').join('');
  const blob = new Blob([text], { type: 'application/x-ndjson' });
  const time = new Date().toISOString().replace(/\.\d+Z$/, 'Z').replaceAll(':', '-');
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = `${PRODUCT}-logs-${time}.jsonl`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

// Fetch with failures recorded and a request id on requests to this origin.
const fetchPlain = window.fetch.bind(window);
window.fetch = async (input, init = {}) => {
  const request = new Request(input, init);
  const url = new URL(request.url, location.href);
  const own = url.origin === location.origin;
  let trace = request.headers.get('x-request-id');
  if (own && !trace) {
    trace = crypto.randomUUID();
    init = { ...init, headers: new Headers(init.headers || request.headers) };
    init.headers.set('x-request-id', trace);
  }
  const endpoint = own ? url.origin + url.pathname : url.origin;
  const started = performance.now();
  const fields = () => ({ trace: trace || '', method: request.method, endpoint,
                          duration_ms: Math.round(performance.now() - started) });
  try {
    const response = await fetchPlain(input, init);
    if (!response.ok) {
      log(response.status >= 500 ? 1 : 2, 'net', 'Request failed.',
          { ...fields(), status: response.status });
    }
    return response;
  } catch (error) {
    if (error && error.name === 'AbortError') log(4, 'net', 'Request aborted.', fields());
    else log(1, 'net', 'Request failed.', { ...fields(), status: 0, error });
    throw error;
  }
};

for (const [method, level, msg] of [['warn', 2, 'Console warning.'], ['error', 1, 'Console error.']]) {
  const original = console[method].bind(console);
  console[method] = (...args) => {
    original(...args);
    const text = args.map((a) => (a instanceof Error ? `${a.name}: ${a.message}` : typeof a === 'string' ? a : (() => { try { return JSON.stringify(a); } catch { return String(a); } })())).join(' ');
    log(level, 'console', msg, { console: cut(clean(text), kMaxConsoleText) });
  };
}

window.addEventListener('error', (event) => {
  const fields = { file: event.filename, line: event.lineno, column: event.colno,
                   error: event.error ?? event.message };
  log(1, 'app', 'Uncaught exception.', fields);
  log(0, 'app', 'Uncaught exception.', fields);
});
window.addEventListener('unhandledrejection', (event) => {
  log(1, 'app', 'Unhandled promise rejection.', { error: event.reason });
  log(0, 'app', 'Unhandled promise rejection.', { error: event.reason });
});
window.addEventListener('online', () => log(3, 'net', 'Connection restored.'));
window.addEventListener('offline', () => log(2, 'net', 'Connection lost.'));
window.addEventListener('pagehide', flush);

log(3, 'app', 'Session started.', { platform: navigator.platform, locale: navigator.language });
