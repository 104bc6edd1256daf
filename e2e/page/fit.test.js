// What fits where: the top bar from the window's 880-pixel minimum up, long unbroken texts,
// and labels that stay readable on light app colours.
'use strict';

const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const env = h.useBrowser();
before(() => fs.mkdirSync(h.SCREENSHOTS, { recursive: true }));

// The boxes of the top bar's parts, rounded to tenths of a pixel.
const topbarBoxes = () => {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { left: Math.round(r.left * 10) / 10, right: Math.round(r.right * 10) / 10, width: Math.round(r.width * 10) / 10 };
  };
  const bar = document.querySelector('.topbar');
  const pad = parseFloat(getComputedStyle(bar).paddingLeft);
  const controls = [...document.querySelectorAll('.topbar button, .topbar .search')].filter((el) => el.offsetParent !== null);
  return {
    bar: { ...box(bar), pad, clientWidth: bar.clientWidth, scrollWidth: bar.scrollWidth },
    brand: box(document.querySelector('.brand')),
    filter: box(document.querySelector('.segmented')),
    actions: box(document.querySelector('.topbar__actions')),
    search: box(document.querySelector('#search')),
    eyebrowLines: document.querySelector('.brand__eyebrow').getClientRects().length,
    eyebrowText: document.querySelector('.brand__eyebrow').innerText,
    // A control that its own content overflows, or one standing outside the bar's content box.
    cut: controls
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return el.scrollWidth > el.clientWidth + 1 || r.left < pad - 0.5 || r.right > bar.clientWidth - pad + 0.5;
      })
      .map((el) => el.id || el.textContent.trim()),
    lines: controls.filter((el) => el.getClientRects().length !== 1 || el.getBoundingClientRect().height > 42).map((el) => el.id || el.textContent.trim()),
  };
};

