// Honest failures and safe look-ups: a launcher without its back end says so, platform words
// are looked up as words, and the account server's poll interval stays within bounds.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useBrowser();

// The launcher serves the page on its own scheme, which no plain browser loads. A page on a
// scheme of the same kind, one that is neither a served folder nor a file, is what the test
// can make: the page's own markup, opened from a blob address of the test server's origin,
// with a base address so that its style sheets and scripts still load. No bridge is placed.
async function openOffBrowserScheme() {
  const page = await env.open();
  await page.waitForSelector('#library .app-card'); // the mock backend serves the plain page
  await page.evaluate(async () => {
    const html = await (await fetch('index.html')).text();
    const based = html.replace('<head>', `<head><base href="${location.origin}/">`);
    const address = URL.createObjectURL(new Blob([based], { type: 'text/html' }));
    // Leave after this call has answered: a navigation that starts within it can end its
    // context before the answer comes back.
    setTimeout(() => { location.href = address; });
  });
  await page.waitForURL(/^blob:/);
  await page.waitForSelector('#library[data-drawn]');
  return page;
}

test('without its bridge on a scheme of its own the page says the back end failed and shows nothing fake', async () => {
  const page = await openOffBrowserScheme();
  assert.equal(await page.evaluate(() => location.protocol), 'blob:');
  assert.equal(await page.textContent('#library'), "Kelvra couldn't start its back end. Close Kelvra and open it again.");
  // The sign that a fake answer would have come: the page's timers run in the order they fall
  // due, and the mock backend answers each call by a timer of 40 ms, so a timer set now for
  // 200 ms runs after the catalog and the checks it would have answered.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.equal(await page.locator('.app-card').count(), 0);
  assert.equal(await page.textContent('#suite-version'), '—', 'no context was answered');
  assert.equal(await page.isHidden('#suite-banner'), true);
  assert.equal(await page.isVisible('.topbar'), true);

  // An action asked for all the same gets the same text, not a fake success.
  await page.click('#refresh');
  await page.waitForSelector('#toasts .toast');
  assert.equal(await page.textContent('#toasts .toast'), "Couldn't load the app list: Kelvra couldn't start its back end. Close Kelvra and open it again.");
  assert.equal(await page.locator('.app-card').count(), 0);
  assert.deepEqual(page.errors, []);
});

test('platform words are looked up among the known names only', async () => {
  const cases = [
    ['windows', ['constructor', 'toString'], 'Windows', 'constructor / toString only', 'Not on Windows'],
    ['hasOwnProperty', ['mac', '__proto__'], 'hasOwnProperty', 'Mac / __proto__ only', 'Not on hasOwnProperty'],
    ['valueOf', ['linux'], 'valueOf', 'Linux only', 'Not on valueOf'],
  ];
  for (const [platform, platforms, label, badge, button] of cases) {
    const answers = h.world({ apps: [h.app('a', { platforms })] });
    answers.get_context = { ok: { ...h.CONTEXT, platform } };
    const page = await env.open({ answers });
    assert.equal(await page.textContent('#platform-label'), label);
    assert.equal(await h.card(page, 'a').locator('.badge').last().textContent(), badge);
    assert.equal(await h.card(page, 'a').locator('.app-card__actions .btn').textContent(), button);
    await page.context().close();
  }
});

test('the sign-in poll waits 3 seconds for no interval, at least 1 second and at most 300 seconds', async () => {
  const cases = [
    [0, 3_000],
    [undefined, 3_000],
    [0.05, 1_000],
    [0.001, 1_000],
    [1.5, 1_500],
    [7, 7_000],
    [301, 300_000],
    [1e10, 300_000],
  ];
  for (const [interval, waitMs] of cases) {
    const pending = { userCode: 'AB', deviceCode: 'dc', verifyUrl: 'https://accounts.test' };
    if (interval !== undefined) pending.interval = interval;
    const answers = h.world({ apps: [h.app('a')], account: { signedIn: false }, sign_in_start: { ok: pending }, sign_in_poll: { ok: { status: 'pending' } } });
    const page = await env.open({ answers });
    await page.click('#key-banner-btn');
    await h.until(page, () => document.querySelector('#signin').open);
    const polls = async () => (await h.calls(page, 'sign_in_poll')).length;
    await page.clock.runFor(waitMs - 1);
    await h.settle(page);
    assert.equal(await polls(), 0, `nothing before ${waitMs} ms (interval ${interval})`);
    await page.clock.runFor(1);
    await h.until(page, () => window.__bridge.calls.some((c) => c.cmd === 'sign_in_poll'));
    await page.clock.runFor(waitMs);
    await h.until(page, () => window.__bridge.calls.filter((c) => c.cmd === 'sign_in_poll').length === 2);
    await page.context().close();
  }
});
