// The launcher by keyboard alone, in the real window: signing in, installing and removing an
// app keep the keyboard where the user was, so the whole way takes few key presses; the
// release notes of a card and of the launcher are tab stops that the arrow keys scroll.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const h = require('./harness');

const KEYS = { Tab: '\uE004', Enter: '\uE007', ArrowDown: '\uE015' };
const LONG_NOTES = Array.from({ length: 40 }, (_, i) => `Change ${i + 1}: a line of the release notes.`).join('\n');

describe('the launcher by keyboard', () => {
  let scenario;
  let server;
  let profile;
  let win;
  let presses = 0;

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

  // One key pressed and let go, as the user does it.
  async function press(key) {
    presses++;
    await win.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: KEYS[key] }, { type: 'keyUp', value: KEYS[key] }] }] });
  }

  // Where the focus is: an id, a card's control by its accessible name, or the card itself.
  const focused = () => win.exec(() => {
    const el = document.activeElement;
    const card = el.closest('.app-card');
    if (el === card) return `card ${card.dataset.id}`;
    if (card) return `${card.dataset.id}: ${el.getAttribute('aria-label')}`;
    return el.id || el.tagName;
  });

  // Tab until the focus is at `want`, at most `limit` times.
  async function tabTo(want, limit = 40) {
    for (let i = 0; i < limit; i++) {
      if ((await focused()) === want) return;
      await press('Tab');
    }
    assert.equal(await focused(), want);
  }

  test('signing in, installing and removing the third app', async () => {
    await tabTo('key-banner-btn');
    await press('Enter');
    const code = await h.waitFor('the user code', () =>
      win.exec(() => document.querySelector('#signin').open && document.querySelector('#signin-code').textContent));
    assert.ok(code);
    await server.confirm('ana@studio.test', '');
    await h.waitForPage(win, 'the signed-in library', (s) => !s.keyBanner && s.cards['grade-kit'].buttons.some((b) => b.act === 'install'));
    assert.equal(await focused(), 'library', 'the sign-in hands the keyboard to the library');

    const third = await win.exec(() => document.querySelectorAll('#library .app-card')[2].dataset.id);
    assert.equal(third, 'grade-kit');
    const atSignIn = presses;
    await tabTo('grade-kit: Install Grade Kit');
    const toInstall = presses - atSignIn;
    await press('Enter');
    await h.waitForToast(win, (t) => t.text === 'Grade Kit 1.2 installed', 'the install');
    await h.waitFor('the focus on the installed card', async () => (await focused()) === 'grade-kit: Open Grade Kit');

    await press('Tab');
    await press('Tab');
    assert.equal(await focused(), 'grade-kit: Remove Grade Kit');
    // The key's command answers only once the confirmation it opens is answered.
    const pressed = press('Enter');
    assert.equal(await h.waitFor('the confirmation', () => win.alertText()), 'Remove Grade Kit from this computer?');
    await win.acceptAlert();
    await pressed.catch(() => {});
    presses++; // the confirmation's Enter
    await h.waitForToast(win, (t) => t.text === 'Grade Kit removed', 'the removal');
    await h.waitFor('the focus on the card again', async () => (await focused()) === 'grade-kit: Install Grade Kit');
    await win.screenshot('keyboard-after-remove');
    // Eight Tabs to the sign-in banner and Enter; from the library six Tabs past the first two
    // cards' controls to the third's Install and Enter; two Tabs to Remove, Enter, and Enter
    // for the confirmation.
    assert.equal(toInstall, 6, 'presses from the library to Install');
    assert.equal(presses, 20, 'key presses in all');
  });

  test('Tab reaches the release notes of a card and of the launcher, and the arrow keys scroll them', async () => {
    await server.publish('demo/grade-kit', {
      tag_name: 'v1.3.0', name: 'Grade Kit 1.3', body: LONG_NOTES, published_at: '2026-12-10T10:00:00Z', assets: [{ name: 'grade-kit-1.3.0.zip' }],
    });
    await server.publish('Kelvra/kelvra', { tag_name: 'v0.18.0', name: 'Kelvra 0.18', body: LONG_NOTES, assets: [{ name: 'Kelvra-0.18.0-setup.exe' }] });
    await win.click('#refresh');
    await h.waitForPage(win, 'the notes buttons', (s) => !s.spinning && s.suiteBanner && s.cards['grade-kit'].buttons.some((b) => b.act === 'notes'));
    await h.clickAction(win, 'grade-kit', 'notes');
    await win.click('#suite-notes-btn');
    await h.waitFor('both notes shown', () => win.exec(() => document.querySelector('.app-card__notes') !== null && !document.querySelector('#suite-notes').hidden));

    for (const [from, notes] of [['#suite-banner-btn', '#suite-notes'], ['[data-id="grade-kit"] .meta-line', '[data-id="grade-kit"] .app-card__notes']]) {
      // From the control (or text) just before the notes, one Tab.
      await win.exec((sel) => {
        const el = document.querySelector(sel);
        if (el.tabIndex < 0 && !el.matches('button')) el.setAttribute('tabindex', '-1');
        el.focus();
      }, from);
      await press('Tab');
      assert.equal(await win.exec((sel) => document.activeElement === document.querySelector(sel), notes), true, `Tab reaches ${notes}`);
      assert.equal(await win.exec((sel) => document.querySelector(sel).scrollTop, notes), 0);
      await press('ArrowDown');
      await press('ArrowDown');
      await h.waitFor(`${notes} scrolled`, () => win.exec((sel) => document.querySelector(sel).scrollTop > 0, notes));
    }
    await win.screenshot('keyboard-notes');
  });
});
