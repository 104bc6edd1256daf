// Card actions: install and download with busy state and progress, removal, opening, the Find
// menu, release notes, toasts and their timing.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useBrowser();

const { T0 } = h;
const ready = h.status({ latestVersion: '2.1.0' });

async function openWith(more = {}, opts = {}) {
  const apps = more.apps || [h.app('grain', { name: 'Grain' }), h.app('other', { name: 'Other' })];
  const answers = h.world({ apps, statuses: { grain: ready, other: ready, ...(more.statuses || {}) } });
  Object.assign(answers, more.answers || {});
  return env.open({ answers, ...opts });
}

const actions = (page, id) => h.card(page, id).locator('.app-card__actions .btn').allTextContents();
const noticeText = (page, id) => h.card(page, id).locator('.notice--progress').textContent();
const bar = (page, id) =>
  page.evaluate((i) => {
    const p = document.querySelector(`.app-card[data-id="${i}"] .progress`);
    return p && [p.classList.contains('progress--indeterminate'), p.querySelector('i').getAttribute('style')];
  }, id);

test('install: busy at once, progress from events, toast, busy cleared and the app checked again', async () => {
  const page = await openWith({ answers: { install_app: { hold: true } } }, { clock: T0 });
  await h.card(page, 'grain').locator('[data-act="install"]').click();
  await h.until(page, () => window.__bridge.held.length === 1);
  const [call] = await h.calls(page, 'install_app');
  assert.equal(call.args.entry.id, 'grain');
  assert.equal(call.args.entry.components[0].assets.windows, '\\.zip$', 'the entry goes back as it came');
  assert.deepEqual(await actions(page, 'grain'), ['Downloading…']);
  assert.equal(await h.card(page, 'grain').locator('.btn').first().isDisabled(), true);
  assert.equal(await noticeText(page, 'grain'), 'Downloading ');
  assert.deepEqual(await bar(page, 'grain'), [true, 'width:30%']);

  const cases = [
    [{ phase: 'download', label: 'Pack', received: 1, total: 3 }, 'Downloading Pack · 33%', [false, 'width:33%'], ['Downloading…']],
    [{ phase: 'download', label: 'Pack', received: 1, total: 200 }, 'Downloading Pack · 1%', [false, 'width:1%'], ['Downloading…']],
    [{ phase: 'download', label: 'Pack', received: 900, total: 300 }, 'Downloading Pack · 100%', [false, 'width:100%'], ['Downloading…']],
    [{ phase: 'install', label: 'Pack', received: 0, total: 0 }, 'Installing Pack', [true, 'width:30%'], ['Installing…']],
    [{ phase: 'verify', label: 'Pack', received: 5, total: 10 }, 'Working Pack · 50%', [false, 'width:50%'], ['Installing…']],
  ];
  for (const [payload, notice, want, buttons] of cases) {
    await h.emit(page, { appId: 'grain', ...payload });
    await h.frame(page);
    assert.equal(await noticeText(page, 'grain'), notice, JSON.stringify(payload));
    assert.deepEqual(await bar(page, 'grain'), want);
    assert.deepEqual(await actions(page, 'grain'), buttons);
  }

  // "done" and events for apps that are not busy change nothing and draw nothing.
  const before = await page.evaluate(() => {
    window.__drawn = 0;
    new MutationObserver(() => window.__drawn++).observe(document.querySelector('#library'), { childList: true });
    return document.querySelector('#library').innerHTML;
  });
  await h.emit(page, { appId: 'grain', phase: 'done', label: 'Pack', received: 0, total: 0 });
  await h.emit(page, { appId: 'other', phase: 'download', label: 'X', received: 1, total: 2 });
  await h.settle(page);
  assert.equal(await page.evaluate(() => window.__drawn), 0);
  assert.equal(await page.innerHTML('#library'), before);

  const checksBefore = (await h.calls(page, 'check_app')).length;
  await h.setAnswer(page, 'check_app', { ok: h.status({ installed: true, managed: true, installedVersion: '2.1.0', latestVersion: '2.1.0' }) });
  await h.release(page, 'install_app', { ok: '2.1.0' });
  await h.until(page, () => document.querySelector('.app-card[data-id="grain"] [data-act="open"]'));
  assert.deepEqual(await h.toasts(page), [{ text: 'Grain 2.1 installed', error: false }]);
  assert.equal((await h.calls(page, 'check_app')).length, checksBefore + 1);
  assert.equal(await bar(page, 'grain'), null);
  assert.equal(await h.card(page, 'grain').locator('.notice--progress').count(), 0);

  // A late event of the finished action is ignored.
  await h.emit(page, { appId: 'grain', phase: 'download', label: 'Pack', received: 1, total: 2 });
  await h.frame(page);
  assert.equal(await bar(page, 'grain'), null);

  // Plain toasts last 4.5 s.
  await page.clock.runFor(4499);
  assert.equal((await h.toasts(page)).length, 1);
  await page.clock.runFor(2);
  assert.equal((await h.toasts(page)).length, 0);
});

