// The card builders of ui/components, run in the real page so that the palette token comes
// from the real style sheet.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let env;
let page;

before(async () => {
  env = await h.setup();
  page = await env.open({ answers: h.world() });
});
after(() => env.close());

// Builds a card in the page and reads it back as plain data.
function cardOf(app, st = {}, ctx = {}) {
  return page.evaluate(
    ([a, s, c]) => {
      const full = {
        platform: 'windows',
        available: true,
        dev: false,
        notesOpen: false,
        access: 'yes',
        ...c,
        platformName,
        fmtV,
      };
      const holder = document.createElement('div');
      holder.innerHTML = UI.AppCard(a, s, full);
      const el = holder.firstElementChild;
      const text = (e) => e.textContent;
      const tone = (e, base) => [...e.classList].filter((k) => k.startsWith(`${base}--`)).map((k) => k.slice(base.length + 2));
      return {
        tag: el.tagName,
        classes: [...el.classList],
        id: el.dataset.id,
        style: el.getAttribute('style'),
        icon: el.querySelector('.app-icon').textContent,
        iconOutline: el.querySelector('.app-icon').classList.contains('app-icon--outline'),
        name: text(el.querySelector('.app-card__name')),
        byline: el.querySelector('.app-card__byline') && text(el.querySelector('.app-card__byline')),
        tagline: el.querySelector('.app-card__tagline') && text(el.querySelector('.app-card__tagline')),
        badges: [...el.querySelectorAll('.badge')].map((b) => [text(b), ...tone(b, 'badge')].join(' ')),
        meta: el.querySelector('.meta-line') ? [...el.querySelectorAll('.meta-line .version')].map(text) : null,
        notices: [...el.querySelectorAll('.notice')].map((n) => [tone(n, 'notice')[0] || 'muted', text(n)]),
        notes: el.querySelector('.app-card__notes') && text(el.querySelector('.app-card__notes')),
        actions: [...el.querySelector('.app-card__actions').children].map((b) => {
          if (b.classList.contains('app-card__spacer')) return '|';
          if (b.tagName !== 'BUTTON') return `fact:${text(b)}`;
          const v = tone(b, 'btn').filter((k) => k !== 'sm')[0];
          return [
            text(b),
            v,
            b.classList.contains('btn--sm') ? 'sm' : '',
            b.dataset.act ? `@${b.dataset.act}` : '',
            b.disabled ? 'disabled' : '',
            b.title ? `"${b.title}"` : '',
          ]
            .filter(Boolean)
            .join(' ');
        }),
        progress: el.querySelector('.progress') && {
          indeterminate: el.querySelector('.progress').classList.contains('progress--indeterminate'),
          width: el.querySelector('.progress i').getAttribute('style'),
        },
      };
    },
    [app, st, ctx],
  );
}

const files = (label, assets = { windows: '\\.zip$' }) => ({ id: label.toLowerCase(), label, type: 'files', assets });
const installer = (label) => ({ id: label.toLowerCase(), label, type: 'installer', assets: { windows: '\\.msi$' } });

test('UI offers its members in order', async () => {
  const keys = await page.evaluate(() => Object.keys(window.UI));
  assert.deepEqual(keys, [
    'esc', 'Icon', 'Badge', 'Button', 'IconButton', 'AppIcon', 'Version', 'Notice',
    'SectionHeader', 'Section', 'AppCard', 'accentStyle', 'accentRule', 'STATUS_BADGES',
  ]);
});

test('esc makes any value safe for markup and attributes', async () => {
  const cases = [
    [null, ''],
    [undefined, ''],
    [0, '0'],
    [false, 'false'],
    [`<a href="x" title='y'>&amp;</a>`, '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;'],
  ];
  for (const [input, want] of cases) {
    assert.equal(await page.evaluate((v) => UI.esc(v === '__undef' ? undefined : v), input === undefined ? '__undef' : input), want);
  }
});

