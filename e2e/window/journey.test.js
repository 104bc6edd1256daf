// One user's way through the launcher, in the real window against the local test server: each
// step starts from where the one before it left the launcher, the server and the disk.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test: nodeTest, before, after } = require('node:test');
const h = require('./harness');

const EMAIL = 'ana@studio.test';

// Each step needs the state the steps before it left; after a failure the rest are skipped.
let broken = null;
function test(name, fn) {
  nodeTest(name, async (t) => {
    if (broken) {
      t.skip(`"${broken}" failed`);
      return;
    }
    try {
      await fn(t);
    } catch (e) {
      broken = name;
      throw e;
    }
  });
}

describe('the launcher window against the demo server', () => {
  let scenario;
  let server;
  let profile;
  let win;
  const fusionDir = () => path.join(profile.appData, 'Blackmagic Design/DaVinci Resolve/Support/Fusion');
  const installed = () => profile.readJson('installed.json').apps;
  const settings = () => ({ catalogUrl: `${server.base}/files/catalog.json`, accountUrl: server.base });

  before(async () => {
    scenario = h.makeScenario(fs.mkdtempSync(path.join(os.tmpdir(), 'kelvra-e2e-scenario-')));
    server = await h.Server.start(scenario);
    profile = new h.Profile(settings());
    // The included document fails from the first load on.
    await server.fault({ path: '/files/labs.json', status: 500, body: 'labs are down', content_type: 'text/plain' });
    win = await h.startLauncher(profile);
  });

  after(async () => {
    if (win) await win.quit();
    if (server) await server.stop();
    if (profile) profile.remove();
    if (scenario) fs.rmSync(scenario, { recursive: true, force: true });
  });

  test('start-up shows the catalog with its packs and warns of the include that failed', async () => {
    const state = await h.waitForPage(win, 'the library', (s) => s.cards['grade-kit'] && s.warning);
    assert.deepEqual(Object.keys(state.cards).sort(), [
      'call-sheets',
      'grade-kit',
      'pack-fusion-title-kit',
      'pack-lut-warm-film',
      'shot-logger',
    ]);
    assert.equal(state.cards['pack-fusion-title-kit'].name, 'Title Kit');
    assert.equal(state.cards['pack-lut-warm-film'].name, 'Warm Film');
    assert.ok(state.warning.startsWith(`Couldn't load ${server.base}/files/labs.json (`), state.warning);
    assert.ok(state.keyBanner, 'the sign-in banner shows while nobody is signed in');
    await h.waitForPage(win, 'the status of every card', (s) => !s.spinning);
    await win.screenshot('start-include-warning');

    await server.clearFaults();
    await win.click('#refresh');
    const again = await h.waitForPage(win, 'the included app', (s) => s.cards['conform-assistant'] && !s.warning);
    assert.equal(again.cards['conform-assistant'].name, 'Conform Assistant');
    assert.equal(profile.readJson('catalog-cache.json').apps.length, 6);
  });

  test('signing in with a device code', async () => {
    await win.click('#key-banner-btn');
    const code = await h.waitFor('the user code', () =>
      win.exec(() => document.querySelector('#signin').open && document.querySelector('#signin-code').textContent));
    const devices = await server.control('devices');
    assert.equal(devices.length, 1);
    assert.equal(code, devices[0].user_code);
    await h.waitFor('the verify page opened', () => profile.openerCalls().includes(`open: ${server.base}/device?code=${code}`));
    await win.screenshot('signin-dialog');

    await server.confirm(EMAIL, '');
    await h.waitForToast(win, (t) => t.text === `Signed in as ${EMAIL}` && !t.error, 'the signed-in toast');
    // The account grants every demo app but the labs one, which can be asked for.
    const state = await h.waitForPage(win, 'the signed-in page', (s) =>
      !s.keyBanner && s.cards['conform-assistant'] && s.cards['conform-assistant'].buttons.some((b) => b.act === 'request'));
    assert.equal(await win.exec(() => document.querySelector('#signin').open), false);
    assert.ok(state.cards['grade-kit'].buttons.some((b) => b.act === 'install'));
  });

  test('asking for access to an app sends the request and shows it as waiting', async () => {
    await h.clearToasts(win);
    await h.clickAction(win, 'conform-assistant', 'request');
    await h.waitForToast(win, (t) => t.text === "Request sent. You'll get an email when Conform Assistant is approved." && !t.error,
      'the request toast');
    const waiting = (s) => {
      const buttons = s.cards['conform-assistant'].buttons;
      return buttons.length === 1 && !buttons[0].act && buttons[0].label === 'Access requested' && buttons[0].disabled;
    };
    await h.waitForPage(win, 'the waiting card', waiting);
    await win.screenshot('access-requested');
    const sent = (await server.log()).filter((r) => r.path === '/api/requests');
    assert.deepEqual(sent.map((r) => [r.method, r.headers.authorization, r.body]),
      [['POST', `Bearer ${(await server.control('devices'))[0].token}`, '{"app_id":"conform-assistant","note":""}']]);

    // The account server has it on record: after a refresh the card still waits.
    await win.click('#refresh');
    const state = await h.waitForPage(win, 'the refresh to end', (s) => !s.spinning);
    assert.ok(waiting(state), JSON.stringify(state.cards['conform-assistant']));
  });

  test('installing a template pack shows progress and puts its files in the mapped folders', async () => {
    // Slow downloads, so the busy card and its percentage stay long enough to be read (about
    // six seconds) on a machine whose other work slows each look at the page to a second or more.
    for (const p of ['/gh/repos/Kelvra/kelvra/releases/assets/*', '/download/Kelvra/kelvra/*']) {
      await server.fault({ path: p, piece_bytes: 16384, piece_delay_ms: 150 });
    }
    await h.clearToasts(win);
    await h.clickAction(win, 'pack-fusion-title-kit', 'install');
    const busy = await h.waitForPage(win, 'the busy card', (s) => /Downloading/.test(s.cards['pack-fusion-title-kit'].text));
    assert.ok(busy.cards['pack-fusion-title-kit'].buttons.every((b) => b.act !== 'install' || b.disabled));
    const withPct = await h.waitForPage(win, 'download progress', (s) => /Downloading .*\d+%/.test(s.cards['pack-fusion-title-kit'].text));
    await win.screenshot('busy-card');
    assert.match(withPct.cards['pack-fusion-title-kit'].text, /Downloading Fusion Tools · \d+%/);

    const toast = await h.waitForToast(win, (t) => /installed$|Title Kit:/.test(t.text), 'the install toast');
    assert.deepEqual(toast, { text: 'Title Kit 1.0 installed', error: false });
    await server.clearFaults();

    const titles = path.join(fusionDir(), 'Templates/Edit/Titles/Title Kit/Kelvra Lower Third.setting');
    const preview = path.join(fusionDir(), 'Templates/Edit/Titles/Title Kit/Kelvra Lower Third.jpg');
    const burn = path.join(fusionDir(), 'Templates/Edit/Transitions/Title Kit/Kelvra Film Burn.setting');
    assert.match(fs.readFileSync(titles, 'utf8'), /LowerThird/);
    assert.equal(fs.statSync(preview).size, 655360);
    assert.ok(fs.existsSync(burn));
    const record = installed()['pack-fusion-title-kit'];
    assert.equal(record.version, '1.0.0');
    assert.deepEqual([...record.components.pack.files].sort(), [titles, preview, burn].sort());
    await h.waitForPage(win, 'the installed card', (s) =>
      s.cards['pack-fusion-title-kit'].buttons.some((b) => b.act === 'uninstall') && !/Downloading|Installing/.test(s.cards['pack-fusion-title-kit'].text));
  });

  test('a newer release shows "Update to", and updating removes the file it no longer has', async () => {
    const fuses = path.join(fusionDir(), 'Fuses/Kelvra');
    const grain = path.join(fusionDir(), 'Macros/Kelvra/KelvraGrain.setting');
    await h.clearToasts(win);
    await h.clickAction(win, 'grade-kit', 'install');
    await h.waitForToast(win, (t) => t.text === 'Grade Kit 1.2 installed', 'the first install');
    assert.ok(fs.existsSync(grain));
    assert.equal(installed()['grade-kit'].version, '1.2.0');

    const notes = 'Grade Kit 1.3: the grain macro is now part of the halation fuse.';
    await server.publish('demo/grade-kit', {
      tag_name: 'v1.3.0',
      name: 'Grade Kit 1.3',
      body: notes,
      published_at: '2026-12-10T10:00:00Z',
      assets: [{ name: 'grade-kit-1.3.0.zip' }],
    });
    await h.clearToasts(win);
    await win.click('#refresh');
    // The card shows the button as soon as its own check is back; the toast follows once every
    // card's check is, when the refresh ends.
    const state = await h.waitForPage(win, 'the refresh to end with the update button', (s) =>
      !s.spinning && s.cards['grade-kit'].buttons.some((b) => b.label === 'Update to 1.3'));
    assert.deepEqual(state.toasts, [{ text: 'Update available: Grade Kit 1.3', error: false }]);
    await h.clickAction(win, 'grade-kit', 'notes');
    const shown = await h.waitFor('the release notes', () =>
      win.exec(() => (document.querySelector('.app-card[data-id="grade-kit"] .app-card__notes') || {}).textContent));
    assert.equal(shown, notes);
    await win.screenshot('update-available');

    await h.clickAction(win, 'grade-kit', 'install');
    await h.waitForToast(win, (t) => t.text === 'Grade Kit 1.3 installed', 'the update');
    assert.equal(fs.existsSync(grain), false, 'the macro that 1.3.0 dropped is gone');
    assert.match(fs.readFileSync(path.join(fuses, 'KelvraHalation.fuse'), 'utf8'), /with grain/);
    const record = installed()['grade-kit'];
    assert.equal(record.version, '1.3.0');
    assert.deepEqual([...record.components.fusion.files].sort(),
      [path.join(fuses, 'KelvraGateWeave.fuse'), path.join(fuses, 'KelvraHalation.fuse')]);
    await h.waitForPage(win, 'no update left', (s) =>
      !s.cards['grade-kit'].buttons.some((b) => /^Update to/.test(b.label)) && s.cards['grade-kit'].buttons.some((b) => b.act === 'uninstall'));
  });

  test('Find lists the places and opens the one picked, or opens the only one', async () => {
    const titles = path.join(fusionDir(), 'Templates/Edit');
    await h.clickAction(win, 'pack-fusion-title-kit', 'reveal');
    const menu = await h.waitFor('the places menu', () => win.exec(() => {
      const m = document.querySelector('.menu');
      if (!m) return null;
      return {
        title: m.querySelector('.menu__title').textContent,
        items: [...m.querySelectorAll('.menu__item')].map((b) => ({ label: b.textContent, path: b.title })),
      };
    }));
    assert.deepEqual(menu, {
      title: 'Title Kit is installed in',
      items: [
        { label: 'Titles › Title Kit', path: path.join(titles, 'Titles/Title Kit') },
        { label: 'Transitions › Title Kit', path: path.join(titles, 'Transitions/Title Kit') },
      ],
    });
    let before = profile.openerCalls().length;
    await win.click('.menu .menu__item[data-i="1"]');
    await h.waitFor('the folder opened', () => profile.openerCalls().length > before);
    assert.deepEqual(profile.openerCalls().slice(before), [`open: ${menu.items[1].path}`]);
    assert.equal(await win.exec(() => document.querySelector('.menu')), null);
    await h.clickAction(win, 'pack-fusion-title-kit', 'reveal');
    await h.waitFor('the places menu again', () => win.exec(() => document.querySelector('.menu') !== null));
    await win.screenshot('find-menu');

    // Since the update Grade Kit has files in one folder only, which opens at once.
    before = profile.openerCalls().length;
    await h.clickAction(win, 'grade-kit', 'reveal');
    await h.waitFor('the folder opened', () => profile.openerCalls().length > before);
    assert.deepEqual(profile.openerCalls().slice(before), [`open: ${path.join(fusionDir(), 'Fuses/Kelvra')}`]);
    assert.equal(await win.exec(() => document.querySelector('.menu')), null);
  });

  test('Remove asks first and removes exactly the recorded files', async () => {
    const files = installed()['grade-kit'].components.fusion.files;
    // The page's own calls are logged from here on. Declining ends the click's handler before
    // the dismissal returns; a Find pressed next is the sign that the page has gone on, and the
    // log must hold its calls alone, with no removal before them.
    await win.exec(() => {
      window.__calls = [];
      const call = invoke;
      invoke = (cmd, args) => {
        window.__calls.push(cmd);
        return call(cmd, args);
      };
    });
    await h.clickAction(win, 'grade-kit', 'uninstall');
    assert.equal(await h.waitFor('the confirmation', () => win.alertText()), 'Remove Grade Kit from this computer?');
    await win.dismissAlert();
    const before = profile.openerCalls().length;
    await h.clickAction(win, 'grade-kit', 'reveal');
    await h.waitFor('the folder opened', () => profile.openerCalls().length > before);
    assert.deepEqual(await win.exec(() => window.__calls), ['find_places', 'open_place']);
    assert.ok(files.every((f) => fs.existsSync(f)), 'declining keeps the files');
    assert.ok(installed()['grade-kit']);

    await h.clearToasts(win);
    await h.clickAction(win, 'grade-kit', 'uninstall');
    await h.waitFor('the confirmation', () => win.alertText());
    await win.acceptAlert();
    await h.waitForToast(win, (t) => t.text === 'Grade Kit removed' && !t.error, 'the removed toast');
    assert.ok(files.every((f) => !fs.existsSync(f)));
    assert.equal(installed()['grade-kit'], undefined);
    assert.ok(installed()['pack-fusion-title-kit'], 'the other record stays');
    await h.waitForPage(win, 'the card offers Install again', (s) => s.cards['grade-kit'].buttons.some((b) => b.act === 'install'));
  });

  test('Download saves the installer to Downloads › Kelvra › the app and shows it, installing nothing', async () => {
    const saved = path.join(profile.home, 'Downloads/Kelvra/Shot Logger/ShotLogger-2.0.0-setup.exe');
    const before = profile.openerCalls().length;
    await h.clearToasts(win);
    await h.clickAction(win, 'shot-logger', 'download');
    const toast = await h.waitForToast(win, (t) => /Shot Logger/.test(t.text), 'the saved toast');
    assert.deepEqual(toast, { text: 'Saved 1 file to Downloads › Kelvra › Shot Logger', error: false });
    assert.deepEqual(fs.readdirSync(path.dirname(saved)), [path.basename(saved)]);
    assert.ok(fs.readFileSync(saved).equals(fs.readFileSync(path.join(scenario, 'repos/demo/shot-logger/assets/v2.0.0/ShotLogger-2.0.0-setup.exe'))));
    await h.waitFor('the saved file shown', () => profile.openerCalls().length > before);
    assert.deepEqual(profile.openerCalls().slice(before), [`reveal: ${saved}`]);
    assert.equal(installed()['shot-logger'], undefined);
    assert.equal(fs.existsSync(path.join(profile.programFiles, 'Shot Logger')), false, 'nothing was installed');
    await h.waitForPage(win, 'the card offers Install still', (s) =>
      s.cards['shot-logger'].buttons.some((b) => b.act === 'install' && !b.disabled));
  });

  test('an installer app runs through the PowerShell stand-in, opens, and is removed through Settings', async () => {
    await h.clearToasts(win);
    await h.clickAction(win, 'shot-logger', 'install');
    const toast = await h.waitForToast(win, (t) => /Shot Logger/.test(t.text), 'the install toast');
    assert.deepEqual(toast, { text: 'Shot Logger 2.0 installed', error: false });
    const program = path.join(profile.programFiles, 'Shot Logger/ShotLogger.exe');
    assert.equal(fs.readFileSync(program, 'utf8'), 'Shot Logger 2.0.0\n');
    assert.equal(installed()['shot-logger'].components.app.appPath, program);
    const state = await h.waitForPage(win, 'the Open button', (s) => s.cards['shot-logger'].buttons.some((b) => b.act === 'open'));
    assert.ok(!state.cards['shot-logger'].buttons.some((b) => /^Update to/.test(b.label)));

    let before = profile.openerCalls().length;
    await h.clickAction(win, 'shot-logger', 'open');
    await h.waitFor('the program opened', () => profile.openerCalls().length > before);
    assert.deepEqual(profile.openerCalls().slice(before), [`open: ${program}`]);

    before = profile.openerCalls().length;
    await h.clearToasts(win);
    await h.clickAction(win, 'shot-logger', 'uninstall');
    await h.waitFor('the confirmation', () => win.alertText());
    await win.acceptAlert();
    await h.waitForToast(win, (t) => t.text === 'Plug-in files removed. Finish removing the app in Windows Settings › Apps.', 'the removal toast');
    assert.ok(fs.existsSync(program), "the installer's program is left to its own uninstaller");
    assert.equal(installed()['shot-logger'], undefined);
    assert.equal(profile.openerCalls().slice(before).filter((c) => c.startsWith('open: ms-settings:')).length, 1);
  });

  test('a web app opens its address', async () => {
    const before = profile.openerCalls().length;
    await h.clickAction(win, 'call-sheets', 'open');
    await h.waitFor('the address opened', () => profile.openerCalls().length > before);
    assert.deepEqual(profile.openerCalls().slice(before), [`open: ${server.base}/files/callsheets.html`]);
  });

  test('a newer launcher release shows the update banner', async () => {
    await server.publish('Kelvra/kelvra', {
      tag_name: 'v0.18.0',
      name: 'Kelvra 0.18',
      body: 'Faster start.\n',
      assets: [{ name: 'Kelvra-0.18.0-setup.exe' }],
    });
    await win.click('#refresh');
    const state = await h.waitForPage(win, 'the launcher banner', (s) => s.suiteBanner);
    assert.match(state.suiteBanner, /^Kelvra 0\.18\.0 is available\./);
    assert.equal(await win.exec(() => document.querySelector('#suite-notes').textContent), 'Faster start.');
  });

  test('"Update & restart" starts the downloaded setup program and ends the launcher; it starts again signed in', async () => {
    const launcher = win.launcher();
    assert.ok(launcher, 'the launcher runs');
    assert.equal(await win.exec(() => document.querySelector('#suite-banner-btn').textContent), 'Update & restart');
    const before = profile.openerCalls().length;
    await win.click('#suite-banner-btn');
    const calls = await h.waitFor('the setup program started', () => {
      const now = profile.openerCalls().slice(before);
      return now.length ? now : null;
    });
    // Started with no arguments, from a folder of its own in the temporary folder, which stays.
    assert.equal(calls.length, 1, JSON.stringify(calls));
    const setup = calls[0].slice('setup: '.length);
    assert.equal(calls[0], `setup: ${setup}`);
    assert.equal(path.basename(setup), 'Kelvra-0.18.0-setup.exe');
    assert.equal(path.dirname(path.dirname(setup)), profile.temp);
    assert.deepEqual(fs.readdirSync(path.dirname(setup)), ['Kelvra-0.18.0-setup.exe']);
    assert.ok(fs.readFileSync(setup).equals(fs.readFileSync(path.join(scenario, 'repos/Kelvra/kelvra/assets/v0.18.0/Kelvra-0.18.0-setup.exe'))));
    await h.waitFor('the launcher to end', () => h.stillRunning([launcher]).length === 0);
    await win.quit();

    // The setup program would start the new launcher; here the same one starts again.
    win = await h.startLauncher(profile);
    // Every card's check follows the account's load in the start-up refresh.
    const state = await h.waitForPage(win, 'the library again with its status', (s) =>
      !s.spinning && s.cards['pack-fusion-title-kit'] && s.cards['pack-fusion-title-kit'].buttons.some((b) => b.act === 'uninstall'));
    assert.equal(state.keyBanner, null, 'still signed in');
  });

  test('a catalog address saved in Settings is the one the next refresh uses', async () => {
    const address = `${server.base}/files/studio-b.json`;
    fs.writeFileSync(path.join(scenario, 'files/studio-b.json'), JSON.stringify({
      schema: 1,
      stages: [{ id: 'post', label: 'Post-production' }],
      apps: [{ id: 'room-board', name: 'Room Board', stage: 'post', kind: 'web', url: 'https://rooms.example.test' }],
    }));
    await win.click('#open-settings');
    await win.type('#set-catalog', address);
    await win.screenshot('settings-dialog');
    await h.clearToasts(win);
    await win.click('#save-settings');
    await h.waitForToast(win, (t) => t.text === 'Settings saved', 'the saved toast');
    const state = await h.waitForPage(win, 'the other catalog', (s) => s.cards['room-board'] && !s.cards['grade-kit']);
    assert.equal(state.cards['room-board'].name, 'Room Board');
    assert.equal(profile.readJson('settings.json').catalogUrl, address);
    assert.ok(server && (await server.log()).some((r) => r.path === '/files/studio-b.json'));

    // Back to the demo catalog and the server's account address for the offline steps.
    profile.writeSettings(settings());
    await win.click('#refresh');
    await h.waitForPage(win, 'the demo catalog again', (s) => s.cards['grade-kit'] && !s.spinning);
  });

  test('with the server gone the last saved list shows, then the built-in one', async () => {
    const prefix = "Couldn't refresh the app list (";
    const suffix = '). Showing the last saved list.';
    await server.stop();
    await win.click('#refresh');
    const cached = await h.waitForPage(win, 'the cached list', (s) => s.warning && s.warning.startsWith(prefix));
    assert.ok(cached.warning.endsWith(suffix), cached.warning);
    assert.ok(cached.cards['grade-kit'] && cached.cards['pack-fusion-title-kit'] && cached.cards['conform-assistant']);
    await h.waitForPage(win, 'the refresh to end', (s) => !s.spinning);
    await win.screenshot('offline-cache');

    fs.rmSync(profile.file('catalog-cache.json'));
    await win.click('#refresh');
    const bundled = await h.waitForPage(win, 'the built-in list', (s) => s.cards['shot-tracker']);
    assert.ok(bundled.warning.startsWith(prefix) && bundled.warning.endsWith(suffix), bundled.warning);
    assert.equal(bundled.cards['pack-fusion-title-kit'], undefined, 'no packs without the network');
    await h.waitForPage(win, 'the refresh to end', (s) => !s.spinning);
    await win.screenshot('offline-bundled');
  });
});
