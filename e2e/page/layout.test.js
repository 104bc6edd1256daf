// The static frame of the page and the look the style sheets give it, measured in the engine.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const env = h.useBrowser();

// The page as it loads: start-up waits on the context forever, so the scripts change nothing.
const frozen = (opts = {}) => env.open({ answers: { get_context: { hold: true } }, ready: false, ...opts });

test('the frame holds its regions, texts and states at load', async () => {
  const page = await frozen();
  const frame = await page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const attrs = (s, ...names) => names.map((n) => q(s).getAttribute(n));
    return {
      lang: document.documentElement.lang,
      title: document.title,
      sheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href')),
      scripts: [...document.querySelectorAll('script')].map((s) => [s.getAttribute('src'), s.defer, s.async, s.type]),
      lastScripts: [...document.body.children].slice(-2).map((e) => e.tagName),
      order: [...document.body.children].map((e) => e.id || e.className || e.localName),
      library: document.querySelector('#library').parentElement.localName,
      filters: [...document.querySelectorAll('.segmented__item')].map((b) => [b.dataset.filter, b.getAttribute('aria-pressed'), b.firstChild.textContent]),
      hidden: ['#search', '#update-count', '#suite-banner', '#key-banner', '#catalog-warning', '#suite-notes', '#suite-notes-btn'].map((s) => q(s).hidden),
      shown: ['#search-btn', '#suite-banner-btn', '#refresh', '#open-settings', '#open-account'].map((s) => !q(s).hidden),
      empty: ['#library', '#toasts', '#suite-banner-text', '#catalog-warning', '#platform-label'].map((s) => q(s).innerHTML),
      dialogs: [q('#settings').open, q('#signin').open],
      searchInput: attrs('#search-input', 'type', 'placeholder', 'autocomplete', 'spellcheck'),
      buttons: ['#search-btn', '#refresh', '#open-settings', '#open-account'].map((s) => attrs(s, 'aria-label', 'title')),
      catalogField: attrs('#set-catalog', 'type', 'spellcheck', 'placeholder'),
      about: q('.dialog__about span').textContent,
      code: q('#signin-code').textContent,
      hint: q('#signin-hint').textContent,
      keyBanner: q('#key-banner span').textContent,
      texts: ['#suite-notes-btn', '#suite-banner-btn', '#key-banner-btn', '#check-suite', '#signin-reopen', '#save-settings'].map((s) => q(s).textContent),
      types: ['#check-suite', '#signin-reopen', '#save-settings'].map((s) => q(s).getAttribute('type')),
      live: [attrs('#library', 'aria-live')[0], attrs('#toasts', 'aria-live')[0]],
      mark: attrs('.brand__mark', 'viewBox', 'aria-hidden', 'stroke', 'stroke-width'),
      wordmark: attrs('.brand__wordmark', 'src', 'alt'),
      wordmarkLoaded: q('.brand__wordmark').naturalWidth,
    };
  });
  assert.deepEqual(frame, {
    lang: 'en',
    title: 'Kelvra',
    sheets: ['styles/tokens.css', 'styles/base.css', 'styles/components.css'],
    scripts: [['ui/components.js', false, false, ''], ['main.js', false, false, '']],
    lastScripts: ['SCRIPT', 'SCRIPT'],
    order: ['ambient', 'topbar', 'suite-banner', 'key-banner', 'catalog-warning', 'main', 'settings', 'signin', 'toasts', 'script', 'script'],
    library: 'main',
    filters: [['all', 'true', 'All'], ['installed', 'false', 'Installed'], ['updates', 'false', 'Updates']],
    hidden: [true, true, true, true, true, true, true],
    shown: [true, true, true, true, true],
    empty: ['', '', '', '', ''],
    dialogs: [false, false],
    searchInput: ['search', 'Search apps', 'off', 'false'],
    buttons: [['Search', 'Search (⌘F)'], ['Check for updates', 'Check for updates'], ['Settings', 'Settings'], ['Account', 'Account']],
    catalogField: ['url', 'false', 'Default'],
    about: 'Kelvra — · ',
    code: '····-····',
    hint: 'Waiting for you to finish in the browser…',
    keyBanner: 'Sign in to install apps. Browse everything first if you like.',
    texts: ["What's new", 'Update & restart', 'Sign in', 'Check for launcher update', 'Open the browser again', 'Save'],
    types: ['button', 'button', null],
    live: ['polite', 'assertive'],
    mark: ['23 29 154 142', 'true', 'currentColor', '14'],
    wordmark: ['assets/kelvra-wordmark.png', 'Kelvra'],
    wordmarkLoaded: 593,
  });
});

