// Account side of the page: access per app, the sign-in banner and account menu, device-code
// sign-in, access requests, the settings dialog and the launcher update banner.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useBrowser();

const { T0 } = h;
const PENDING = { userCode: 'WXYZ-1234', deviceCode: 'dev-1', verifyUrl: 'https://accounts.test/device', interval: 5 };

const apps = [
  h.app('web', { kind: 'web', url: 'https://x.test' }),
  h.app('dev', { status: 'development' }),
  h.app('mac', { platforms: ['mac'] }),
  h.app('mine'),
  h.app('asked'),
  h.app('blank'),
  h.app('other'),
];

const firstAction = (page) =>
  page.$$eval('#library .app-card', (els) =>
    Object.fromEntries(els.map((e) => [e.dataset.id, e.querySelector('.app-card__actions > *').textContent])),
  );

test('access decides what each card offers', async () => {
  const install = 'Install';
  const cases = [
    ['signed out', { signedIn: false }, { web: 'Open', dev: 'Not released yet', mac: 'Not on Windows', mine: 'Sign in to get access', asked: 'Sign in to get access', blank: 'Sign in to get access', other: 'Sign in to get access' }],
    ['member', { signedIn: true, email: 'a@b', apps: ['mine'], requests: { asked: 'whatever', blank: '', other: null } },
      { web: 'Open', dev: 'Not released yet', mac: 'Not on Windows', mine: install, asked: 'Access requested', blank: 'Request access', other: 'Request access' }],
    ['all', { signedIn: true, all: true }, { mine: install, asked: install, blank: install, other: install }],
    ['admin', { signedIn: true, admin: true, apps: [] }, { mine: install, asked: install, blank: install, other: install }],
    ['offline', { signedIn: true, email: 'a@b', offline: true, error: 'down' }, { mine: install, asked: install, blank: install, other: install }],
  ];
  for (const [what, account, want] of cases) {
    const page = await env.open({ answers: h.world({ apps, account }) });
    const got = await firstAction(page);
    for (const [id, label] of Object.entries(want)) assert.equal(got[id], label, `${what}: ${id}`);
    assert.equal(await page.isVisible('#key-banner'), account.signedIn !== true, what);
    await page.context().close();
  }
});

test('the account menu for each account, placed under its button', async () => {
  const cases = [
    [{ signedIn: false }, 'Not signed inSign in to install apps', [['signin', 'Sign in'], ['settings', 'Settings']]],
    [{ signedIn: true, email: 'a<b>@studio.test' }, 'Signed in asa<b>@studio.test', [['account', 'Your account'], ['settings', 'Settings'], ['signout', 'Sign out']]],
    [{ signedIn: true, email: 'lead@studio.test', admin: true, offline: true }, 'Signed in aslead@studio.testOffline',
      [['account', 'Your account'], ['admin', 'Approve requests'], ['settings', 'Settings'], ['signout', 'Sign out']]],
  ];
  for (const [account, head, items] of cases) {
    const page = await env.open({ answers: h.world({ apps: [h.app('a')], account }) });
    await page.click('#open-account');
    const menu = await page.evaluate(() => {
      const m = document.querySelector('.menu');
      const b = document.querySelector('#open-account').getBoundingClientRect();
      return {
        head: m.querySelector('.menu__head').textContent,
        items: [...m.querySelectorAll('.menu__item')].map((i) => [i.dataset.k, i.textContent]),
        left: parseFloat(m.style.left),
        top: parseFloat(m.style.top),
        want: [Math.max(12, b.right - m.offsetWidth), b.bottom + 6],
      };
    });
    assert.equal(menu.head, head);
    assert.deepEqual(menu.items, items);
    assert.deepEqual([menu.left, menu.top], menu.want);
    // A second click shows the menu again rather than closing it.
    await page.click('#open-account');
    assert.equal(await page.locator('.menu').count(), 1);
    await page.click('.menu__head');
    assert.equal(await page.locator('.menu').count(), 1, 'the head does nothing');
    await page.context().close();
  }
});

