// The window without a GPU paints no backdrop blur: the panels that float over the library (the
// top bar, the account menu, the Settings dialog) hide what lies behind them. Each panel is
// photographed as it is, and once more with its own content hidden, when its area must show its
// fill alone and none of the cards' text behind it.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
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

// The colour of one pixel of a PNG, as [red, green, blue].
function pixel(png, x, y) {
  return [...execFileSync('convert', [png, '-crop', `1x1+${x}+${y}`, '+repage', '-depth', '8', 'rgb:-'])];
}

describe('glass without blur in the window', () => {
  const library = new h.Library();
  let win;

  before(async () => {
    await library.open();
    ({ win } = library);
  });

  after(() => library.close());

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

  // Photographs the panel as it is, then with its own content hidden and a magenta line drawn
  // just below it; answers the step. A busy machine may hand out a photograph of a frame drawn
  // before the style: the bare photograph counts once it shows the line, with the panel in the
  // same place before and after it.
  async function check(name, selector) {
    await panelBox(selector);
    await win.screenshot(`glass-${name}`);
    await win.exec((sel) => {
      const style = document.createElement('style');
      style.id = 'hide-own';
      // A focused field's caret is drawn even when the field is hidden.
      style.textContent = `${sel} * { visibility: hidden !important; caret-color: transparent !important; }
        ${sel} { outline: 4px solid rgb(255, 0, 255) !important; outline-offset: 0 !important; }`;
      document.head.append(style);
    }, selector);
    const { step } = await h.waitFor(`a bare photograph of ${selector}`, async () => {
      const box = await panelBox(selector);
      const bare = await win.screenshot(`glass-${name}-bare`);
      const again = await panelBox(selector);
      if (JSON.stringify(again) !== JSON.stringify(box)) return null;
      const [red, green, blue] = pixel(bare, box.x + Math.round(box.width / 2), box.y + box.height + 6);
      return red > 200 && green < 60 && blue > 200 ? { step: largestStep(bare, box) } : null;
    }, { timeout: 300000 });
    await win.exec(() => document.querySelector('#hide-own').remove());
    return step;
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