test('the artwork files: the mark matches the inline copy and the wordmark is 593 by 159 RGBA', async () => {
  const svg = fs.readFileSync(path.join(h.SRC, 'assets/kelvra-mark.svg'), 'utf8');
  const html = fs.readFileSync(path.join(h.SRC, 'index.html'), 'utf8');
  const paths = (text) => [...text.matchAll(/<path d="([^"]+)"/g)].map((m) => m[1]);
  const inline = html.match(/<svg class="brand__mark"[^]*?<\/svg>/)[0];
  assert.deepEqual(paths(svg), paths(inline));
  assert.ok(paths(svg).length > 0);
  assert.match(svg, /width="154" height="142" viewBox="23 29 154 142"/);
  assert.match(svg, /stroke="#fff" stroke-width="14"/);

  const png = fs.readFileSync(path.join(h.SRC, 'assets/kelvra-wordmark.png'));
  assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
  assert.equal(png.subarray(12, 16).toString('ascii'), 'IHDR');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [593, 159, 8, 6]);

  // White lettering on transparent: every painted pixel is white, and most of the image is clear.
  const page = await frozen();
  const pixels = await page.evaluate(async () => {
    const img = document.querySelector('.brand__wordmark');
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let clear = 0;
    let opaqueNotWhite = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] === 0) clear++;
      else if (d[i + 3] === 255 && (d[i] < 250 || d[i + 1] < 250 || d[i + 2] < 250)) opaqueNotWhite++;
    }
    return { clear: clear / (d.length / 4), opaqueNotWhite };
  });
  assert.equal(pixels.opaqueNotWhite, 0);
  assert.ok(pixels.clear > 0.5 && pixels.clear < 0.95, `clear share ${pixels.clear}`);
});

test('hidden wins over every display rule', async () => {
  const page = await frozen();
  const shown = await page.evaluate(() => {
    const ids = ['#suite-banner', '#key-banner', '#catalog-warning', '#update-count', '#search', '#suite-notes'];
    const hiddenDisplays = ids.map((s) => getComputedStyle(document.querySelector(s)).display);
    for (const s of ids) document.querySelector(s).hidden = false;
    return { hiddenDisplays, shownDisplays: ids.map((s) => getComputedStyle(document.querySelector(s)).display) };
  });
  assert.deepEqual(shown.hiddenDisplays, ['none', 'none', 'none', 'none', 'none', 'none']);
  // The count is an inline grid; inside the flex filter button it is laid out as a grid item.
  assert.deepEqual(shown.shownDisplays, ['flex', 'flex', 'flex', 'grid', 'flex', 'block']);
});

test('tokens are defined on the root and the scheme is dark', async () => {
  const page = await frozen();
  const cases = [
    ['--bg-base', '#07080b'],
    ['--ambient-arc-size', '1640px'],
    ['--glass-blur', '22px'],
    ['--text-primary', '#f2f3f5'],
    ['--text-md', '13.5px'],
    ['--weight-semibold', '620'],
    ['--grid-gap', '18px'],
    ['--card-min-width', '340px'],
    ['--page-max', '1320px'],
    ['--page-gutter', '40px'],
    ['--radius-pill', '999px'],
    ['--success-rgb', '111, 210, 138'],
    ['--danger', '#ff7a6b'],
    ['--accent-default', '#9aa3b5'],
    ['--accent-palette', '"#F0A93B #E5533D #3B9BF0 #9B6BF2 #F07A2E #6CCB7C #E0455F #2FC1B0 #C9A227 #6C8CFF"'],
    ['--disabled-opacity', '0.42'],
    ['--hover-lift', '-2px'],
    ['--transition-fast', '120ms ease'],
  ];
  const got = await page.evaluate((names) => {
    const s = getComputedStyle(document.documentElement);
    return { values: names.map((n) => s.getPropertyValue(n).trim()), scheme: s.colorScheme };
  }, cases.map((c) => c[0]));
  assert.deepEqual(got.values, cases.map((c) => c[1]));
  assert.equal(got.scheme, 'dark');
});

test('buttons: default accent, disabled look, small ghost padding', async () => {
  const page = await frozen();
  const got = await page.evaluate(() => {
    const holder = document.createElement('div');
    holder.innerHTML =
      UI.Button({ label: 'P', variant: 'primary' }) +
      UI.Button({ label: 'D', variant: 'light', disabled: true }) +
      UI.Button({ label: 'G', variant: 'ghost', size: 'sm' }) +
      UI.Button({ label: 'S', size: 'sm' });
    document.body.append(holder);
    const [p, d, g, s] = holder.querySelectorAll('button');
    const cs = (e) => getComputedStyle(e);
    return {
      primaryFill: cs(p).backgroundColor,
      primaryGlow: cs(p).boxShadow,
      disabled: [cs(d).opacity, cs(d).cursor],
      ghostPad: [cs(g).paddingLeft, cs(g).height],
      smallPad: [cs(s).paddingLeft, cs(s).height],
    };
  });
  assert.equal(got.primaryFill, 'rgb(154, 163, 181)');
  assert.match(got.primaryGlow, /rgba\(154, 163, 181, 0\.45\)/);
  assert.deepEqual(got.disabled, ['0.42', 'default']);
  assert.deepEqual(got.ghostPad, ['8px', '30px']);
  assert.deepEqual(got.smallPad, ['12px', '30px']);
});

