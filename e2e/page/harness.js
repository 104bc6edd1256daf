// Shared set-up of the browser tests: a static server for src/ on loopback, Debian's Chromium
// through playwright-core, and a scripted bridge that the tests answer and inspect.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');

const SRC = path.resolve(__dirname, '../../src');
const SCREENSHOTS = path.resolve(__dirname, '../screenshots');
const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};
const T0 = 1_700_000_000_000;
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function startServer() {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const rel = urlPath === '/' ? 'index.html' : urlPath.slice(1);
    const file = path.resolve(SRC, rel);
    if (!file.startsWith(SRC + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// Runs in the page before its scripts. An answer spec is {ok: value}, {err: text}, {hold: true}
// (the call waits until the test releases it), {byId: {id: spec}, default: spec} keyed by the
// call's entry id or appId, or {seq: [spec, ...]} used in turn with the last one repeating.
function installBridge(answers) {
  const b = { calls: [], held: [], answers, listeners: {}, confirms: [], confirmAnswer: true };
  window.__bridge = b;
  const pick = (spec, args) => {
    if (spec && spec.byId) {
      const key = args && args.entry ? args.entry.id : args && args.appId;
      spec = Object.prototype.hasOwnProperty.call(spec.byId, key) ? spec.byId[key] : spec.default;
    }
    if (spec && spec.seq) spec = spec.seq.length > 1 ? spec.seq.shift() : spec.seq[0];
    return spec;
  };
  window.__KELVRA__ = {
    invoke(cmd, args) {
      const copy = JSON.parse(JSON.stringify(args === undefined ? null : args));
      b.calls.push({ cmd, args: copy });
      const spec = pick(b.answers[cmd], copy);
      return new Promise((resolve, reject) => {
        if (spec === undefined) reject(`Command ${cmd} not found`);
        else if (spec.hold) b.held.push({ cmd, args: copy, resolve, reject });
        else if ('err' in spec) reject(spec.err);
        else resolve(JSON.parse(JSON.stringify(spec.ok === undefined ? null : spec.ok)));
      });
    },
    listen(event, handler) {
      (b.listeners[event] = b.listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  b.emit = (event, payload) => (b.listeners[event] || []).forEach((h) => h({ event, id: 1, payload }));
  b.release = (cmd, outcome) => {
    const i = b.held.findIndex((h) => h.cmd === cmd);
    if (i < 0) throw new Error(`nothing held for ${cmd}`);
    const [h] = b.held.splice(i, 1);
    if ('err' in outcome) h.reject(outcome.err);
    else h.resolve(outcome.ok === undefined ? null : outcome.ok);
  };
  window.confirm = (message) => {
    b.confirms.push(message);
    return b.confirmAnswer;
  };
}

// Run in the page around the fake clock's own script: the first keeps the browser's frame
// functions, the second puts them back over the clock's.
function keepFrames() {
  window.__frames = [window.requestAnimationFrame, window.cancelAnimationFrame];
}

function restoreFrames() {
  [window.requestAnimationFrame, window.cancelAnimationFrame] = window.__frames;
}

// ---- fixtures ------------------------------------------------------------------------------

function app(id, fields = {}) {
  return {
    id,
    name: fields.name ?? id,
    author: '',
    stage: 'pre',
    tagline: '',
    platforms: [],
    kind: 'installable',
    requires: [],
    components: [{ id: 'main', label: 'Main', type: 'files', assets: { windows: '\\.zip$' }, map: [] }],
    ...fields,
  };
}

function status(fields = {}) {
  return {
    available: true,
    installed: false,
    installedVersion: null,
    managed: false,
    latestVersion: '1.0.0',
    releaseNotes: null,
    publishedAt: null,
    updateAvailable: false,
    missingAssets: [],
    requiresMissing: [],
    error: null,
    ...fields,
  };
}

const CONTEXT = {
  platform: 'windows',
  version: '0.17.0',
  settings: { catalogUrl: null },
  defaultCatalogUrl: 'https://raw.githubusercontent.com/Kelvra/kelvra/main/catalog/catalog.json',
};

// A world in which the user may install everything, the launcher is current and every app of
// `apps` answers with its entry of `statuses` (or a plain not-installed status).
function world({ apps = [], statuses = {}, stages = [], account, ...more } = {}) {
  const byId = {};
  for (const a of apps) byId[a.id] = { ok: statuses[a.id] || status() };
  return {
    get_context: { ok: CONTEXT },
    account_status: { ok: account || { signedIn: true, email: 'crew@studio.test', all: true } },
    load_catalog: { ok: { catalog: { schema: 1, suite: {}, stages, includes: [], apps }, source: 'remote', warning: null } },
    check_app: { byId, default: { ok: status() } },
    check_suite_update: { ok: null },
    ...more,
  };
}

// ---- browser -------------------------------------------------------------------------------

async function setup() {
  const server = await startServer();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  const pages = [];

  // Opens the page. `answers` scripts the bridge (omit it to run on the mock backend);
  // `clock` installs a paused fake clock at that time before the page loads. A scripted page
  // always gets one, so that toasts and timers move only when a test moves the time.
  async function open({ answers, clock, viewport = { width: 1180, height: 800 }, query = '', ready = true } = {}) {
    if (answers && clock === undefined) clock = T0;
    const context = await browser.newContext({ viewport });
    const page = await context.newPage();
    pages.push(context);
    page.on('pageerror', (e) => page.errors.push(String(e)));
    page.errors = [];
    if (clock !== undefined) {
      // The installed clock runs until paused, and pausing cannot go back: pause a little
      // ahead, before the page exists, so that no page timer ever runs on its own.
      // Animation frames keep the browser's own pace: the page draws on them, and a paused
      // frame would hold back drawing, which no timer of the page decides.
      await page.addInitScript(keepFrames);
      await page.clock.install({ time: clock - 60_000 });
      await page.clock.pauseAt(clock);
      await page.addInitScript(restoreFrames);
    }
    if (answers) await page.addInitScript(installBridge, answers);
    await page.goto(server.url + 'index.html' + query);
    if (answers && ready) await until(page, () => window.__bridge.calls.some((c) => c.cmd === 'load_catalog'));
    if (answers && ready) await settle(page);
    if (answers && ready) await frame(page);
    return page;
  }

  async function close() {
    for (const c of pages) await c.close().catch(() => {});
    await browser.close();
    await server.close();
  }

  return { open, close, url: server.url };
}

// One browser and server for the test file that calls this at its top.
function useBrowser() {
  let env;
  before(async () => {
    env = await setup();
  });
  after(() => env.close());
  return { open: (opts) => env.open(opts) };
}

// Polls a predicate in the page (real time on the test's side, so a paused page clock does not
// stall it) until it holds.
async function until(page, fn, arg, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// Until no animation or transition of a set length runs (a spinner's endless one may): what
// a drawn state shows is their end, and on a busy machine the browser's frames can hold one
// at its start for seconds, far past its own length. A wait that times out names those
// still running.
async function still(page, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const running = await page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations !== Infinity)
        .map((a) => {
          const el = a.effect.target;
          return `${a.animationName || a.transitionProperty} of ${el && (el.id ? `#${el.id}` : `.${el.className}`)} at ${Math.round(a.currentTime)} ms`;
        }));
    if (running.length === 0) return;
    if (Date.now() > end) throw new Error(`animations still running: ${running.join(', ')}`);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// Lets every promise chain that is already under way run to its end.
async function settle(page) {
  for (let i = 0; i < 5; i++) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}

const calls = (page, cmd) => page.evaluate((c) => window.__bridge.calls.filter((x) => x.cmd === c), cmd);
const release = (page, cmd, outcome) => page.evaluate(([c, o]) => window.__bridge.release(c, o), [cmd, outcome]);
const held = (page, cmd) => page.evaluate((c) => window.__bridge.held.filter((h) => h.cmd === c).length, cmd);
const emit = (page, payload) => page.evaluate((p) => window.__bridge.emit('progress', p), payload);
const setAnswer = (page, cmd, spec) => page.evaluate(([c, s]) => (window.__bridge.answers[c] = s), [cmd, spec]);
const toasts = (page) =>
  page.$$eval('.toasts .toast', (els) => els.map((e) => ({ text: e.textContent, error: e.classList.contains('toast--error') })));
// Resolves once every drawing the page has put off has been made. The page draws a request
// that came after a drawing of the same frame only at the frame after next, so this waits for
// two frames to begin: the second one's callback runs after the page's own.
const frame = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
const cardIds = async (page) => {
  await frame(page);
  return page.$$eval('#library .app-card', (els) => els.map((e) => e.dataset.id));
};
const card = (page, id) => page.locator(`#library .app-card[data-id="${id}"]`);

module.exports = {
  T0,
  SRC,
  SCREENSHOTS,
  setup,
  useBrowser,
  app,
  status,
  world,
  CONTEXT,
  until,
  still,
  settle,
  frame,
  calls,
  release,
  held,
  emit,
  setAnswer,
  toasts,
  cardIds,
  card,
};