test('small builders give their exact markup', async () => {
  const got = await page.evaluate(() => [
    UI.Badge({ label: 'Beta' }),
    UI.Badge({ label: 'x<y', tone: 'danger', dashed: true, title: 'a"b' }),
    UI.Button({ label: 'Go' }),
    UI.Button({ label: 'Go', variant: 'ghost', size: 'sm', act: 'notes', title: 'T', disabled: true }),
    UI.Button({ label: 'Go', size: 'lg' }),
    UI.IconButton({ icon: 'nope', id: 'x', label: 'L', pressed: false }),
    UI.Version('Latest', '1.2'),
    UI.Version('Web app'),
    UI.Version('Zero', 0),
    UI.Notice('hi'),
    UI.Notice('bad', 'error'),
    UI.Section({ label: 'Post', cardsHtml: '', count: 0 }),
    UI.Section({ label: 'Post', cardsHtml: '<i></i>', count: 2 }),
  ]);
  assert.deepEqual(got, [
    '<span class="badge badge--neutral">Beta</span>',
    '<span class="badge badge--danger badge--dashed" title="a&quot;b">x&lt;y</span>',
    '<button class="btn btn--secondary">Go</button>',
    '<button class="btn btn--ghost btn--sm" data-act="notes" title="T" disabled>Go</button>',
    '<button class="btn btn--secondary">Go</button>',
    '<button class="icon-btn" id="x" aria-label="L" title="L" aria-pressed="false"></button>',
    '<span class="version">Latest <b>1.2</b></span>',
    '<span class="version">Web app</span>',
    '<span class="version">Zero <b>0</b></span>',
    '<div class="notice">hi</div>',
    '<div class="notice notice--error">bad</div>',
    '<section class="section"><div class="section-header"><h2 class="section-header__title">Post</h2><span class="section-header__rule"></span><span class="section-header__count">0</span></div><div class="section__empty">Nothing here yet.</div></section>',
    '<section class="section"><div class="section-header"><h2 class="section-header__title">Post</h2><span class="section-header__rule"></span><span class="section-header__count">2</span></div><div class="app-grid"><i></i></div></section>',
  ]);
});

test('icons are stroked line drawings of class i on a 24 unit box', async () => {
  const icons = await page.evaluate(() =>
    Object.entries(UI.Icon).map(([name, svg]) => {
      const d = new DOMParser().parseFromString(svg, 'image/svg+xml').documentElement;
      return [name, d.getAttribute('class'), d.getAttribute('viewBox')];
    }),
  );
  assert.deepEqual(icons.map((i) => i[0]).sort(), ['account', 'refresh', 'search', 'settings']);
  for (const [, cls, box] of icons) assert.deepEqual([cls, box], ['i', '0 0 24 24']);
  const withIcon = await page.evaluate(() => UI.IconButton({ icon: 'search', label: 'Find', pressed: true }));
  assert.match(withIcon, /^<button class="icon-btn" aria-label="Find" title="Find" aria-pressed="true"><svg class="i"/);
});

test('initials of app names', async () => {
  const cases = [
    ['Light Meter', 'LM'],
    ['my-tool', 'MT'],
    ['Grain', 'GR'],
    ['Ölmalerei', 'ÖL'],
    ['Été Lumière', 'TL'],
    ['x', 'X'],
    ['', ''],
    ['a b c', 'AB'],
    ['  spaced   out  ', 'SO'],
  ];
  for (const [name, want] of cases) {
    const got = await page.evaluate((n) => UI.AppIcon({ name: n }), name);
    assert.equal(got, `<div class="app-icon" aria-hidden="true">${want}</div>`, name);
  }
  assert.equal(
    await page.evaluate(() => UI.AppIcon({ name: '<b>' }, { outline: true })),
    '<div class="app-icon app-icon--outline" aria-hidden="true">&lt;B</div>',
  );
});

test('accent colours come from the entry or from the palette by the id hash', async () => {
  const cases = [
    [{ id: 'abc' }, '--accent:#F07A2E;--accent-rgb:240, 122, 46'],
    [{ id: 'abc', accent: '#abc' }, '--accent:#abc;--accent-rgb:170, 187, 204'],
    [{ id: 'abc', accent: '#9B6BF2' }, '--accent:#9B6BF2;--accent-rgb:155, 107, 242'],
    [{ id: 'abc', accent: 'abc' }, '--accent:#abc;--accent-rgb:170, 187, 204'],
    [{ id: 'abc', accent: '#abcd' }, '--accent:#F07A2E;--accent-rgb:240, 122, 46'],
    [{ id: 'abc', accent: 'red' }, '--accent:#F07A2E;--accent-rgb:240, 122, 46'],
    [{ id: 'abc', accent: '"><x' }, '--accent:#F07A2E;--accent-rgb:240, 122, 46'],
    [{ id: '' }, '--accent:#F0A93B;--accent-rgb:240, 169, 59'],
    // 31 * 97 + 98 = 3105; beyond the BMP a character counts once, by its high surrogate
    // (0xD83D = 55357), where counting both code units would give index 9.
    [{ id: 'ab' }, '--accent:#6CCB7C;--accent-rgb:108, 203, 124'],
    [{ id: '\u{1F600}' }, '--accent:#2FC1B0;--accent-rgb:47, 193, 176'],
    // A long id wraps the unsigned 32-bit hash many times over.
    [{ id: 'a-very-long-identifier-for-the-hash' }, null],
  ];
  for (const [entry, want] of cases) {
    const got = await page.evaluate((a) => UI.accentStyle(a), entry);
    if (want) assert.equal(got, want, JSON.stringify(entry));
    else {
      const expected = await page.evaluate((id) => {
        let hash = 0n;
        for (const ch of id) hash = (hash * 31n + BigInt(ch.charCodeAt(0))) % 4294967296n;
        return ['#F0A93B', '#E5533D', '#3B9BF0', '#9B6BF2', '#F07A2E', '#6CCB7C', '#E0455F', '#2FC1B0', '#C9A227', '#6C8CFF'][
          Number(hash % 10n)
        ];
      }, entry.id);
      assert.ok(got.startsWith(`--accent:${expected};`), got);
    }
  }
});