test('cards in development or unavailable do not lift on hover; others do', async () => {
  const apps = [h.app('plain'), h.app('dev', { status: 'development' }), h.app('mac', { platforms: ['mac'] })];
  const page = await env.open({ answers: h.world({ apps }) });
  const lift = async (id) => {
    await h.card(page, id).hover();
    return page.evaluate((i) => {
      const c = document.querySelector(`.app-card[data-id="${i}"]`);
      const s = getComputedStyle(c);
      return [s.transform, s.borderTopStyle];
    }, id);
  };
  // The lift eases in over the transition; the computed end state is what matters here.
  await page.addStyleTag({ content: '.app-card { transition: none !important; }' });
  assert.deepEqual(await lift('plain'), ['matrix(1, 0, 0, 1, 0, -2)', 'solid']);
  assert.deepEqual(await lift('dev'), ['none', 'dashed']);
  assert.deepEqual(await lift('mac'), ['none', 'solid']);
  const accentless = await page.evaluate(() => {
    const el = document.createElement('article');
    el.className = 'glass app-card';
    document.body.append(el);
    return getComputedStyle(el).getPropertyValue('--accent-rgb').trim();
  });
  assert.equal(accentless, '154, 163, 181');
});

test('each drawn card is tinted in its own colour: its entry\'s, else the palette\'s by its id', async () => {
  // "abc" takes the palette's fifth colour; the others their own.
  const apps = [h.app('abc'), h.app('gold', { accent: '#C9A227' }), h.app('teal', { accent: '2fc1b0' }), h.app('gold2', { accent: '#C9A227' })];
  const page = await env.open({ answers: h.world({ apps }) });
  await h.until(page, () => document.querySelectorAll('#library .app-card').length === 4);
  const tints = await page.evaluate(() =>
    [...document.querySelectorAll('#library .app-card')].map((c) => {
      const s = getComputedStyle(c);
      return [c.dataset.id, s.getPropertyValue('--accent').trim(), s.getPropertyValue('--accent-rgb').trim(), getComputedStyle(c.querySelector('.app-icon')).getPropertyValue('--accent-rgb').trim()];
    }));
  assert.deepEqual(tints, [
    ['abc', '#F07A2E', '240, 122, 46', '240, 122, 46'],
    ['gold', '#C9A227', '201, 162, 39', '201, 162, 39'],
    ['teal', '#2fc1b0', '47, 193, 176', '47, 193, 176'],
    ['gold2', '#C9A227', '201, 162, 39', '201, 162, 39'],
  ]);
});

test('only notes, the sign-in code and the fields take a text selection', async () => {
  const page = await frozen();
  const got = await page.evaluate(() => {
    const us = (s) => getComputedStyle(document.querySelector(s)).userSelect;
    const pre = document.createElement('pre');
    pre.className = 'app-card__notes';
    document.body.append(pre);
    return ['body', '.app-card__notes', '#suite-notes', '#signin-code', '#set-catalog', '#search-input', '.topbar'].map(us);
  });
  assert.deepEqual(got, ['none', 'text', 'text', 'text', 'text', 'text', 'none']);
});

// The top bar's own two-row form follows what fits, not the width (fit.test.js).
test('the narrow page column starts at 760 pixels', async () => {
  const apps = [h.app('a'), h.app('b'), h.app('c')];
  const measure = async (width) => {
    const page = await env.open({ answers: h.world({ apps }), viewport: { width, height: 800 } });
    await page.click('#search-btn');
    await h.frame(page);
    const m = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const tops = [...document.querySelectorAll('.app-card')].map((c) => Math.round(c.getBoundingClientRect().top));
      const lib = document.querySelector('#library');
      return {
        gutter: root.getPropertyValue('--page-gutter').trim(),
        minWidth: root.getPropertyValue('--card-min-width').trim(),
        perRow: tops.filter((t) => t === tops[0]).length,
        libPad: getComputedStyle(lib).paddingLeft,
        barPad: getComputedStyle(document.querySelector('.topbar')).paddingLeft,
      };
    });
    await page.context().close();
    return m;
  };
  assert.deepEqual(await measure(760), { gutter: '16px', minWidth: '100%', perRow: 1, libPad: '16px', barPad: '16px' });
  assert.deepEqual(await measure(761), { gutter: '40px', minWidth: '340px', perRow: 1, libPad: '40px', barPad: '40px' });
  assert.equal((await measure(1180)).perRow, 3);
});