test('the top bar fits with the search open from the window\'s 880-pixel minimum up', async () => {
  const apps = Array.from({ length: 8 }, (_, i) => h.app(`app${i}`, { name: `App ${i}`, tagline: 'Long enough to fill a card.' }));
  const update = h.status({ installed: true, managed: true, installedVersion: '1.0.0', latestVersion: '1.1.0', updateAvailable: true });
  const statuses = Object.fromEntries(apps.slice(0, 12).map((a) => [a.id, update]));
  for (const width of [880, 1000, 1280]) {
    const page = await env.open({ answers: h.world({ apps, statuses }), viewport: { width, height: 600 } });
    await h.until(page, () => document.querySelector('#update-count').textContent === '8');
    await page.click('#search-btn');
    await page.keyboard.type('app');
    await h.frame(page);
    const m = await page.evaluate(topbarBoxes);
    await page.screenshot({ path: path.join(h.SCREENSHOTS, `topbar-${width}.png`), clip: { x: 0, y: 0, width, height: 90 } });
    const at = `at ${width} px`;
    assert.deepEqual(m.cut, [], `nothing cut off ${at}`);
    assert.deepEqual(m.lines, [], `no control wraps ${at}`);
    assert.equal(m.eyebrowLines, 1, `the eyebrow keeps one line ${at}`);
    assert.equal(m.eyebrowText, 'STUDIO SUITE');
    assert.ok(m.bar.scrollWidth <= m.bar.clientWidth, `the bar does not overflow ${at}`);
    assert.ok(m.brand.right <= m.filter.left - 16 + 0.5 && m.filter.right <= m.actions.left - 16 + 0.5, `the three groups keep their gaps ${at}`);
    assert.ok(m.search.width >= 180 && m.search.width <= 260, `search ${m.search.width} ${at}`);
    if (width === 1280) {
      assert.equal(m.search.width, 260, 'a wide window gives the search its full width');
      const middle = (m.filter.left + m.filter.right) / 2;
      assert.ok(Math.abs(middle - m.bar.clientWidth / 2) <= 1, `the filter stands in the centre (${middle})`);
    } else {
      assert.equal(m.search.width, 180, `the search narrows first, down to 180 px ${at}`);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('from 440 CSS pixels up every control of the top bar stays inside the window, in two rows where one does not fit', async () => {
  const apps = Array.from({ length: 3 }, (_, i) => h.app(`app${i}`, { name: `App ${i}` }));
  const update = h.status({ installed: true, managed: true, installedVersion: '1.0.0', latestVersion: '1.1.0', updateAvailable: true });
  const statuses = Object.fromEntries(apps.map((a) => [a.id, update]));
  const page = await env.open({ answers: h.world({ apps, statuses }), viewport: { width: 1280, height: 600 } });
  await h.until(page, () => document.querySelector('#update-count').textContent === '3');
  await page.click('#search-btn');
  await page.keyboard.type('app');
  const rows = {};
  for (const width of [440, 505, 590, 761, 787, 830, 880, 1280]) {
    await page.setViewportSize({ width, height: 600 });
    await h.frame(page);
    const m = await page.evaluate(() => {
      const bar = document.querySelector('.topbar');
      const controls = [...document.querySelectorAll('.topbar button, .topbar .search')].filter((el) => el.offsetParent !== null);
      const outside = controls
        .filter((el) => {
          const r = el.getBoundingClientRect();
          return r.left < 0 || r.right > document.documentElement.clientWidth || el.scrollWidth > el.clientWidth + 1;
        })
        .map((el) => el.id || el.textContent.trim());
      const brand = document.querySelector('.brand').getBoundingClientRect();
      const filter = document.querySelector('.segmented').getBoundingClientRect();
      const actions = document.querySelector('.topbar__actions').getBoundingClientRect();
      return {
        outside,
        overflow: bar.scrollWidth > bar.clientWidth || document.documentElement.scrollWidth > document.documentElement.clientWidth,
        twoRows: filter.top >= brand.bottom,
        search: document.querySelector('#search').getBoundingClientRect().width,
        apart: brand.right <= actions.left && (filter.top >= brand.bottom || (brand.right <= filter.left && filter.right <= actions.left)),
      };
    });
    rows[width] = m.twoRows;
    assert.deepEqual(m.outside, [], `every control inside the window at ${width} px`);
    assert.equal(m.overflow, false, `nothing overflows at ${width} px`);
    assert.equal(m.apart, true, `the groups do not overlap at ${width} px`);
    assert.ok(m.search >= 60, `the search keeps room to type at ${width} px (${m.search})`);
    if (width === 787 || width === 440) await page.screenshot({ path: path.join(h.SCREENSHOTS, `topbar-${width}-search-open.png`), clip: { x: 0, y: 0, width, height: 140 } });
  }
  // Two rows in the narrow windows, one from the window's default minimum up, and once one
  // row fits it keeps fitting as the window widens.
  assert.deepEqual([rows[440], rows[590], rows[880], rows[1280]], [true, true, false, false]);
  const widths = Object.keys(rows).map(Number).sort((a, b) => a - b);
  assert.ok(widths.every((w, i) => i === 0 || rows[w] <= rows[widths[i - 1]]), JSON.stringify(rows));
  assert.deepEqual(page.errors, []);
});

const LONG = 'x'.repeat(300);

test('long unbroken texts wrap inside their boxes; menu items keep one line with an ellipsis', async () => {
  const apps = [
    h.app('long', { name: `Name${LONG}`, author: `Author${LONG}`, tagline: `Tagline${LONG}`, note: `Note${LONG}` }),
    h.app('short', { name: 'Short' }),
  ];
  const statuses = { long: { error: `Error${LONG}` } };
  const answers = h.world({
    apps,
    statuses,
    find_places: { ok: [{ label: `Place${LONG}`, path: '/p/1', reveal: false }, { label: 'Other', path: '/p/2', reveal: false }] },
  });
  answers.load_catalog.ok.warning = `Warning${LONG}`;
  const page = await env.open({ answers, viewport: { width: 1000, height: 800 } });
  await page.click('#library .app-card[data-id="short"] [data-act="reveal"]');
  await page.click('#library .app-card[data-id="long"] [data-act="reveal"]');
  await h.until(page, () => document.querySelector('.menu'));

  const m = await page.evaluate(() => {
    const inside = (sel, boxSel) => {
      const el = document.querySelector(sel);
      const r = el.getBoundingClientRect();
      const box = (boxSel ? el.closest(boxSel) : el.parentElement).getBoundingClientRect();
      const line = parseFloat(getComputedStyle(el).lineHeight) || 20;
      return {
        sel,
        fits: r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && el.scrollWidth <= el.clientWidth + 1,
        wraps: r.height > line * 1.5,
      };
    };
    const card = '.app-card[data-id="long"]';
    const viewport = document.documentElement.clientWidth;
    return {
      texts: [
        inside(`${card} .app-card__name`, '.app-card'),
        inside(`${card} .app-card__byline`, '.app-card'),
        inside(`${card} .app-card__tagline`, '.app-card'),
        inside(`${card} .meta-line .version`, '.app-card'),
        inside(`${card} .notice--error`, '.app-card'),
        inside('#catalog-warning', 'body'),
        inside('.menu__title', '.menu'),
      ],
      cardInWindow: document.querySelector(card).getBoundingClientRect().right <= viewport,
      columns: getComputedStyle(document.querySelector('.app-grid')).gridTemplateColumns.split(' ').length,
      item: (() => {
        const el = document.querySelector('.menu__item');
        const cs = getComputedStyle(el);
        return { oneLine: el.getBoundingClientRect().height < 40, cut: el.scrollWidth > el.clientWidth, ellipsis: cs.textOverflow, inMenu: el.getBoundingClientRect().right <= document.querySelector('.menu').getBoundingClientRect().right };
      })(),
    };
  });
  for (const t of m.texts) assert.deepEqual(t, { sel: t.sel, fits: true, wraps: true });
  assert.equal(m.cardInWindow, true);
  assert.equal(m.columns, 2, 'the long card keeps to its column');
  assert.deepEqual(m.item, { oneLine: true, cut: true, ellipsis: 'ellipsis', inMenu: true });

  await page.keyboard.press('Escape');
  // A long error in a toast wraps inside the toast's 400 pixels.
  await page.evaluate((text) => toast(text, 'error'), `Failed${LONG}`);
  const t = await page.evaluate(() => {
    const el = document.querySelector('#toasts .toast');
    return { width: el.getBoundingClientRect().width, fits: el.scrollWidth <= el.clientWidth + 1 };
  });
  assert.ok(t.width <= 400 && t.fits, JSON.stringify(t));
});

// The contrast of two colours as WCAG works it out.
function luminance(hex) {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
  const lin = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
const whiteContrast = (hex) => 1.05 / (luminance(hex) + 0.05);

// A computed colour as 0-255 channels, whether the engine writes rgb() or color(srgb).
function channels(css) {
  const srgb = css.match(/^color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)/);
  if (srgb) return srgb.slice(1, 4).map((v) => Math.round(Number(v) * 255));
  return css.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => Math.round(Number(v)));
}

test('a primary button\'s label is whichever of white and the dark text colour contrasts more with the accent', async () => {
  const accents = [
    '#F0A93B', '#E5533D', '#3B9BF0', '#9B6BF2', '#F07A2E', '#6CCB7C', '#E0455F', '#2FC1B0', '#C9A227', '#6C8CFF',
    '#9aa3b5', '#ffffff', '#000000', '#777777', '#8a8a8a', '#959595', '#999999', '#ffe066', '#1d3557',
  ];
  const apps = accents.map((accent, i) => h.app(`a${i}`, { name: `App ${i}`, accent }));
  const page = await env.open({ answers: h.world({ apps }) });
  await h.frame(page);
  const got = await page.evaluate(() =>
    [...document.querySelectorAll('.app-card')].map((c) => [c.dataset.id, getComputedStyle(c.querySelector('.btn--primary')).color]),
  );
  const rows = got.map(([id, colour]) => {
    const accent = accents[Number(id.slice(1))];
    return [accent, channels(colour).join(',')];
  });
  const darkContrast = (hex) => (luminance(hex) + 0.05) / (luminance('#0b0c0f') + 0.05);
  const want = accents.map((accent) => [accent, whiteContrast(accent) >= darkContrast(accent) ? '255,255,255' : '11,12,15']);
  assert.deepEqual(rows.sort(), want.sort());
  // The four palette colours that had white labels under 4.5:1 (3.07 to 4.05) take the dark
  // one; every palette colour's label reaches 4.5:1, and dark accents keep white.
  for (const accent of ['#E5533D', '#9B6BF2', '#E0455F', '#6C8CFF']) {
    assert.equal(want.find(([a]) => a === accent)[1], '11,12,15', accent);
  }
  for (const accent of accents.slice(0, 10)) assert.ok(darkContrast(accent) >= 4.5, accent);
  assert.equal(want.find(([a]) => a === '#1d3557')[1], '255,255,255');
});