test('account menu items open the account pages and settings', async () => {
  const account = { signedIn: true, email: 'lead@studio.test', admin: true };
  const answers = h.world({ apps: [h.app('a')], account, open_account_page: { seq: [{ ok: null }, { err: 'No browser' }] } });
  const page = await env.open({ answers });
  for (const k of ['account', 'admin']) {
    await page.click('#open-account');
    await page.click(`.menu__item[data-k="${k}"]`);
    assert.equal(await page.locator('.menu').count(), 0);
  }
  await h.until(page, () => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual((await h.calls(page, 'open_account_page')).map((c) => c.args), [{ page: null }, { page: 'admin' }]);
  assert.deepEqual(await h.toasts(page), [{ text: 'No browser', error: true }]);
  await page.click('#open-account');
  await page.click('.menu__item[data-k="settings"]');
  assert.equal(await page.evaluate(() => document.querySelector('#settings').open), true);
});

test('signing out: the page signs out even when the command fails, then refreshes', async () => {
  for (const outcome of [{ ok: null }, { err: 'Server said no' }]) {
    const answers = h.world({ apps: [h.app('a')], account: { signedIn: true, email: 'x@y', all: true }, sign_out: outcome });
    const page = await env.open({ answers });
    await h.setAnswer(page, 'account_status', { hold: true });
    await page.click('#open-account');
    await page.click('.menu__item[data-k="signout"]');
    await h.until(page, () => window.__bridge.held.length === 1);
    const want = [{ text: 'Signed out', error: false }];
    if (outcome.err) want.unshift({ text: 'Server said no', error: true });
    assert.deepEqual(await h.toasts(page), want);
    assert.equal(await page.isVisible('#key-banner'), true);
    await h.frame(page);
    assert.equal(await h.card(page, 'a').locator('.app-card__actions .btn').first().textContent(), 'Sign in to get access');
    assert.equal(await page.evaluate(() => document.querySelector('#refresh').classList.contains('is-spinning')), true, 'a refresh that is not quiet');
    await page.context().close();
  }
});

test('sign-in polls at the given interval until "ok", then greets and refreshes', async () => {
  const answers = h.world({
    apps: [h.app('a')],
    account: { signedIn: false },
    sign_in_start: { ok: PENDING },
    sign_in_poll: { seq: [{ ok: { status: 'pending' } }, { err: 'timeout' }, { ok: { status: 'slow_down' } }, { ok: { status: 'ok', email: 'new@studio.test' } }] },
    open_url: { seq: [{ ok: null }, { err: 'No handler' }] },
  });
  const page = await env.open({ answers, clock: T0 });
  await page.click('#key-banner-btn');
  await h.until(page, () => document.querySelector('#signin').open);
  assert.equal(await page.textContent('#signin-code'), 'WXYZ-1234');
  assert.equal(await page.textContent('#signin-hint'), 'Waiting for you to finish in the browser…');

  const polls = async () => (await h.calls(page, 'sign_in_poll')).length;
  await page.clock.runFor(4999);
  assert.equal(await polls(), 0);
  await page.clock.runFor(2);
  await h.until(page, () => window.__bridge.calls.filter((c) => c.cmd === 'sign_in_poll').length === 1);
  assert.deepEqual((await h.calls(page, 'sign_in_poll'))[0].args, { deviceCode: 'dev-1' });
  for (const n of [2, 3]) {
    await page.clock.runFor(5000);
    await h.until(page, (k) => window.__bridge.calls.filter((c) => c.cmd === 'sign_in_poll').length === k, n);
  }
  assert.equal(await page.evaluate(() => document.querySelector('#signin').open), true, 'failures and other words go on');
  assert.deepEqual(await h.toasts(page), [], 'a failed poll is silent');

  await page.click('#signin-reopen');
  await page.click('#signin-reopen');
  await h.until(page, () => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual((await h.calls(page, 'open_url')).map((c) => c.args), [{ url: PENDING.verifyUrl }, { url: PENDING.verifyUrl }]);
  assert.equal(await page.evaluate(() => document.querySelector('#signin').open), true, 'reopening never closes the dialog');

  const loads = (await h.calls(page, 'load_catalog')).length;
  await page.clock.runFor(5000);
  await h.until(page, () => !document.querySelector('#signin').open);
  await h.until(page, () => document.querySelectorAll('.toast').length === 2);
  assert.deepEqual((await h.toasts(page))[1], { text: 'Signed in as new@studio.test', error: false });
  await h.until(page, (n) => window.__bridge.calls.filter((c) => c.cmd === 'load_catalog').length === n + 1, loads);
  await page.clock.runFor(30_000);
  assert.equal(await polls(), 4, 'polling ended');
});

test('right after sign-in the cards offer what the account allows before the checks answer, and the keyboard goes on from the library', async () => {
  const list = [h.app('a', { name: 'Alpha' }), h.app('b', { name: 'Beta' })];
  const answers = h.world({ apps: list, account: { signedIn: false }, sign_in_start: { ok: PENDING }, sign_in_poll: { ok: { status: 'ok', email: 'new@studio.test' } } });
  const page = await env.open({ answers, clock: T0 });
  assert.deepEqual(await firstAction(page), { a: 'Sign in to get access', b: 'Sign in to get access' });
  await h.setAnswer(page, 'account_status', { ok: { signedIn: true, email: 'new@studio.test', apps: ['a'], requests: {} } });
  await h.setAnswer(page, 'check_app', { hold: true });

  // By keyboard, from the card's own button, which the sign-in redraws.
  await h.card(page, 'b').locator('[data-act="signin"]').focus();
  await page.keyboard.press('Enter');
  await h.until(page, () => document.querySelector('#signin').open);
  await page.clock.runFor(5000);
  await h.until(page, () => !document.querySelector('#signin').open);
  await h.until(page, () => window.__bridge.held.filter((c) => c.cmd === 'check_app').length === 2);
  await h.frame(page);
  assert.deepEqual(await firstAction(page), { a: 'Install', b: 'Request access' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'library');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Install Alpha');
});

test('sign-in interval of 0 or none polls every 3 seconds', async () => {
  for (const interval of [0, undefined]) {
    const pending = { ...PENDING, interval };
    const answers = h.world({ apps: [], account: { signedIn: false }, sign_in_start: { ok: pending }, sign_in_poll: { ok: { status: 'pending' } } });
    const page = await env.open({ answers, clock: T0 });
    await page.click('#key-banner-btn');
    await h.until(page, () => document.querySelector('#signin').open);
    await page.clock.runFor(2999);
    assert.equal((await h.calls(page, 'sign_in_poll')).length, 0);
    await page.clock.runFor(2);
    await h.until(page, () => window.__bridge.calls.some((c) => c.cmd === 'sign_in_poll'));
    await page.context().close();
  }
});

test('an expired sign-in stops polling and keeps the dialog; a new sign-in starts afresh', async () => {
  const answers = h.world({
    apps: [],
    account: { signedIn: false },
    sign_in_start: { seq: [{ ok: PENDING }, { ok: { ...PENDING, userCode: 'NEW0-0000', deviceCode: 'dev-2', verifyUrl: 'https://accounts.test/2', interval: 1 } }] },
    sign_in_poll: { ok: { status: 'expired' } },
    open_url: { ok: null },
  });
  const page = await env.open({ answers, clock: T0 });
  await page.click('#key-banner-btn');
  await h.until(page, () => document.querySelector('#signin').open);
  await page.clock.runFor(5001);
  await h.until(page, () => document.querySelector('#signin-hint').textContent.startsWith('This sign-in'));
  assert.equal(await page.textContent('#signin-hint'), 'This sign-in expired. Close this and click Sign in again.');
  await page.clock.runFor(60_000);
  assert.equal((await h.calls(page, 'sign_in_poll')).length, 1);
  assert.equal(await page.evaluate(() => document.querySelector('#signin').open), true);

  await page.click('#signin button[value="cancel"]');
  assert.equal(await page.evaluate(() => document.querySelector('#signin').open), false);
  await page.click('#key-banner-btn');
  await h.until(page, () => document.querySelector('#signin').open);
  assert.equal(await page.textContent('#signin-code'), 'NEW0-0000');
  assert.equal(await page.textContent('#signin-hint'), 'Waiting for you to finish in the browser…');
  await page.click('#signin-reopen');
  await h.until(page, () => window.__bridge.calls.some((c) => c.cmd === 'open_url'));
  assert.deepEqual((await h.calls(page, 'open_url'))[0].args, { url: 'https://accounts.test/2' });
  await page.clock.runFor(1001);
  await h.until(page, () => window.__bridge.calls.filter((c) => c.cmd === 'sign_in_poll').length === 2);
  assert.deepEqual((await h.calls(page, 'sign_in_poll'))[1].args, { deviceCode: 'dev-2' });
});

test('closing the dialog stops polling, but an answer already on its way still counts', async () => {
  const answers = h.world({ apps: [], account: { signedIn: false }, sign_in_start: { ok: PENDING }, sign_in_poll: { hold: true } });
  const page = await env.open({ answers, clock: T0 });
  await page.click('#key-banner-btn');
  await h.until(page, () => document.querySelector('#signin').open);
  await page.clock.runFor(5001);
  await h.until(page, () => window.__bridge.held.length === 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.querySelector('#signin').open), false);
  const loads = (await h.calls(page, 'load_catalog')).length;
  await h.release(page, 'sign_in_poll', { ok: { status: 'ok', email: 'late@studio.test' } });
  await h.until(page, () => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual(await h.toasts(page), [{ text: 'Signed in as late@studio.test', error: false }]);
  await h.until(page, (n) => window.__bridge.calls.filter((c) => c.cmd === 'load_catalog').length === n + 1, loads);

  // A closed dialog with a pending answer: the loop ends at its next wake-up, asking nothing.
  await h.setAnswer(page, 'sign_in_poll', { ok: { status: 'pending' } });
  await page.click('#key-banner-btn');
  await h.until(page, () => document.querySelector('#signin').open);
  await page.click('#signin button[value="cancel"]');
  await page.clock.runFor(20_000);
  assert.equal((await h.calls(page, 'sign_in_poll')).length, 1);
});

test('a failed sign-in start shows why and opens no dialog', async () => {
  const answers = h.world({ apps: [h.app('a')], account: { signedIn: false }, sign_in_start: { err: "Couldn't reach Kelvra" } });
  const page = await env.open({ answers });
  await h.card(page, 'a').locator('[data-act="signin"]').click();
  await h.until(page, () => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual(await h.toasts(page), [{ text: "Couldn't start signing in: Couldn't reach Kelvra", error: true }]);
  assert.equal(await page.evaluate(() => document.querySelector('#signin').open), false);
});

test('access requests: waiting at once, granted refreshes, failures toast', async () => {
  const account = { signedIn: true, email: 'x@y', apps: [], requests: null };
  const list = [h.app('a', { name: 'Alpha' }), h.app('b', { name: 'Beta' }), h.app('c', { name: 'Gamma' })];
  const answers = h.world({ apps: list, account, request_access: { byId: { a: { ok: 'pending' }, b: { ok: 'granted' }, c: { err: 'Too many requests' } } } });
  const page = await env.open({ answers });
  await h.setAnswer(page, 'load_catalog', { hold: true });

  await h.card(page, 'a').locator('[data-act="request"]').click();
  await h.until(page, () => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual((await h.calls(page, 'request_access'))[0].args, { appId: 'a', note: null });
  assert.deepEqual(await h.toasts(page), [{ text: "Request sent. You'll get an email when Alpha is approved.", error: false }]);
  await h.frame(page);
  assert.equal(await h.card(page, 'a').locator('.btn').first().textContent(), 'Access requested');
  assert.equal(await h.held(page, 'load_catalog'), 0, 'no refresh for a pending request');

  await h.card(page, 'c').locator('[data-act="request"]').click();
  await h.until(page, () => document.querySelectorAll('.toast').length === 2);
  assert.deepEqual((await h.toasts(page))[1], { text: 'Too many requests', error: true });
  await h.frame(page);
  assert.equal(await h.card(page, 'c').locator('.btn').first().textContent(), 'Request access');

  // The account server has the first request on record from now on; the refresh that a grant
  // starts draws the account's answer at once, before the catalog and the checks.
  await h.setAnswer(page, 'account_status', { ok: { ...account, requests: { a: 'pending' } } });
  await h.card(page, 'b').locator('[data-act="request"]').click();
  await h.until(page, () => document.querySelectorAll('.toast').length === 3);
  assert.deepEqual((await h.toasts(page))[2], { text: 'You already have Beta', error: false });
  await h.until(page, () => window.__bridge.held.length === 1);
  assert.equal(await page.evaluate(() => document.querySelector('#refresh').classList.contains('is-spinning')), true);
  await h.frame(page);
  assert.equal(await h.card(page, 'a').locator('.btn').first().textContent(), 'Access requested', 'other requests stay');
});

test('settings: the field, saving, trimming and failures', async () => {
  const answers = h.world({ apps: [h.app('a')], save_settings: { seq: [{ ok: null }, { ok: null }, { err: 'Disk is read-only' }] } });
  const page = await env.open({ answers });
  const dialogOpen = () => page.evaluate(() => document.querySelector('#settings').open);

  await page.click('#open-settings');
  assert.equal(await dialogOpen(), true);
  assert.equal(await page.inputValue('#set-catalog'), '');
  assert.equal(await page.getAttribute('#set-catalog', 'placeholder'), h.CONTEXT.defaultCatalogUrl);
  assert.equal(await page.textContent('.dialog__about span'), 'Kelvra 0.17.0 · Windows');

  await page.fill('#set-catalog', '   https://cat.test/c.json  ');
  await page.click('#save-settings');
  await h.until(page, () => document.querySelectorAll('.toast').length === 1);
  assert.equal(await dialogOpen(), false);
  assert.deepEqual((await h.calls(page, 'save_settings'))[0].args, { settings: { catalogUrl: 'https://cat.test/c.json' } });
  assert.deepEqual(await h.toasts(page), [{ text: 'Settings saved', error: false }]);
  await h.until(page, () => window.__bridge.calls.filter((c) => c.cmd === 'load_catalog').length === 2);

  await page.click('#open-settings');
  assert.equal(await page.inputValue('#set-catalog'), 'https://cat.test/c.json', 'the saved address is shown next time');
  // Escape after an earlier Save saves nothing.
  await page.fill('#set-catalog', 'https://typo.test/x.json');
  await page.keyboard.press('Escape');
  await h.settle(page);
  assert.equal((await h.calls(page, 'save_settings')).length, 1);
  await page.click('#open-settings');
  await page.fill('#set-catalog', '');
  await page.click('#save-settings');
  await h.until(page, () => window.__bridge.calls.filter((c) => c.cmd === 'save_settings').length === 2);
  assert.deepEqual((await h.calls(page, 'save_settings'))[1].args, { settings: { catalogUrl: null } });

  await page.click('#open-settings');
  await page.fill('#set-catalog', 'https://new.test/x.json');
  await page.click('#save-settings');
  await h.until(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'Disk is read-only'));
  await page.click('#open-settings');
  assert.equal(await page.inputValue('#set-catalog'), '', 'a failed save keeps the settings as they were');
});

test('settings: invalid address, Cancel, Escape, Enter and the launcher check leave nothing saved', async () => {
  const answers = h.world({ apps: [], save_settings: { ok: null }, check_suite_update: { seq: [{ ok: null }, { ok: null }, { err: 'No launcher release published yet' }] } });
  const page = await env.open({ answers });
  const dialogOpen = () => page.evaluate(() => document.querySelector('#settings').open);

  await page.click('#open-settings');
  await page.fill('#set-catalog', 'not a url');
  await page.click('#save-settings');
  assert.equal(await dialogOpen(), true, 'Save does not close over an invalid address');
  await page.click('#settings button[value="cancel"]');
  assert.equal(await dialogOpen(), true, 'nor does Cancel');
  await page.keyboard.press('Escape');
  assert.equal(await dialogOpen(), false, 'Escape still closes');

  await page.click('#open-settings');
  await page.fill('#set-catalog', 'https://ok.test/c.json');
  await page.press('#set-catalog', 'Enter');
  assert.equal(await dialogOpen(), false, 'Enter submits through Cancel');

  await page.click('#open-settings');
  await page.click('#check-suite');
  await h.until(page, () => document.querySelectorAll('.toast').length === 1);
  assert.equal(await dialogOpen(), true, 'the launcher check keeps the dialog open');
  await page.click('#check-suite');
  await h.until(page, () => document.querySelectorAll('.toast').length === 2);
  assert.deepEqual(await h.toasts(page), [
    { text: 'The launcher is up to date', error: false },
    { text: "Couldn't check for a launcher update: No launcher release published yet", error: true },
  ]);
  await page.click('#settings button[value="cancel"]');
  assert.equal(await dialogOpen(), false);
  assert.equal((await h.calls(page, 'save_settings')).length, 0);
});

test('the launcher banner: text, notes, staying shown and the update button', async () => {
  const answers = h.world({
    apps: [],
    check_suite_update: { seq: [{ ok: { version: 'v0.18.0 ', notes: '  Faster start.\n<b>new</b>  ' } }, { ok: null }, { ok: { version: '0.19.0', notes: null } }] },
    install_suite_update: { seq: [{ err: 'The latest launcher release has no file for this computer' }, { hold: true }] },
  });
  const page = await env.open({ answers });
  await h.until(page, () => !document.querySelector('#suite-banner').hidden);
  assert.equal(await page.textContent('#suite-banner-text'), 'Kelvra v0.18.0  is available.');
  assert.equal(await page.isVisible('#suite-notes-btn'), true);
  assert.equal(await page.isHidden('#suite-notes'), true);
  await page.click('#suite-notes-btn');
  assert.equal(await page.textContent('#suite-notes'), 'Faster start.\n<b>new</b>');
  assert.equal(await page.textContent('#suite-notes-btn'), 'Hide notes');
  await page.click('#suite-notes-btn');
  assert.equal(await page.isHidden('#suite-notes'), true);
  assert.equal(await page.textContent('#suite-notes-btn'), "What's new");

  await page.click('#refresh');
  await h.until(page, () => window.__bridge.calls.filter((c) => c.cmd === 'check_suite_update').length === 2);
  await h.settle(page);
  assert.equal(await page.isVisible('#suite-banner'), true, 'a later "up to date" leaves the banner');
  assert.deepEqual(await h.toasts(page), [], 'an automatic check is silent');

  await page.click('#refresh');
  await h.until(page, () => document.querySelector('#suite-banner-text').textContent === 'Kelvra 0.19.0 is available.');
  assert.equal(await page.isHidden('#suite-notes-btn'), true, 'no notes, no notes button');

  await page.click('#suite-banner-btn');
  await h.until(page, () => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual(await h.toasts(page), [{ text: 'The latest launcher release has no file for this computer', error: true }]);
  assert.equal(await page.textContent('#suite-banner-btn'), 'Update & restart');
  assert.equal(await page.isEnabled('#suite-banner-btn'), true);

  await page.click('#suite-banner-btn');
  await h.until(page, () => window.__bridge.held.length === 1);
  assert.equal(await page.textContent('#suite-banner-btn'), 'Updating…');
  assert.equal(await page.isDisabled('#suite-banner-btn'), true);
});