test('install results and failures as toasts', async () => {
  const page = await openWith({}, { clock: T0 });
  const cases = [
    [{ ok: '2.1.0' }, { text: 'Grain 2.1 installed', error: false }],
    [{ ok: '2.1.3' }, { text: 'Grain 2.1.3 installed', error: false }],
    [{ err: 'Not published yet: no release' }, { text: 'Grain: Not published yet: no release', error: true }],
  ];
  for (const [outcome, want] of cases) {
    await h.setAnswer(page, 'install_app', outcome);
    await h.card(page, 'grain').locator('[data-act="install"]').click();
    await h.until(page, () => document.querySelectorAll('.toast').length === 1);
    assert.deepEqual(await h.toasts(page), [want]);
    await h.until(page, () => !document.querySelector('.app-card[data-id="grain"] .progress'));
    await page.clock.runFor(want.error ? 8999 : 4499);
    assert.equal((await h.toasts(page)).length, 1, 'still shown just before its time');
    await page.clock.runFor(2);
    assert.equal((await h.toasts(page)).length, 0);
  }
  // After a failure the card left its busy state and offers Install again.
  assert.deepEqual(await actions(page, 'grain'), ['Install', 'Find', 'Download']);
});

test('download names the count of saved files', async () => {
  const page = await openWith({}, { clock: T0 });
  const cases = [
    [['C:\\a.zip'], 'Saved 1 file to Downloads › Kelvra › Grain'],
    [['a', 'b', 'c'], 'Saved 3 files to Downloads › Kelvra › Grain'],
    [[], 'Saved 0 files to Downloads › Kelvra › Grain'],
  ];
  for (const [answer, want] of cases) {
    await h.setAnswer(page, 'download_installers', { ok: answer });
    await h.card(page, 'grain').locator('[data-act="download"]').click();
    await h.until(page, () => document.querySelectorAll('.toast').length === 1);
    assert.deepEqual(await h.toasts(page), [{ text: want, error: false }]);
    await page.clock.runFor(5000);
  }
  assert.equal((await h.calls(page, 'install_app')).length, 0);
});

test('actions on two apps run side by side, each with its own busy state', async () => {
  const page = await openWith({ answers: { install_app: { hold: true }, download_installers: { hold: true } } });
  await h.card(page, 'grain').locator('[data-act="install"]').click();
  await h.card(page, 'other').locator('[data-act="download"]').click();
  await h.until(page, () => window.__bridge.held.length === 2);
  await h.emit(page, { appId: 'other', phase: 'download', label: 'Docs', received: 1, total: 4 });
  await h.frame(page);
  assert.equal(await noticeText(page, 'other'), 'Downloading Docs · 25%');
  assert.equal(await noticeText(page, 'grain'), 'Downloading ');
  await h.release(page, 'download_installers', { err: 'disk full' });
  await h.until(page, () => !document.querySelector('.app-card[data-id="other"] .progress'));
  await h.frame(page);
  assert.deepEqual(await bar(page, 'grain'), [true, 'width:30%']);
  assert.deepEqual(await h.toasts(page), [{ text: 'Other: disk full', error: true }]);
});

