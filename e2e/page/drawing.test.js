// How the library is drawn: a download's stream of progress events leaves clicks and the
// keyboard focus alone, bursts of answers draw once a frame and answers that change nothing
// not at all, a redraw keeps the elements of the cards that did not change and with them the
// focus and the notes' scroll, the library draws as soon as the catalog answers, it says when
// it has been drawn, and cards far from the view show only their frames.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useBrowser();

const installed = h.status({ installed: true, managed: true, installedVersion: '2.1.0', latestVersion: '2.1.0' });

// Sends a "progress" event for `appId` every `everyMs` of real time until stopped.
function stream(page, appId, everyMs) {
  let received = 0;
  let sent = 0;
  const timer = setInterval(() => {
    received += 256 * 1024;
    sent++;
    h.emit(page, { appId, phase: 'download', label: 'Pack', received, total: 1024 * 1024 * 1024 }).catch(() => {});
  }, everyMs);
  return { stop: () => clearInterval(timer), sent: () => sent };
}

const focusedControl = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const card = el.closest('.app-card');
    return [card && card.dataset.id, el.dataset.act || el.tagName, el.matches(':focus-visible')];
  });

test('while one app downloads, clicks on another card reach their command and the focus stays', async () => {
  const apps = [h.app('grain', { name: 'Grain' }), h.app('meter', { name: 'Meter' }), h.app('luts', { name: 'LUTs' })];
  const answers = h.world({ apps, statuses: { meter: installed, luts: installed }, install_app: { hold: true }, open_app: { ok: null } });
  const page = await env.open({ answers });
  await h.card(page, 'grain').locator('[data-act="install"]').click();
  await h.until(page, () => window.__bridge.held.some((c) => c.cmd === 'install_app'));

  // The keyboard focus on another card's button outlives the events and, after them, the
  // full redraw that the end of the install brings.
  await h.card(page, 'luts').locator('[data-act="uninstall"]').focus();
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focusedControl(page), ['luts', 'uninstall', true]);
  const events = stream(page, 'grain', 25);
  after(events.stop);
  // Ten events at the least, however slowly a busy machine sends them.
  while (events.sent() < 10) await new Promise((r) => setTimeout(r, 25));
  await h.frame(page);
  assert.deepEqual(await focusedControl(page), ['luts', 'uninstall', true]);
  assert.match(await h.card(page, 'grain').locator('.notice--progress').textContent(), /^Downloading Pack · \d+%$/);

  // Twenty clicks as a hand makes them, the button held down for a moment.
  const box = await h.card(page, 'meter').locator('[data-act="open"]').boundingBox();
  for (let i = 0; i < 20; i++) {
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { delay: 80 });
  }
  events.stop();
  await h.settle(page);
  assert.equal((await h.calls(page, 'open_app')).filter((c) => c.args.entry.id === 'meter').length, 20);
  assert.deepEqual(page.errors, []);

  // The install ends: the library is redrawn as a whole, and the focus stays on its control.
  await h.card(page, 'luts').locator('[data-act="uninstall"]').focus();
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  await h.setAnswer(page, 'check_app', { ok: installed });
  await h.release(page, 'install_app', { ok: '2.1.0' });
  await h.until(page, () => document.querySelector('.app-card[data-id="grain"] [data-act="open"]'));
  assert.deepEqual(await focusedControl(page), ['luts', 'uninstall', true]);
});