test('the palette token is read anew at every drawing; empty or malformed palettes fall back', async () => {
  const styles = await page.evaluate(() => {
    const root = document.documentElement.style;
    const out = [];
    root.setProperty('--accent-palette', '"#111111 #222"');
    out.push(UI.accentStyle({ id: 'abc' })); // 96354 % 2 = 0
    root.setProperty('--accent-palette', '""');
    out.push(UI.accentStyle({ id: 'abc' }));
    root.setProperty('--accent-palette', '"nonsense"');
    out.push(UI.accentStyle({ id: 'abc' }));
    root.removeProperty('--accent-palette');
    out.push(UI.accentStyle({ id: 'abc' }));
    return out;
  });
  assert.deepEqual(styles, [
    '--accent:#111111;--accent-rgb:17, 17, 17',
    '--accent:#9aa3b5;--accent-rgb:154, 163, 181',
    '--accent:nonsense;--accent-rgb:154, 163, 181',
    '--accent:#F07A2E;--accent-rgb:240, 122, 46',
  ]);
});

test('a colour class per colour, whose rule sets the accent style on the card', async () => {
  const palette = '"#111111 nonsense"'; // "abc" hashes to entry 0, "b" (98) to entry 0, "c" (99) to 1
  const got = await page.evaluate((p) => {
    document.documentElement.style.setProperty('--accent-palette', p);
    const of = (app) => ({ ...UI.accentRule(app), card: /class="([^"]*)"/.exec(UI.AppCard(app, {}, { available: true }))[1] });
    const out = [{ id: 'abc', accent: '#ABC' }, { id: 'x', accent: 'ABC' }, { id: 'abc' }, { id: 'b' }, { id: 'c' }, { id: 'q', accent: '"><x' }].map(of);
    document.documentElement.style.removeProperty('--accent-palette');
    return out;
  }, palette);
  assert.deepEqual(got, [
    { name: 'accent-ABC', rule: '.app-card.accent-ABC{--accent:#ABC;--accent-rgb:170, 187, 204}', card: 'glass app-card accent-ABC' },
    { name: 'accent-ABC', rule: '.app-card.accent-ABC{--accent:#ABC;--accent-rgb:170, 187, 204}', card: 'glass app-card accent-ABC' },
    { name: 'accent-111111', rule: '.app-card.accent-111111{--accent:#111111;--accent-rgb:17, 17, 17}', card: 'glass app-card accent-111111' },
    { name: 'accent-111111', rule: '.app-card.accent-111111{--accent:#111111;--accent-rgb:17, 17, 17}', card: 'glass app-card accent-111111' },
    // A palette entry that is no colour gets a class of its code units' hex, and its cards keep
    // the default glow.
    { name: 'accent-x006e006f006e00730065006e00730065', rule: '.app-card.accent-x006e006f006e00730065006e00730065{--accent:nonsense;--accent-rgb:154, 163, 181}', card: 'glass app-card accent-x006e006f006e00730065006e00730065' },
    { name: 'accent-x006e006f006e00730065006e00730065', rule: '.app-card.accent-x006e006f006e00730065006e00730065{--accent:nonsense;--accent-rgb:154, 163, 181}', card: 'glass app-card accent-x006e006f006e00730065006e00730065' },
  ]);
});

