// The window without a GPU paints no backdrop blur: the panels that float over the library (the
// top bar, the account menu, the Settings dialog) hide what lies behind them. Each panel is
// photographed as it is, and once more with its own content hidden, when its area must show its
// fill alone and none of the cards' text behind it.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const h = require('./harness');

// The largest step in colour between two pixels side by side in a box of a PNG: text, even
// faint, makes steps of tens; a fill and its gradients make steps of one or two.
function largestStep(png, box) {
  const { x, y, width, height } = box;
  const raw = execFileSync('convert', [png, '-crop', `${width}x${height}+${x}+${y}`, '+repage', '-depth', '8', 'rgb:-']);
  let most = 0;
  for (let row = 0; row < height; row++) {
    for (let col = 1; col < width; col++) {
      const at = (row * width + col) * 3;
      for (let c = 0; c < 3; c++) most = Math.max(most, Math.abs(raw[at + c] - raw[at - 3 + c]));
    }
  }
  return most;
}

describe('glass without blur in the window', () => {
  let scenario;
  let server;
  let profile;
  let win;

  before(async () => {
    scenario = h.makeScenario(fs.mkdtempSync(path.join(os.tmpdir(), 'kelvra-e2e-scenario-')));
    server = await h.Server.start(scenario);
    profile = new h.Profile({ catalogUrl: `${server.base}/files/catalog.json`, accountUrl: server.base });
    win = await h.startLauncher(profile);
    await h.waitForPage(win, 'the library with its status', (s) => s.cards['grade-kit'] && !s.spinning);
  });

  after(async () => {
    if (win) await win.quit();
    if (server) await server.stop();
    if (profile) profile.remove();
    if (scenario) fs.rmSync(scenario, { recursive: true, force: true });
  });

  // The panel's box inside its border and corners, once it stands still.
  async function panelBox(selector) {
    return h.waitFor(`${selector} standing still`, () => win.exec((sel) => {
      const el = document.querySelector(sel);
      if (!el || document.getAnimations().some((a) => a.playState === 'running')) return null;
      const r = el.getBoundingClientRect();
      const inset = 14;
      return { x: Math.round(r.left + inset), y: Math.round(r.top + 4), width: Math.round(r.width - 2 * inset), height: Math.round(r.height - 8) };
    }, selector));
  }

  // Photographs the panel as it is, then with its own content hidden; answers the step.
  async function check(name, selector) {
    const box = await panelBox(selector);
    await win.screenshot(`glass-${name}`);
    await win.exec((sel) => {
      const style = document.createElement('style');
      style.id = 'hide-own';
      style.textContent = `${sel} * { visibility: hidden !important; }`;
      document.head.append(style);
    }, selector);
    await win.exec(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const bare = await win.screenshot(`glass-${name}-bare`);
    await win.exec(() => document.querySelector('#hide-own').remove());
    return largestStep(bare, box);
  }

  test('the page knows that nothing is blurred', async () => {
    assert.equal(await win.exec(() => document.documentElement.classList.contains('no-blur')), true);
  });

  test('the top bar over scrolled cards, the account menu and Settings hide the text behind them', async () => {
    // Cards' titles and texts under the bar, and the menu over a card's buttons.
    await win.exec(() => {
      document.querySelector('.page').style.paddingBottom = '1200px';
      window.scrollTo(0, 150);
    });
    await h.waitFor('the scroll', () => win.exec(() => window.scrollY === 150));
    const steps = {};
    steps.topbar = await check('topbar-scrolled', '.topbar');

    await win.exec(() => window.scrollTo(0, 0));
    await win.click('#open-account');
    await h.waitFor('the account menu', () => win.exec(() => document.querySelector('.menu') !== null));
    steps.menu = await check('account-menu', '.menu');
    await win.exec(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await h.waitFor('the menu closed', () => win.exec(() => document.querySelector('.menu') === null));

    await win.click('#open-settings');
    await h.waitFor('Settings', () => win.exec(() => document.querySelector('#settings').open));
    steps.settings = await check('settings', '#settings');
    await win.exec(() => document.querySelector('#settings').close());
    assert.deepEqual(Object.entries(steps).filter(([, step]) => step > 8), [], JSON.stringify(steps));
  });
});
