// The page on the mock backend (opened without the bridge, as for design work), and pictures
// of the main states for a person to look at in e2e/screenshots/.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let env;
before(async () => {
  env = await h.setup();
  fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
});
after(() => env.close());

async function shot(page, name) {
  const file = path.join(h.SCREENSHOTS, `${name}.png`);
  await page.screenshot({ path: file });
  assert.ok(fs.statSync(file).size > 10_000, `${name}.png is a real picture`);
}

test('without the bridge the mock backend answers, with its platform and account from the address', async () => {
  const page = await env.open();
  await page.waitForSelector('#library .app-card');
  await h.until(page, () => !document.querySelector('#suite-banner').hidden);
  assert.equal(await page.textContent('#platform-label'), 'Windows');
  assert.equal(await page.isHidden('#key-banner'), true);
  assert.ok((await h.cardIds(page)).length >= 6);
  assert.deepEqual(page.errors, []);
  await shot(page, 'library');

  const mac = await env.open({ query: '?platform=mac&account=out' });
  await mac.waitForSelector('#library .app-card');
  assert.equal(await mac.textContent('#platform-label'), 'Mac');
  await h.until(mac, () => !document.querySelector('#key-banner').hidden);
  assert.ok((await mac.locator('[data-act="signin"]').count()) > 0);
  assert.deepEqual(mac.errors, []);
});

test('pictures of a busy card, the sign-in dialog and the settings dialog', async () => {
  const apps = [
    h.app('grain', { name: 'Grain', author: 'Colour team', tagline: 'Scanned film grain as an OFX plug-in.', status: 'beta', accent: '#9B6BF2' }),
    h.app('meter', { name: 'Light Meter', tagline: 'Exposure readings for the set monitor.' }),
    h.app('luts', { name: 'Log LUTs', stage: 'luts', tagline: 'Show LUTs for every camera.', note: 'Updated every block' }),
  ];
  const statuses = {
    meter: h.status({ installed: true, managed: true, installedVersion: '1.3.0', latestVersion: '1.4.0', updateAvailable: true, releaseNotes: 'HDR scale' }),
    luts: h.status({ installed: true, managed: true, installedVersion: '2024.5', latestVersion: '2024.5' }),
  };
  const answers = h.world({
    apps,
    statuses,
    install_app: { hold: true },
    sign_in_start: { ok: { userCode: 'KLVR-7Q2M', deviceCode: 'd', verifyUrl: 'https://accounts.test', interval: 5 } },
    sign_in_poll: { ok: { status: 'pending' } },
  });
  const page = await env.open({ answers });
  await h.card(page, 'grain').locator('[data-act="install"]').click();
  await h.emit(page, { appId: 'grain', phase: 'download', label: 'OFX plug-in', received: 42, total: 100 });
  await h.frame(page);
  assert.equal(await h.card(page, 'grain').locator('.notice--progress').textContent(), 'Downloading OFX plug-in · 42%');
  await page.mouse.move(5, 790);
  await shot(page, 'busy-card');

  await page.evaluate(() => {
    signIn(); // its polling goes on in the page; the test does not wait for it
  });
  await h.until(page, () => document.querySelector('#signin').open);
  await shot(page, 'signin-dialog');
  await page.keyboard.press('Escape');

  await page.click('#open-settings');
  await h.until(page, () => document.querySelector('#settings').open);
  await shot(page, 'settings-dialog');
  assert.deepEqual(page.errors, []);
});

test('pictures of the library at 880 and 1280 pixels with a download running and the search open', async () => {
  const apps = [
    h.app('grain', { name: 'Grain', author: 'Colour team', tagline: 'Scanned film grain as an OFX plug-in.', status: 'beta', accent: '#9B6BF2' }),
    h.app('meter', { name: 'Light Meter', author: 'Camera dept.', tagline: 'Exposure and false-colour readings for the set monitor.', accent: '#F0A93B' }),
    h.app('luts', { name: 'Log LUTs', stage: 'luts', tagline: 'Show LUTs for every camera on the slate.', note: 'Updated every block' }),
    h.app('tone', { name: 'Room Tone', author: 'Sound', stage: 'audio', tagline: 'Fills gaps with matching ambience.', accent: '#2FC1B0' }),
  ];
  const statuses = {
    meter: h.status({ installed: true, managed: true, installedVersion: '1.3.0', latestVersion: '1.4.0', updateAvailable: true, releaseNotes: 'HDR scale' }),
    luts: h.status({ installed: true, managed: true, installedVersion: '2024.5', latestVersion: '2024.5' }),
  };
  for (const width of [880, 1280]) {
    const page = await env.open({ answers: h.world({ apps, statuses, install_app: { hold: true } }), viewport: { width, height: 720 } });
    await h.card(page, 'grain').locator('[data-act="install"]').click();
    await h.emit(page, { appId: 'grain', phase: 'download', label: 'OFX plug-in', received: 58, total: 100 });
    await page.click('#search-btn');
    await page.mouse.move(5, 715);
    await h.still(page); // the bar's width change
    assert.equal(await page.getAttribute('#library', 'data-drawn'), '');
    await shot(page, `library-${width}-download`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});