test('badges of a card', async () => {
  const a = (fields) => ({ id: 'x', name: 'X', kind: 'installable', components: [files('Pack')], ...fields });
  const cases = [
    ['released status, nothing installed', a({ status: 'released' }), {}, {}, []],
    ['development', a({ status: 'development' }), {}, { dev: true }, ['In development neutral dashed']],
    ['beta and installed', a({ status: 'beta' }), { installed: true }, {}, ['Beta neutral', 'Installed success']],
    ['alpha', a({ status: 'alpha' }), {}, {}, ['Alpha neutral']],
    ['deprecated', a({ status: 'deprecated' }), {}, {}, ['Deprecated danger']],
    ['new with update', a({ status: 'new' }), { installed: true, updateAvailable: true }, {}, ['New info', 'Update warning']],
    ['unknown status', a({ status: 'early-access__preview' }), {}, {}, ['early access preview neutral']],
    ['status named like a property', a({ status: 'constructor' }), {}, {}, ['constructor neutral']],
    ['not for this platform', a({ platforms: ['mac', 'linux', 'amiga'] }), { installed: true }, { available: false }, ['Mac / Linux / amiga only neutral']],
  ];
  for (const [what, app, st, ctx, want] of cases) {
    assert.deepEqual((await cardOf(app, st, ctx)).badges, want, what);
  }
});

test('meta line of a card', async () => {
  const a = (fields) => ({ id: 'x', name: 'X', kind: 'installable', components: [files('Pack')], ...fields });
  const two = [files('Fuse'), files('Macros', { any: '\\.zip$' }), files('Mac only', { mac: '\\.dmg$' }), { id: 'n', label: 'No map', type: 'files' }];
  const cases = [
    ['nothing known', a({}), {}, null],
    ['web app with address', a({ kind: 'web', url: 'https://x' }), {}, ['Web app']],
    ['web app without address', a({ kind: 'web' }), {}, null],
    ['installed by the launcher', a({}), { installed: true, managed: true, installedVersion: '1.1.0', latestVersion: '1.2.0' }, ['Installed 1.1', 'Latest 1.2']],
    ['same version in two forms', a({}), { installed: true, managed: true, installedVersion: '1.2.0', latestVersion: '1.2' }, ['Installed 1.2']],
    ['outside, unknown version', a({}), { installed: true, managed: false, installedVersion: 'unknown', latestVersion: null }, ['Installed outside Kelvra']],
    ['outside, known version', a({}), { installed: true, installedVersion: '3.0.0', latestVersion: '3.0.0' }, ['Installed 3.0, outside Kelvra']],
    ['latest only', a({}), { latestVersion: '2.0' }, ['Latest 2.0']],
    ['note', a({ note: 'Needs a licence' }), {}, ['Needs a licence']],
    ['components that install here', a({ components: two }), {}, ['Installs Fuse + Macros + No map']],
  ];
  for (const [what, app, st, want] of cases) {
    assert.deepEqual((await cardOf(app, st)).meta, want, what);
  }
});

test('notices of a card', async () => {
  const a = { id: 'x', name: 'X', kind: 'installable', components: [files('Pack')] };
  const trouble = { requiresMissing: ['DaVinci Resolve', 'Blender'], missingAssets: ['Pack', 'Docs'], error: 'Not published yet' };
  const cases = [
    ['busy downloading with size', {}, { busy: { phase: 'download', label: 'Pack', pct: 42 } }, [['progress', 'Downloading Pack · 42%']]],
    ['busy installing without size', {}, { busy: { phase: 'install', label: 'Pack', pct: null } }, [['progress', 'Installing Pack']]],
    ['busy in another phase', {}, { busy: { phase: 'verify', pct: 0 } }, [['progress', 'Working  · 0%']]],
    ['all troubles', trouble, {}, [
      ['warning', 'Needs DaVinci Resolve, Blender'],
      ['warning', 'No Windows file for: Pack, Docs'],
      ['error', 'Not published yet'],
    ]],
    ['troubles on a mac', { missingAssets: ['Pack'] }, { platform: 'mac' }, [['warning', 'No Mac file for: Pack']]],
    ['troubles hidden in development', trouble, { dev: true }, []],
    ['troubles hidden when not available', trouble, { available: false }, []],
  ];
  for (const [what, st, ctx, want] of cases) {
    assert.deepEqual((await cardOf(a, st, ctx)).notices, want, what);
  }
});