test('remove asks first; declining sends nothing, confirming shows the answer and checks again', async () => {
  const installed = h.status({ installed: true, managed: true, installedVersion: '2.1.0', latestVersion: '2.1.0' });
  const page = await openWith({ statuses: { grain: installed }, answers: { uninstall_app: { seq: [{ ok: 'Grain was removed' }, { err: 'Access is denied' }] } } });
  const checks = async () => (await h.calls(page, 'check_app')).length;
  const start = await checks();

  await page.evaluate(() => (window.__bridge.confirmAnswer = false));
  await h.card(page, 'grain').locator('[data-act="uninstall"]').click();
  await h.settle(page);
  assert.deepEqual(await page.evaluate(() => window.__bridge.confirms), ['Remove Grain from this computer?']);
  assert.equal((await h.calls(page, 'uninstall_app')).length, 0);
  assert.equal(await checks(), start);

  await page.evaluate(() => (window.__bridge.confirmAnswer = true));
  await h.card(page, 'grain').locator('[data-act="uninstall"]').click();
  await h.until(page, () => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual(await h.toasts(page), [{ text: 'Grain was removed', error: false }]);
  await h.until(page, () => window.__bridge.calls.filter((c) => c.cmd === 'check_app').length === 3);
  assert.equal(await checks(), start + 1);

  await h.card(page, 'grain').locator('[data-act="uninstall"]').click();
  await h.until(page, () => document.querySelectorAll('.toast').length === 2);
  assert.deepEqual((await h.toasts(page))[1], { text: 'Access is denied', error: true });
  await h.until(page, () => window.__bridge.calls.filter((c) => c.cmd === 'check_app').length === 4);
});

test('by keyboard, Install and Remove leave the focus on their card while it is busy and on its first control after', async () => {
  const installed = h.status({ installed: true, managed: true, installedVersion: '2.1.0', latestVersion: '2.1.0' });
  const page = await openWith({ answers: { install_app: { hold: true }, uninstall_app: { ok: 'Grain was removed' } } });
  await h.frame(page);
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      const card = el.closest('.app-card');
      return [card && card.dataset.id, el === card ? 'card' : el.getAttribute('aria-label'), el.matches(':focus-visible')];
    });
  await h.card(page, 'grain').locator('[data-act="reveal"]').focus();
  await page.keyboard.press('Shift+Tab'); // the keyboard, not a script, holds the focus from here on
  assert.deepEqual(await focused(), ['grain', 'Install Grain', true]);

  await page.keyboard.press('Enter');
  await h.until(page, () => window.__bridge.held.some((c) => c.cmd === 'install_app'));
  await h.frame(page);
  assert.deepEqual(await focused(), ['grain', 'card', true], 'the busy card holds the focus');
  await h.setAnswer(page, 'check_app', { ok: installed });
  await h.release(page, 'install_app', { ok: '2.1.0' });
  await h.until(page, () => document.querySelector('.app-card[data-id="grain"] [data-act="uninstall"]'));
  await h.frame(page);
  assert.deepEqual(await focused(), ['grain', 'Open Grain', true], 'the first control once it is installed');

  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), ['grain', 'Remove Grain', true]);
  await h.setAnswer(page, 'check_app', { ok: ready });
  await page.keyboard.press('Enter');
  await h.until(page, () => document.querySelector('.app-card[data-id="grain"] [data-act="install"]'));
  await h.frame(page);
  assert.deepEqual(await focused(), ['grain', 'Install Grain', true], 'Install takes the focus from Remove');
  assert.deepEqual(page.errors, []);
});