test('a progress event changes only the busy card\'s notice, busy button and bar', async () => {
  const apps = [h.app('grain', { name: 'Grain' }), h.app('meter', { name: 'Meter' })];
  const answers = h.world({ apps, statuses: { meter: installed }, install_app: { hold: true } });
  const page = await env.open({ answers });
  await h.card(page, 'grain').locator('[data-act="install"]').click();
  await h.until(page, () => window.__bridge.held.length === 1);
  await page.evaluate(() => {
    // Every element but the busy button inside the action row, which the phase renames.
    window.__kept = [...document.querySelectorAll('#library *')].filter((el) => !el.parentElement.closest('.app-card__actions'));
    window.__changed = new Set();
    new MutationObserver((records) => {
      for (const r of records) window.__changed.add(r.target.closest('.app-card') ? `${r.target.closest('.app-card').dataset.id} ${r.target.className || r.target.parentElement.className}` : r.target.id);
    }).observe(document.querySelector('#library'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const cases = [
    [{ phase: 'download', label: 'Pack', received: 1, total: 4 }, 'Downloading Pack · 25%', 'Downloading…', [false, 'width:25%']],
    [{ phase: 'download', label: 'Pack', received: 3, total: 4 }, 'Downloading Pack · 75%', 'Downloading…', [false, 'width:75%']],
    [{ phase: 'install', label: 'Pack', received: 0, total: 0 }, 'Installing Pack', 'Installing…', [true, 'width:30%']],
  ];
  for (const [payload, notice, button, bar] of cases) {
    await h.emit(page, { appId: 'grain', ...payload });
    await h.frame(page);
    const card = h.card(page, 'grain');
    assert.equal(await card.locator('.notice--progress').textContent(), notice);
    assert.equal(await card.locator('.app-card__actions').textContent(), button);
    assert.deepEqual(
      await page.evaluate(() => {
        const p = document.querySelector('.app-card[data-id="grain"] .progress');
        return [p.classList.contains('progress--indeterminate'), p.querySelector('i').getAttribute('style')];
      }),
      bar,
    );
  }
  // The very card drawn by the click, and every other element, are still in the page; only the
  // three parts changed.
  assert.equal(await page.evaluate(() => window.__kept.every((el) => el.isConnected)), true);
  assert.deepEqual(
    (await page.evaluate(() => [...window.__changed])).sort(),
    ['grain app-card__actions', 'grain notice notice--progress', 'grain progress', 'grain progress progress--indeterminate'],
  );
  // The card is exactly what a full drawing makes of it.
  const html = await h.card(page, 'grain').evaluate((el) => el.outerHTML);
  const drawn = await page.evaluate(() => {
    const t = document.createElement('template');
    t.innerHTML = UI.AppCard(appById('grain'), state.status.get('grain') || {}, cardCtx(appById('grain')));
    return t.content.firstElementChild.outerHTML;
  });
  assert.equal(html, drawn);
});

test('a burst of answers is drawn once a frame, not once an answer', async () => {
  const apps = Array.from({ length: 30 }, (_, i) => h.app(`app${i}`, { name: `App ${i}` }));
  const answers = h.world({ apps });
  answers.check_app = { hold: true };
  const page = await env.open({ answers });
  await h.until(page, () => window.__bridge.held.filter((c) => c.cmd === 'check_app').length === 30);
  const result = await page.evaluate(async (st) => {
    // A drawing changes the library in one go: one delivery of the observer's records.
    let drawings = 0;
    new MutationObserver(() => {
      drawings++;
    }).observe(document.querySelector('#library'), { childList: true, subtree: true, attributes: true, characterData: true });
    await new Promise((r) => requestAnimationFrame(r)); // a fresh frame
    for (const c of window.__bridge.held.splice(0)) c.resolve({ ...st, latestVersion: `1.${c.args.entry.id.slice(3)}.1` });
    for (let i = 0; i < 20; i++) await null; // every answer's promise chain, in this task
    const inTheTask = drawings;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return { inTheTask, total: drawings };
  }, h.status());
  assert.deepEqual(result, { inTheTask: 1, total: 2 });
  const latest = await page.$$eval('#library .app-card .version b', (els) => els.map((e) => e.textContent));
  assert.deepEqual(latest, apps.map((_, i) => `1.${i}.1`), 'the last drawing holds every answer');
});

test('answers equal to the last ones draw nothing: a refresh that finds nothing new draws for the catalog and at its end', async () => {
  const apps = Array.from({ length: 30 }, (_, i) => h.app(`app${i}`, { name: `App ${i}` }));
  const page = await env.open({ answers: h.world({ apps }) });
  await h.frame(page);
  await h.setAnswer(page, 'check_app', { hold: true });
  const draws = await page.evaluate(async (st) => {
    let count = 0;
    const draw = drawLibrary;
    drawLibrary = () => {
      count++;
      draw();
    };
    const refresh = refreshAll({ quiet: true });
    const nextFrame = () => new Promise((r) => requestAnimationFrame(r));
    while (window.__bridge.held.length < 30) await nextFrame();
    // One answer a frame, each as the last check of its app found.
    for (const c of window.__bridge.held.splice(0)) {
      c.resolve(st);
      await nextFrame();
    }
    await refresh;
    await nextFrame();
    await nextFrame();
    return count;
  }, h.status());
  assert.ok(draws <= 3, `${draws} drawings`);
  assert.deepEqual(await drawnCards(page), await wholeDrawing(page));
});

test('the library draws as soon as the catalog answers and then says it is drawn', async () => {
  // The account server is slow: the cards do not wait for it.
  const answers = h.world({ apps: [h.app('a', { name: 'Alpha' })], account_status: { hold: true } });
  const loaded = answers.load_catalog.ok;
  answers.load_catalog = { hold: true };
  const page = await env.open({ answers, ready: false });
  await h.until(page, () => window.__bridge.calls.some((c) => c.cmd === 'load_catalog'));
  const cmds = await page.evaluate(() => window.__bridge.calls.map((c) => c.cmd));
  assert.deepEqual(cmds, ['load_catalog', 'get_context', 'account_status'], 'the catalog is asked first, before the account answers');
  assert.equal(await page.getAttribute('#library', 'data-drawn'), null, 'nothing drawn yet');
  assert.equal(await page.isVisible('.topbar'), true, 'the chrome shows at once');

  await h.release(page, 'load_catalog', { ok: loaded });
  await h.until(page, () => document.querySelector('#library .app-card'));
  assert.equal(await page.getAttribute('#library', 'data-drawn'), '');
  assert.equal(await h.held(page, 'account_status'), 1, 'the account has not answered');

  // Once the checks are in and the account answers, the cards follow it; the mark stays.
  await h.release(page, 'account_status', { ok: { signedIn: false } });
  await h.until(page, () => document.querySelector('[data-act="signin"]'));
  assert.equal(await page.getAttribute('#library', 'data-drawn'), '');
  await page.click('[data-filter="installed"]');
  await h.frame(page);
  assert.equal(await page.textContent('#library'), 'No apps match this filter.');
  assert.equal(await page.getAttribute('#library', 'data-drawn'), '', 'the empty state is a drawing too');
});

test('an empty catalog draws its empty state and marks the library drawn', async () => {
  const page = await env.open({ answers: h.world({ apps: [] }) });
  await h.until(page, () => document.querySelector('#library').hasAttribute('data-drawn'));
  assert.equal(await page.textContent('#library .section__empty'), 'No apps match this filter.');
});

test('a first catalog load that fails still marks the library drawn, beside its toast', async () => {
  const answers = h.world({ apps: [h.app('a')] });
  answers.load_catalog = { err: 'no network' };
  const page = await env.open({ answers, ready: false });
  await h.until(page, () => document.querySelector('#library').hasAttribute('data-drawn'));
  assert.equal(await page.textContent('#toasts .toast'), "Couldn't load the app list: no network");
  assert.equal(await page.$('#library .app-card'), null);
});

// Every card of the library as a whole drawing from the state makes it, in order.
const wholeDrawing = (page) =>
  page.evaluate(() => {
    const view = libraryView();
    const t = document.createElement('template');
    t.innerHTML = view.apps.map((app) => cardHtml(app)).join('');
    return [...t.content.children].map((el) => el.outerHTML);
  });
const drawnCards = (page) => page.$$eval('#library .app-grid > *', (els) => els.map((el) => el.outerHTML));

test('a refresh keeps the element of every card whose data did not change, and draws what a whole redraw would', async () => {
  const apps = ['a', 'b', 'c', 'd'].map((id, i) => h.app(id, { name: `App ${id}`, order: i }));
  const answers = h.world({ apps, statuses: { b: installed, d: installed } });
  const page = await env.open({ answers });
  await h.frame(page);
  await page.evaluate(() => {
    window.__before = new Map([...document.querySelectorAll('#library .app-card')].map((el) => [el.dataset.id, el]));
    window.__heads = new Map([...document.querySelectorAll('#library .app-card')].map((el) => [el.dataset.id, el.querySelector('.app-card__head')]));
  });
  // The catalog answers anew (equal apps, new objects) and one app has an update now.
  await h.setAnswer(page, 'check_app', {
    byId: { b: { ok: installed }, c: { ok: h.status({ latestVersion: '1.1.0' }) }, d: { ok: installed } },
    default: { ok: h.status() },
  });
  await page.evaluate(() => refreshAll({ quiet: true }));
  await h.frame(page);
  // Of the card that changed, only what changed is made anew: its head stays.
  const kept = await page.evaluate(() =>
    [...document.querySelectorAll('#library .app-card')].map((el) => [
      el.dataset.id,
      window.__before.get(el.dataset.id) === el,
      window.__heads.get(el.dataset.id) === el.querySelector('.app-card__head'),
    ]));
  assert.deepEqual(kept, [['a', true, true], ['b', true, true], ['c', true, true], ['d', true, true]]);
  assert.match(await h.card(page, 'c').textContent(), /Latest 1\.1/);
  assert.deepEqual(await drawnCards(page), await wholeDrawing(page));

  // A filter and a search take cards away and bring them back; the order and the markup stay
  // those of a whole drawing, and the cards that stayed are the same elements.
  const steps = [
    async () => page.click('[data-filter="installed"]'),
    async () => page.click('[data-filter="all"]'),
    async () => {
      await page.click('#search-btn');
      await page.fill('#search-input', 'App c');
    },
    async () => page.fill('#search-input', ''),
  ];
  const shown = [];
  for (const step of steps) {
    await step();
    await h.frame(page);
    assert.deepEqual(await drawnCards(page), await wholeDrawing(page));
    const ids = await h.cardIds(page);
    const same = await page.evaluate((list) => list.filter((id) => window.__before.get(id) === document.querySelector(`.app-card[data-id="${id}"]`)), ids);
    shown.push([ids, same]);
  }
  // b and d were shown throughout the first two steps; the search took every card but c away.
  assert.deepEqual(shown, [
    [['b', 'd'], ['b', 'd']],
    [['a', 'b', 'c', 'd'], ['b', 'd']],
    [['c'], []],
    [['a', 'b', 'c', 'd'], []],
  ]);

  // A catalog that orders the apps anew moves their cards, still equal to a whole drawing.
  const reordered = apps.map((a, i) => ({ ...a, order: -i }));
  await h.setAnswer(page, 'load_catalog', { ok: { catalog: { schema: 1, suite: {}, stages: [], includes: [], apps: reordered }, source: 'remote', warning: null } });
  await page.evaluate(() => refreshAll({ quiet: true }));
  assert.deepEqual(await h.cardIds(page), ['d', 'c', 'b', 'a']);
  assert.deepEqual(await drawnCards(page), await wholeDrawing(page));
  assert.deepEqual(page.errors, []);
});

test('a card whose status changes is patched into what a whole drawing makes, keeping its head', async () => {
  const apps = [h.app('grain', { name: 'Grain', note: 'Nightly' }), h.app('meter', { name: 'Meter' })];
  const notes = 'Line 1\nLine 2';
  const page = await env.open({ answers: h.world({ apps }) });
  await h.frame(page);
  await page.evaluate(() => {
    window.__head = document.querySelector('.app-card[data-id="grain"] .app-card__head');
  });
  const steps = [
    ['an update with notes', h.status({ installed: true, managed: true, installedVersion: '1.0.0', latestVersion: '1.1.0', updateAvailable: true, releaseNotes: notes })],
    ['a file missing', h.status({ installed: true, managed: true, installedVersion: '1.0.0', latestVersion: '1.1.0', missingAssets: ['Pack'] })],
    ['a failed lookup', { error: 'Couldn\'t reach Kelvra: refused' }],
    ['installed outside Kelvra', h.status({ installed: true, installedVersion: 'unknown', requiresMissing: ['DaVinci Resolve'] })],
    ['not installed', h.status()],
  ];
  for (const [what, status] of steps) {
    await h.setAnswer(page, 'check_app', { byId: { grain: { ok: status } }, default: { ok: h.status() } });
    await page.evaluate(() => refreshAll({ quiet: true }));
    await h.frame(page);
    assert.deepEqual(await drawnCards(page), await wholeDrawing(page), what);
    assert.equal(await page.evaluate(() => window.__head.isConnected), true, what);
  }
  // The notes open and close: the box comes and goes inside the same card.
  await h.setAnswer(page, 'check_app', { byId: { grain: { ok: steps[0][1] } }, default: { ok: h.status() } });
  await page.evaluate(() => refreshAll({ quiet: true }));
  for (const what of ['notes opened', 'notes closed']) {
    await h.card(page, 'grain').locator('[data-act="notes"]').click();
    await h.frame(page);
    assert.deepEqual(await drawnCards(page), await wholeDrawing(page), what);
  }
  assert.equal(await page.evaluate(() => window.__head.isConnected), true);
  assert.deepEqual(page.errors, []);
});

test('a redraw keeps the focused element, notes boxes included, and every notes box\'s scroll', async () => {
  const notes = Array.from({ length: 40 }, (_, i) => `Line ${i} of the notes`).join('\n');
  const withNotes = h.status({ installed: true, managed: true, installedVersion: '1.0.0', latestVersion: '1.0.0', releaseNotes: notes });
  const apps = [h.app('grain', { name: 'Grain' }), h.app('meter', { name: 'Meter' }), h.app('luts', { name: 'LUTs' })];
  const answers = h.world({ apps, statuses: { grain: withNotes, meter: withNotes, luts: installed }, install_app: { hold: true } });
  const page = await env.open({ answers });
  for (const id of ['grain', 'meter']) await h.card(page, id).locator('[data-act="notes"]').click();
  await h.frame(page);
  const box = (id) => `.app-card[data-id="${id}"] .app-card__notes`;
  await page.$eval(box('grain'), (el) => (el.scrollTop = 60));
  await page.$eval(box('meter'), (el) => (el.scrollTop = 90));
  await page.focus(box('grain'));
  const where = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      const card = el.closest('.app-card');
      const tops = [...document.querySelectorAll('.app-card__notes')].map((b) => [b.closest('.app-card').dataset.id, b.scrollTop]);
      return { focus: [card && card.dataset.id, el.className], tops };
    });
  const expected = { focus: ['grain', 'app-card__notes'], tops: [['grain', 60], ['meter', 90]] };
  assert.deepEqual(await where(), expected);

  // The rows: a refresh that changes nothing, one that changes both cards with notes (their
  // elements are made anew), and another app's install, whose start and end redraw.
  const changed = { ...withNotes, missingAssets: ['Extras'] };
  const rows = [
    ['a refresh with the same answers', async () => page.evaluate(() => refreshAll({ quiet: true }))],
    ['a refresh with new answers for the cards with notes', async () => {
      await h.setAnswer(page, 'check_app', { byId: { grain: { ok: changed }, meter: { ok: changed }, luts: { ok: installed } } });
      await page.evaluate(() => refreshAll({ quiet: true }));
    }],
    ['another app\'s install', async () => {
      await page.evaluate(() => {
        act(appById('luts'), 'install', null);
      });
      await h.frame(page);
      await h.release(page, 'install_app', { ok: '1.0.0' });
      await h.settle(page);
    }],
  ];
  for (const [what, run] of rows) {
    await run();
    await h.frame(page);
    assert.deepEqual(await where(), expected, what);
  }
  // The keyboard goes on from the notes box, not from the top of the page.
  await page.keyboard.press('Tab');
  assert.deepEqual((await where()).focus, ['grain', 'btn btn--light']);
});

// The places in the grid of the cards that show their content.
const shownPlaces = (page) =>
  page.$$eval('#library .app-grid > .app-card', (els) =>
    els.flatMap((el, i) => (getComputedStyle(el.firstElementChild).display === 'none' ? [] : [i])));

// The places of the cards whose frames are in the view or at most a height of it away.
const placesNearView = (page) =>
  page.$$eval('#library .app-grid > .app-card', (els) =>
    els.flatMap((el, i) => {
      const box = el.getBoundingClientRect();
      return box.bottom > -innerHeight && box.top < 2 * innerHeight ? [i] : [];
    }));

const focusedPlace = (page) =>
  page.evaluate(() => {
    const card = document.activeElement.closest('.app-card');
    return card ? [...card.parentNode.children].indexOf(card) : -1;
  });

test('cards far from the view show only their frames, and their content comes as the view, the focus or the keyboard nears them', async () => {
  const apps = Array.from({ length: 200 }, (_, i) => h.app(`app${i}`, { name: `App ${i}` }));
  const page = await env.open({ answers: h.world({ apps }) });
  await h.frame(page);
  // Only a style sheet keeps the far cards' content from showing: the library is a whole drawing.
  assert.deepEqual(await drawnCards(page), await wholeDrawing(page));

  // The cards that show their content are one run that holds every card near the view.
  const shownRun = async (where) => {
    const shown = await shownPlaces(page);
    assert.deepEqual(shown, Array.from({ length: shown.length }, (_, i) => shown[0] + i), where);
    for (const place of await placesNearView(page)) assert.ok(shown.includes(place), `${where}: card ${place} shows its content`);
    assert.ok(shown.length < 100, `${where}: ${shown.length} of 200 cards show their content`);
    return shown;
  };
  assert.equal((await shownRun('at the top'))[0], 0);
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await h.frame(page);
  assert.equal((await shownRun('at the bottom')).at(-1), 199);

  // The focused card shows its content, and keeps the focus, wherever the view goes.
  await h.card(page, 'app199').locator('button').first().focus();
  await page.evaluate(() => window.scrollTo(0, 0));
  await h.frame(page);
  assert.equal((await shownPlaces(page)).at(-1), 199);
  assert.equal(await focusedPlace(page), 199);

  // The keyboard goes from each card to the next, past the cards that showed only their frames.
  await h.card(page, 'app0').locator('button').first().focus();
  for (let at = 0; at < 80; ) {
    await page.keyboard.press('Tab');
    const next = await focusedPlace(page);
    assert.ok(next === at || next === at + 1, `Tab from card ${at} goes to card ${next}`);
    at = next;
  }

  // A drawing that a frame's callback makes (the second asked for in one frame) and that leaves a
  // few cards at the top: the frame that paints it shows their content.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await h.frame(page);
  const hidden = await page.evaluate(
    () =>
      new Promise((resolve) => {
        render();
        state.query = 'App 19';
        render();
        // The first frame paints the first drawing; the second begins by making the other.
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const cards = [...document.querySelectorAll('#library .app-grid > .app-card')];
            resolve(cards.filter((el) => getComputedStyle(el.firstElementChild).display === 'none').map((el) => el.dataset.id));
          }));
      }),
  );
  assert.deepEqual(hidden, []);
  assert.equal(await page.locator('#library .app-card').count(), 11);
  assert.deepEqual(page.errors, []);
});