test('action rows of a card', async () => {
  const pack = { id: 'x', name: 'X', kind: 'installable', components: [files('Pack')] };
  const prog = { ...pack, components: [installer('Setup')] };
  const installed = { installed: true, managed: true, installedVersion: '1.0.0', latestVersion: '1.0.0' };
  const findLater = 'Find secondary sm @reveal "Show where it will install, in File Explorer"';
  const findHere = `Find secondary sm @reveal "Show where it's installed in File Explorer"`;
  const remove = 'Remove secondary sm @uninstall "Uninstall from this computer"';
  const packDl = 'Download ghost sm @download "Save the pack (with Mac and Windows installers inside) to Downloads"';
  const cases = [
    ['first check not answered', pack, {}, {}, ['Install primary @install disabled', findLater, '|']],
    ['check failed', pack, { error: 'boom' }, {}, ['Install primary @install disabled', findLater, '|']],
    ['in development', pack, installed, { dev: true, access: 'signin' }, ['fact:Not released yet']],
    ['not on this platform', pack, installed, { available: false, access: 'signin' }, ['Not on Windows secondary disabled']],
    ['web app', { ...pack, kind: 'web', url: 'https://x' }, {}, { access: 'signin' }, ['Open primary @open']],
    ['busy downloading', pack, installed, { busy: { phase: 'download', label: '', pct: null }, access: 'signin' }, ['Downloading… primary disabled']],
    ['busy installing', pack, installed, { busy: { phase: 'install', label: '', pct: 5 } }, ['Installing… primary disabled']],
    ['signed out', pack, { latestVersion: '1.0.0' }, { access: 'signin' }, ['Sign in to get access primary @signin']],
    ['signed out, installed', pack, installed, { access: 'signin' }, ['Sign in to get access primary @signin', 'Open secondary @open', findHere, remove]],
    ['access requested', pack, {}, { access: 'requested' }, [`Access requested secondary disabled "You'll get an email when it's approved"`]],
    ['may request access', pack, installed, { access: 'request' }, ['Request access primary @request', 'Open secondary @open', findHere, remove]],
    ['ready to install', pack, { latestVersion: '2.1.0' }, {}, ['Install primary @install', findLater, '|', packDl]],
    ['installer download title', prog, { latestVersion: '2.1.0' }, {}, [
      'Install primary @install', findLater, '|', 'Download ghost sm @download "Save the installer to Downloads and run it yourself"',
    ]],
    ['no components count as a pack', { ...pack, components: [] }, { latestVersion: '2.1.0' }, {}, ['Install primary @install', findLater, '|', packDl]],
    ['missing files keep Install off', pack, { latestVersion: '2.1.0', missingAssets: ['Pack'] }, {}, ['Install primary @install disabled', findLater, '|', packDl]],
    ['installed and current', pack, { ...installed, releaseNotes: 'Notes' }, {}, [
      'Open light @open', findHere, remove, '|', packDl,
      'Reinstall ghost sm @install "Install 1.0 again over the current copy"', "What's new ghost sm @notes",
    ]],
    ['notes open', pack, { ...installed, releaseNotes: 'Notes' }, { notesOpen: true }, [
      'Open light @open', findHere, remove, '|', packDl,
      'Reinstall ghost sm @install "Install 1.0 again over the current copy"', 'Hide notes ghost sm @notes',
    ]],
    ['update with a file missing', pack, { ...installed, latestVersion: '1.1.0', updateAvailable: true, missingAssets: ['Pack'] }, {}, [
      'Update to 1.1 primary @install', 'Open secondary @open', findHere, remove, '|', packDl,
    ]],
    ['installed without a release', pack, { installed: true, managed: true, installedVersion: '1.0.0' }, {}, ['Open light @open', findHere, remove, '|']],
    ['on a mac', pack, {}, { platform: 'mac' }, ['Install primary @install disabled', 'Find secondary sm @reveal "Show where it will install, in Finder"', '|']],
  ];
  for (const [what, app, st, ctx, want] of cases) {
    assert.deepEqual((await cardOf(app, st, ctx)).actions, want, what);
  }
});