test('open and notes', async () => {
  const installed = h.status({ installed: true, managed: true, installedVersion: '2.1.0', latestVersion: '2.1.0', releaseNotes: 'Faster\n<b>grain</b>' });
  const page = await openWith({ statuses: { grain: installed }, answers: { open_app: { seq: [{ ok: null }, { err: "Couldn't find Grain on this computer" }] } } });
  await h.card(page, 'grain').locator('[data-act="open"]').click();
  await h.until(page, () => window.__bridge.calls.some((c) => c.cmd === 'open_app'));
  await h.settle(page);
  assert.deepEqual(await h.toasts(page), []);
  await h.card(page, 'grain').locator('[data-act="open"]').click();
  await h.until(page, () => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual(await h.toasts(page), [{ text: "Couldn't find Grain on this computer", error: true }]);

  await h.card(page, 'grain').locator('[data-act="notes"]').click();
  await h.frame(page);
  assert.equal(await h.card(page, 'grain').locator('.app-card__notes').textContent(), 'Faster\n<b>grain</b>');
  assert.equal(await h.card(page, 'grain').locator('[data-act="notes"]').textContent(), 'Hide notes');
  await h.card(page, 'grain').locator('[data-act="notes"]').click();
  await h.frame(page);
  assert.equal(await h.card(page, 'grain').locator('.app-card__notes').count(), 0);
  assert.equal(await h.card(page, 'grain').locator('[data-act="notes"]').textContent(), "What's new");
});

test('Find: no place, one place, several places in a menu', async () => {
  const places = [
    { label: 'Fuses › Grain', path: 'C:\\Fusion\\Fuses\\Grain', reveal: false },
    { label: 'Support › LUT', path: 'C:\\Resolve\\Support\\LUT', reveal: false },
  ];
  const page = await openWith({
    answers: {
      find_places: { seq: [{ err: 'bad entry' }, { ok: [] }, { ok: [places[0]] }, { ok: places }] },
      open_place: { ok: null },
    },
  });
  const find = () => h.card(page, 'grain').locator('[data-act="reveal"]').click();

  await find();
  await h.until(page, () => document.querySelectorAll('.toast').length === 1);
  await find();
  await h.until(page, () => document.querySelectorAll('.toast').length === 2);
  assert.deepEqual(await h.toasts(page), [
    { text: 'bad entry', error: true },
    { text: "Couldn't find Grain on this computer", error: true },
  ]);

  await find();
  await h.until(page, () => window.__bridge.calls.some((c) => c.cmd === 'open_place'));
  assert.equal(await page.locator('.menu').count(), 0, 'one place opens at once');
  assert.equal((await h.calls(page, 'open_place'))[0].args.path, 'C:\\Fusion\\Fuses\\Grain');

  await find();
  await h.until(page, () => document.querySelector('.menu'));
  const menu = await page.evaluate(() => {
    const m = document.querySelector('.menu');
    return {
      classes: m.className,
      title: m.querySelector('.menu__title').textContent,
      items: [...m.querySelectorAll('.menu__item')].map((i) => [i.dataset.i, i.title, i.textContent]),
      // In the main landmark, after the library, whose redraws leave it alone.
      last: document.querySelector('main').lastElementChild === m,
    };
  });
  assert.deepEqual(menu, {
    classes: 'glass menu',
    title: 'Grain will install to',
    items: [['0', places[0].path, places[0].label], ['1', places[1].path, places[1].label]],
    last: true,
  });
  await page.click('.menu__title');
  assert.equal(await page.locator('.menu').count(), 1, 'the title does nothing');
  await page.click('.menu__item[data-i="1"]');
  assert.equal(await page.locator('.menu').count(), 0);
  const opened = await h.calls(page, 'open_place');
  assert.deepEqual(opened[1].args, { entry: opened[0].args.entry, path: 'C:\\Resolve\\Support\\LUT' });
});

test('the Find menu is placed by its button and closes by press, Escape and scroll', async () => {
  const installed = h.status({ installed: true, managed: true, installedVersion: '1.0.0', latestVersion: '1.0.0' });
  const places = [
    { label: 'A very long label for a folder somewhere deep down the disk', path: 'C:\\a', reveal: false },
    { label: 'B', path: 'C:\\b', reveal: true },
  ];
  const apps = [h.app('grain', { name: 'Grain' }), h.app('other', { name: 'Other' })];
  const page = await openWith({ apps, statuses: { grain: installed }, answers: { find_places: { ok: places } } }, { viewport: { width: 900, height: 600 } });
  // A stand-in card outside the library, so that the button can sit anywhere in the window
  // (inside a glass card a fixed position would be taken relative to the card).
  const place = (left, top) =>
    page.evaluate(
      ([l, t]) => {
        let probe = document.querySelector('#probe');
        if (!probe) {
          probe = document.createElement('div');
          probe.id = 'probe';
          probe.className = 'app-card';
          probe.dataset.id = 'grain';
          probe.innerHTML = '<button class="btn btn--sm" data-act="reveal">Find</button>';
          document.body.append(probe);
        }
        probe.style.cssText = `position:fixed;left:${l}px;top:${t}px;transform:none;min-height:0;padding:0`;
        const b = probe.querySelector('button').getBoundingClientRect();
        return { left: b.left, right: b.right, top: b.top, bottom: b.bottom };
      },
      [left, top],
    );
  const menuBox = () => page.evaluate(() => {
    // Read the placement itself: the menu's rise movement offsets its box while it runs.
    const m = document.querySelector('.menu');
    const title = document.querySelector('.menu__title').textContent;
    return { left: parseFloat(m.style.left), top: parseFloat(m.style.top), width: m.offsetWidth, height: m.offsetHeight, title };
  });
  const openMenu = async () => {
    await page.evaluate(() => document.querySelector('#probe [data-act="reveal"]').click());
    await h.until(page, () => document.querySelector('.menu'));
    return menuBox();
  };

  let btn = await place(100, 100);
  let m = await openMenu();
  assert.equal(m.title, 'Grain is installed in');
  assert.deepEqual([m.left, m.top], [btn.left, btn.bottom + 6]);
  assert.ok(m.width >= 230 && m.width <= 380, `width ${m.width}`);

  btn = await place(880, 100);
  m = await openMenu();
  assert.equal(m.left, 900 - m.width - 12, 'keeps 12 px from the right edge');
  assert.equal(await page.locator('.menu').count(), 1, 'a second Find replaces the first menu');

  btn = await place(4, 100);
  m = await openMenu();
  assert.equal(m.left, 12);

  btn = await place(100, 560);
  m = await openMenu();
  assert.equal(m.top, btn.top - m.height - 6, 'opens above a button near the bottom');

  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu').count(), 0);

  await openMenu();
  await page.mouse.click(450, 20);
  assert.equal(await page.locator('.menu').count(), 0, 'a press outside closes it');

  await openMenu();
  await page.evaluate(() => document.dispatchEvent(new Event('scroll')));
  assert.equal(await page.locator('.menu').count(), 0, 'scrolling closes it');

  await openMenu();
  await page.evaluate(() => document.querySelector('#library').dispatchEvent(new Event('scroll')));
  assert.equal(await page.locator('.menu').count(), 0, 'scrolling an element closes it');

  // Another card's Find closes this menu and runs Find for that card.
  await openMenu();
  await h.card(page, 'other').locator('[data-act="reveal"]').click();
  await h.until(page, () => document.querySelector('.menu__title') && document.querySelector('.menu__title').textContent === 'Other will install to');
  assert.equal(await page.locator('.menu').count(), 1);
});

test('clicks on disabled buttons and unknown actions start nothing', async () => {
  const apps = [h.app('dev', { status: 'development' }), h.app('grain', { name: 'Grain' })];
  const page = await openWith({ apps, statuses: { grain: h.status({ latestVersion: null }) } });
  const before = (await page.evaluate(() => window.__bridge.calls.length));
  await h.card(page, 'grain').locator('[data-act="install"]').click({ force: true });
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.dataset.act = 'explode';
    b.id = 'x';
    document.querySelector('.app-card[data-id="grain"]').append(b);
    b.click();
  });
  await h.settle(page);
  assert.equal(await page.evaluate(() => window.__bridge.calls.length), before);
  assert.deepEqual(await h.toasts(page), []);
});
