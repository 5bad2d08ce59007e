// A small page in headless Chromium that opens the desktop's encrypted previews with the
// browser's own Web Crypto, as the browser app does: an ECDH P-256 key pair of its own, ECDH with
// the desktop's key from the "key" field, SHA-256 of the 256 shared bits as the AES-GCM key, the
// "nonce" as initialisation vector and the session id's UTF-8 bytes as additional data.
//
// Usage: node preview_page.mjs
// Standard output, first line: {"key": <its public key, standard Base64 of the raw point>,
//   "private": <its private key as JWK>}.
// Then for each line on standard input, {"preview": <a "preview" signal>, "reference": <Base64
// of a PNG of the whole screen, or null>}, one line: {"ok": true, "plain": <Base64 of the
// decrypted bytes>, "width", "height" (of the decrypted image as the browser decodes it),
// "difference": <mean absolute difference per channel from the reference scaled to that size,
// or null>, "other_session_opens": <whether the frame opens under another session id>} or
// {"ok": false, "error": text}.
import http from 'node:http';
import readline from 'node:readline';
import { launch } from '../browser/browser.mjs';

const page_html = `<!doctype html><meta charset="utf-8"><title>previews</title><script>
const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
const unb64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
let pair;

async function makeKey() {
  pair = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true,
                                         ['deriveBits']);
  const raw = await crypto.subtle.exportKey('raw', pair.publicKey);
  return { key: b64(raw), private: await crypto.subtle.exportKey('jwk', pair.privateKey) };
}

async function aesKey(desktopKey) {
  const theirs = await crypto.subtle.importKey('raw', unb64(desktopKey),
                                               { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const bits = await crypto.subtle.deriveBits({ name: 'ECDH', public: theirs }, pair.privateKey,
                                              256);
  const digest = await crypto.subtle.digest('SHA-256', bits);
  return crypto.subtle.importKey('raw', digest, { name: 'AES-GCM' }, false, ['decrypt']);
}

async function decrypt(key, preview, session) {
  return crypto.subtle.decrypt({ name: 'AES-GCM', iv: unb64(preview.nonce),
                                 additionalData: new TextEncoder().encode(session) },
                               key, unb64(preview.frame));
}

async function pixels(bytes, type, width, height) {
  const bitmap = await createImageBitmap(new Blob([bytes], { type }));
  const canvas = new OffscreenCanvas(width || bitmap.width, height || bitmap.height);
  const context = canvas.getContext('2d');
  context.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
  return { width: bitmap.width, height: bitmap.height,
           data: context.getImageData(0, 0, canvas.width, canvas.height).data };
}

async function openPreview(preview, reference) {
  const key = await aesKey(preview.key);
  const plain = await decrypt(key, preview, preview.session);
  let otherOpens = true;
  try { await decrypt(key, preview, preview.session + '-other'); } catch { otherOpens = false; }
  const picture = await pixels(plain, 'image/jpeg');
  let difference = null;
  if (reference) {
    const scaled = await pixels(unb64(reference), 'image/png', picture.width, picture.height);
    let sum = 0, count = 0;
    for (let i = 0; i < picture.data.length; i += 4) {
      for (let c = 0; c < 3; ++c) sum += Math.abs(picture.data[i + c] - scaled.data[i + c]);
      count += 3;
    }
    difference = sum / count;
  }
  return { ok: true, plain: b64(plain), width: picture.width, height: picture.height, difference,
           other_session_opens: otherOpens };
}
</script>`;

// Web Crypto needs a secure context: the page is served from loopback.
const server = http.createServer((request, response) => {
  response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  response.end(page_html);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const browser = await launch();
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  console.log(JSON.stringify(await page.evaluate('makeKey()')));
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    const { preview, reference } = JSON.parse(line);
    let answer;
    try {
      answer = await page.evaluate(([p, r]) => openPreview(p, r), [preview, reference]);
    } catch (e) {
      answer = { ok: false, error: String(e && e.message || e) };
    }
    console.log(JSON.stringify(answer));
  }
} finally {
  await browser.close();
  server.close();
}