test('card frame: classes, id, colour, head, tagline, notes and progress', async () => {
  const app = { id: 'grain', name: 'Grain <&> "x"', author: 'Colour & Co', kind: 'installable', tagline: 'It\'s <b>raw</b>', accent: '#abc', components: [files('Pack')] };
  const c = await cardOf(app, { releaseNotes: 'Line 1\n<script>x</script>' }, { notesOpen: true, busy: { phase: 'download', label: 'Pack', pct: 7 } });
  assert.equal(c.tag, 'ARTICLE');
  assert.deepEqual(c.classes, ['glass', 'app-card', 'accent-abc']);
  assert.equal(c.id, 'grain');
  assert.equal(c.style, null);
  assert.equal(c.name, 'Grain <&> "x"');
  assert.equal(c.icon, 'GX');
  assert.equal(c.byline, 'by Colour & Co');
  assert.equal(c.tagline, "It's <b>raw</b>");
  assert.equal(c.notes, 'Line 1\n<script>x</script>');
  assert.deepEqual(c.progress, { indeterminate: false, width: 'width:7%' });

  const quiet = await cardOf({ ...app, author: '', tagline: '' }, { releaseNotes: 'N' }, { busy: { phase: 'download', label: '', pct: null } });
  assert.equal(quiet.byline, 'Pack', 'the first component names the byline when there is no author');
  assert.equal(quiet.tagline, null);
  assert.equal(quiet.notes, null, 'closed notes are not drawn');
  assert.deepEqual(quiet.progress, { indeterminate: true, width: 'width:30%' });
  assert.equal((await cardOf({ id: 'n', name: 'N', kind: 'installable' })).byline, null);
  assert.equal((await cardOf(app)).progress, null);
});

test('card modifiers follow development, availability and access', async () => {
  const app = { id: 'x', name: 'X', kind: 'installable', components: [] };
  const cases = [
    [{ access: 'yes' }, app, []],
    [{ access: 'signin' }, app, ['app-card--locked']],
    [{ access: 'request' }, app, ['app-card--locked']],
    [{ access: 'requested' }, app, ['app-card--locked']],
    [{ access: 'signin', dev: true }, app, ['app-card--development']],
    [{ access: 'signin', available: false }, app, ['app-card--unavailable']],
    [{ access: 'yes', dev: true, available: false }, app, ['app-card--development', 'app-card--unavailable']],
  ];
  for (const [ctx, a, want] of cases) {
    const c = await cardOf(a, {}, ctx);
    assert.deepEqual(c.classes.slice(3), want, JSON.stringify(ctx));
    assert.equal(c.iconOutline, ctx.dev === true);
  }
});

test('hostile texts in data stay text', async () => {
  const evil = '"><img src=x onerror="window.__owned=1">';
  const app = { id: evil, name: evil, author: evil, tagline: evil, note: evil, status: evil, kind: 'installable', accent: evil, platforms: [evil],
    components: [{ id: 'a', label: evil, type: 'files' }, { id: 'b', label: evil, type: 'files' }] };
  const st = { installed: true, installedVersion: evil, latestVersion: evil, releaseNotes: evil, requiresMissing: [evil], missingAssets: [evil], error: evil, updateAvailable: true };
  const counts = await page.evaluate(
    ([a, s]) => {
      const ctxs = [
        { platform: 'windows', available: true, dev: false, notesOpen: true, access: 'yes', busy: { phase: 'x', label: a.name, pct: null } },
        { platform: 'windows', available: false, dev: false, notesOpen: true, access: 'request' },
        { platform: 'windows', available: true, dev: false, notesOpen: true, access: 'yes' },
      ];
      const holder = document.createElement('div');
      holder.innerHTML = ctxs.map((c) => UI.AppCard(a, s, { ...c, platformName, fmtV })).join('');
      return { imgs: holder.querySelectorAll('img').length, cards: holder.querySelectorAll('article').length, id: holder.firstElementChild.dataset.id };
    },
    [app, st],
  );
  assert.deepEqual(counts, { imgs: 0, cards: 3, id: evil });
});

test('version display form and platform names used by the cards', async () => {
  const versions = [
    ['1.1.0', '1.1'],
    ['10.20.0', '10.20'],
    ['1.1.10', '1.1.10'],
    ['2.0', '2.0'],
    ['1.0.0-beta', '1.0.0-beta'],
    ['v1.1.0', 'v1.1.0'],
    ['1.2.3.0', '1.2.3.0'],
    [null, ''],
  ];
  const got = await page.evaluate((vs) => vs.map(([v]) => fmtV(v)), versions);
  assert.deepEqual(got, versions.map((v) => v[1]));
  assert.equal(await page.evaluate(() => fmtV(undefined)), '');
  const names = await page.evaluate(() => ['mac', 'windows', 'linux', 'amiga', 'Windows'].map(platformName));
  assert.deepEqual(names, ['Mac', 'Windows', 'Linux', 'amiga', 'Windows']);
});
