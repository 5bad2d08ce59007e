// Headless Chromium driven line by line by a test: each line on standard input is one JSON
// command, answered by one line {"ok": true, "value": ...} or {"ok": false, "error": text}.
// Confirmation dialogs are accepted and remembered; console messages and page errors are kept.
//
// Commands ({"op": ...}): "context" (a fresh browser context: no cookies, no storage; with
// "url", first waits for nothing), "goto" url, "click" selector, "fill" selector text,
// "text" selector (its textContent, or null), "visible" selector, "wait" selector
// [state: "visible" | "hidden" | "attached"], "wait_text" selector text (until its
// textContent contains text), "eval" expression (awaited in the page), "screenshot" path,
// "download" selector path (clicks and saves the download; the value is its suggested name),
// "image_difference" selector png (mean absolute difference per channel between the <img> and
// the Base64 PNG scaled to the image's size), "fail_route" pattern status (answers requests
// matching the pattern with that status until "unroute"), "unroute" pattern,
// "mouse" action ("move" x y, "down", "up", "wheel" dx dy), "keyboard" action ("down" | "up" |
// "press" key), "init_script" script (run in every later page load before the page's own scripts),
// "corrupt_previews" (flips a byte of every "frame" of "preview" signals on the page's
// WebSockets), "dialogs", "console".
import readline from 'node:readline';
import { launch } from '../browser/browser.mjs';
import { limitMs } from '../../proto/tests/time_limits.mjs';

const browser = await launch();
let context = null;
let page = null;
let dialogs = [];
let consoleLines = [];

async function fresh() {
  if (context) await context.close();
  context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1100, height: 760 } });
  page = await context.newPage();
  page.setDefaultTimeout(limitMs(30000));
  dialogs = [];
  consoleLines = [];
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.accept(); });
  page.on('console', (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => consoleLines.push(`pageerror: ${error.message}`));
}

const ops = {
  async context() { await fresh(); return null; },
  async goto({ url }) { await page.goto(url); return page.url(); },
  async click({ selector }) { await page.click(selector); return null; },
  async fill({ selector, text }) { await page.fill(selector, text); return null; },
  async text({ selector }) {
    return page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
  },
  async visible({ selector }) { return page.isVisible(selector); },
  async wait({ selector, state }) {
    await page.waitForSelector(selector, { state: state || 'visible' });
    return null;
  },
  async wait_text({ selector, text }) {
    await page.waitForFunction(([s, t]) => (document.querySelector(s)?.textContent ?? '').includes(t),
                               [selector, text]);
    return page.evaluate((s) => document.querySelector(s).textContent, selector);
  },
  async mouse({ action, x, y, dx, dy }) {
    if (action === 'move') await page.mouse.move(x, y);
    else if (action === 'down') await page.mouse.down();
    else if (action === 'up') await page.mouse.up();
    else if (action === 'wheel') await page.mouse.wheel(dx, dy);
    else throw new Error(`no mouse action ${action}`);
    return null;
  },
  async keyboard({ action, key }) { await page.keyboard[action](key); return null; },
  async init_script({ script }) { await context.addInitScript(script); return null; },
  async eval({ expression }) { return page.evaluate(expression); },
  async screenshot({ path }) { await page.screenshot({ path, fullPage: true }); return path; },
  async download({ selector, path }) {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
    await download.saveAs(path);
    return download.suggestedFilename();
  },
  async image_difference({ selector, png }) {
    return page.evaluate(async ([s, reference]) => {
      const image = document.querySelector(s);
      await image.decode();
      const pixels = async (source, width, height) => {
        const bitmap = await createImageBitmap(source);
        const canvas = new OffscreenCanvas(width || bitmap.width, height || bitmap.height);
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
        return { width: canvas.width, height: canvas.height,
                 data: context.getImageData(0, 0, canvas.width, canvas.height).data };
      };
      const shown = await pixels(image);
      const bytes = Uint8Array.from(atob(reference), (c) => c.charCodeAt(0));
      const scaled = await pixels(new Blob([bytes], { type: 'image/png' }), shown.width,
                                  shown.height);
      let sum = 0;
      let count = 0;
      for (let i = 0; i < shown.data.length; i += 4) {
        for (let c = 0; c < 3; ++c) sum += Math.abs(shown.data[i + c] - scaled.data[i + c]);
        count += 3;
      }
      return { width: shown.width, height: shown.height, difference: sum / count };
    }, [selector, png]);
  },
  async fail_route({ pattern, status }) {
    await page.route(pattern, (route) => route.fulfill({ status, body: `failed with ${status}` }));
    return null;
  },
  async unroute({ pattern }) { await page.unroute(pattern); return null; },
  async corrupt_previews() {
    await page.routeWebSocket(/\/signal$/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((message) => server.send(message));
      server.onMessage((message) => {
        try {
          const signal = JSON.parse(message);
          if (signal.type === 'preview') {
            const frame = Buffer.from(signal.frame, 'base64');
            frame[frame.length >> 1] ^= 0xff;
            signal.frame = frame.toString('base64');
            message = JSON.stringify(signal);
          }
        } catch { /* passed on as it came */ }
        ws.send(message);
      });
    });
    return null;
  },
  async dialogs() { return dialogs; },
  async console() { return consoleLines; },
};

await fresh();
const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let answer;
  try {
    const command = JSON.parse(line);
    answer = { ok: true, value: await ops[command.op](command) };
  } catch (error) {
    answer = { ok: false, error: String(error && error.message || error) };
  }
  console.log(JSON.stringify(answer));
}
await browser.close();
