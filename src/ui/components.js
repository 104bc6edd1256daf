// Builders of the window's building blocks. Each returns HTML text made from data alone; none
// keeps state, touches the page or calls a command. The only thing read from the page is the
// --accent-palette token, so that apps without a colour of their own follow the style sheet.
'use strict';

var UI = (() => {
  const DEFAULT_ACCENT = '#9aa3b5';
  const DEFAULT_RGB = [154, 163, 181];

  const STATUS_BADGES = {
    development: { label: 'In development', tone: 'neutral', dashed: true },
    beta: { label: 'Beta', tone: 'neutral', dashed: false },
    alpha: { label: 'Alpha', tone: 'neutral', dashed: false },
    deprecated: { label: 'Deprecated', tone: 'danger', dashed: false },
    new: { label: 'New', tone: 'info', dashed: false },
  };

  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  function esc(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
  }

  // An optional field counts only when it holds something.
  function has(value) {
    return value !== null && value !== undefined && value !== '';
  }

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  const svg = (body) => `<svg class="i" viewBox="0 0 24 24" aria-hidden="true">${body}</svg>`;

  const Icon = {
    search: svg('<circle cx="11" cy="11" r="6.5"/><path d="M16 16l4.5 4.5"/>'),
    settings: svg(
      '<circle cx="12" cy="12" r="3"/><path d="M12 2.8l1.6 2.4 2.8-.7.7 2.8 2.4 1.6-1.4 2.5 1.4 2.5-2.4 1.6-.7 2.8-2.8-.7-1.6 2.4-1.6-2.4-2.8.7-.7-2.8-2.4-1.6 1.4-2.5-1.4-2.5 2.4-1.6.7-2.8 2.8.7z"/>',
    ),
    account: svg('<circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/>'),
    refresh: svg('<path d="M19.4 8.9A8 8 0 1 0 20 12"/><path d="M20 4v5h-5"/>'),
  };

  function Badge({ label, tone = 'neutral', dashed = false, title = '' } = {}) {
    const cls = `badge badge--${esc(tone)}${dashed ? ' badge--dashed' : ''}`;
    const t = has(title) ? ` title="${esc(title)}"` : '';
    return `<span class="${cls}"${t}>${esc(label)}</span>`;
  }

  // `name` is the accessible name where the label alone does not say what the button is for;
  // `expanded` (true or false) marks a button that opens a menu, and whether it is open.
  function Button({ label, variant = 'secondary', size = 'md', act = '', title = '', disabled = false, name = '', expanded = null } = {}) {
    let attrs = ` class="btn btn--${esc(variant)}${size === 'sm' ? ' btn--sm' : ''}"`;
    if (has(act)) attrs += ` data-act="${esc(act)}"`;
    if (has(title)) attrs += ` title="${esc(title)}"`;
    if (has(name)) attrs += ` aria-label="${esc(name)}"`;
    if (expanded !== null && expanded !== undefined) attrs += ` aria-haspopup="menu" aria-expanded="${expanded ? 'true' : 'false'}"`;
    if (disabled) attrs += ' disabled';
    return `<button${attrs}>${esc(label)}</button>`;
  }

  function IconButton({ icon, id = '', label, pressed = null } = {}) {
    let attrs = ' class="icon-btn"';
    if (has(id)) attrs += ` id="${esc(id)}"`;
    attrs += ` aria-label="${esc(label)}" title="${esc(label)}"`;
    if (pressed !== null && pressed !== undefined) attrs += ` aria-pressed="${pressed ? 'true' : 'false'}"`;
    const drawing = Object.hasOwn(Icon, icon) ? Icon[icon] : '';
    return `<button${attrs}>${drawing}</button>`;
  }

  // Two words give their first letters; one word gives the name's first two characters as
  // written, so a name of non-ASCII letters keeps them (Ölmalerei gives ÖL).
  function initials(name) {
    const text = String(name ?? '');
    const words = text.replace(/[^A-Za-z0-9 ]/g, ' ').trim().split(/\s+/).filter(Boolean);
    const picked = words.length >= 2 ? words[0][0] + words[1][0] : Array.from(text).slice(0, 2).join('');
    return picked.toUpperCase();
  }

  function AppIcon(app, { outline = false } = {}) {
    const cls = `app-icon${outline ? ' app-icon--outline' : ''}`;
    return `<div class="${cls}" aria-hidden="true">${esc(initials(app && app.name))}</div>`;
  }

  function Version(label, value) {
    const v = value === null || value === undefined ? '' : ` <b>${esc(value)}</b>`;
    return `<span class="version">${esc(label)}${v}</span>`;
  }

  function Notice(text, tone = '') {
    return `<div class="notice${has(tone) ? ` notice--${esc(tone)}` : ''}">${esc(text)}</div>`;
  }

  function SectionHeader({ label, count } = {}) {
    return (
      `<div class="section-header"><h2 class="section-header__title">${esc(label)}</h2>` +
      `<span class="section-header__rule"></span><span class="section-header__count">${esc(count)}</span></div>`
    );
  }

  function Section({ label, cardsHtml, count } = {}) {
    const body = count ? `<div class="app-grid">${cardsHtml ?? ''}</div>` : '<div class="section__empty">Nothing here yet.</div>';
    return `<section class="section">${SectionHeader({ label, count })}${body}</section>`;
  }

  // ---- colour -----------------------------------------------------------------------------

  function palette() {
    const raw = getComputedStyle(document.documentElement).getPropertyValue('--accent-palette');
    return raw.replace(/"/g, '').trim().split(/\s+/).filter(Boolean);
  }

  // The red, green and blue of a 3- or 6-digit hex colour, or null when it is not one.
  function rgbOf(text) {
    const digits = String(text).trim().replace('#', '');
    if (!/^(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(digits)) return null;
    const full = digits.length === 3 ? digits.replace(/./g, '$&$&') : digits;
    return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16));
  }

  function hashId(id) {
    let h = 0;
    // Iterating by code point counts a character beyond the BMP once, by its high surrogate.
    for (const ch of String(id ?? '')) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
    return h;
  }

  function accentOf(app) {
    const accent = app && app.accent;
    if (typeof accent === 'string' && rgbOf(accent)) {
      // A catalog colour written without its leading "#" still needs one to be a CSS colour.
      return accent.trim().startsWith('#') ? accent : `#${accent.trim().replace('#', '')}`;
    }
    const colours = palette();
    return colours.length ? colours[hashId(app && app.id) % colours.length] : DEFAULT_ACCENT;
  }

  function styleOf(colour) {
    const [r, g, b] = rgbOf(colour) || DEFAULT_RGB;
    return `--accent:${esc(colour)};--accent-rgb:${r}, ${g}, ${b}`;
  }

  function accentStyle(app) {
    return styleOf(accentOf(app));
  }

  // The class that gives a card its colour, named after the colour: its hex digits, or for a
  // colour that is no hex colour (a malformed palette entry) the hex of each of its UTF-16 code
  // units. Cards of one colour thus share their class and, unlike cards that each carry an
  // inline style, the engine works their styles out once for all of them.
  function classOf(colour) {
    const digits = String(colour).trim().replace('#', '');
    if (rgbOf(colour)) return `accent-${digits}`;
    return `accent-x${[...String(colour)].map((c) => c.charCodeAt(0).toString(16).padStart(4, '0')).join('')}`;
  }

  // The style rule of a card's colour class, for the page to add once before it shows the card.
  function accentRule(app) {
    const colour = accentOf(app);
    return { name: classOf(colour), rule: `.app-card.${classOf(colour)}{${styleOf(colour)}}` };
  }

  // ---- the card ---------------------------------------------------------------------------

  const where = (ctx) => (ctx.platform === 'windows' ? 'File Explorer' : 'Finder');

  function badgesFor(app, st, ctx) {
    const out = [];
    const status = app.status;
    if (has(status) && status !== 'released') {
      const known = Object.hasOwn(STATUS_BADGES, status) ? STATUS_BADGES[status] : null;
      out.push(Badge(known || { label: String(status).replace(/[-_]+/g, ' '), tone: 'neutral' }));
    }
    if (!ctx.available) {
      const names = list(app.platforms).map((p) => ctx.platformName(p)).join(' / ');
      out.push(Badge({ label: `${names} only`, tone: 'neutral' }));
    } else if (st.updateAvailable) {
      out.push(Badge({ label: 'Update', tone: 'warning' }));
    } else if (st.installed) {
      out.push(Badge({ label: 'Installed', tone: 'success' }));
    }
    return out.join('');
  }

  // Components that install something here: no asset map at all, or a pattern for this
  // platform or for any platform.
  function installsHere(comp, platform) {
    const assets = comp && comp.assets;
    if (assets === null || assets === undefined) return true;
    return has(assets[platform]) || has(assets.any);
  }

  function metaLine(app, st, ctx) {
    const facts = [];
    const fmtV = ctx.fmtV;
    if (app.kind === 'web' && has(app.url)) facts.push(Version('Web app'));
    if (st.installed && !st.managed) {
      const known = has(st.installedVersion) && st.installedVersion !== 'unknown';
      facts.push(Version(known ? `Installed ${fmtV(st.installedVersion)}, outside Kelvra` : 'Installed outside Kelvra'));
    } else if (has(st.installedVersion)) {
      facts.push(Version('Installed', fmtV(st.installedVersion)));
    }
    if (has(st.latestVersion) && fmtV(st.latestVersion) !== fmtV(st.installedVersion ?? '')) {
      facts.push(Version('Latest', fmtV(st.latestVersion)));
    }
    if (has(app.note)) facts.push(Version(app.note));
    const parts = list(app.components).filter((c) => installsHere(c, ctx.platform));
    if (parts.length >= 2) facts.push(Version('Installs', parts.map((c) => c.label).join(' + ')));
    return facts.length ? `<div class="meta-line">${facts.join('')}</div>` : '';
  }

  function noticesFor(app, st, ctx) {
    const out = [];
    const busy = ctx.busy;
    if (busy) {
      const verb = busy.phase === 'download' ? 'Downloading' : busy.phase === 'install' ? 'Installing' : 'Working';
      const pct = busy.pct === null || busy.pct === undefined ? '' : ` · ${busy.pct}%`;
      out.push(Notice(`${verb} ${busy.label ?? ''}${pct}`, 'progress'));
    }
    if (ctx.available && !ctx.dev) {
      const needs = list(st.requiresMissing);
      const missing = list(st.missingAssets);
      if (needs.length) out.push(Notice(`Needs ${needs.join(', ')}`, 'warning'));
      if (missing.length) {
        out.push(Notice(`No ${ctx.platformName(ctx.platform)} file for: ${missing.join(', ')}`, 'warning'));
      }
      if (has(st.error)) out.push(Notice(st.error, 'error'));
    }
    return out.join('');
  }

  // Every card has the same buttons, so each one's accessible name says whose it is.
  function actionsFor(app, st, ctx) {
    const fmtV = ctx.fmtV;
    const name = String(app.name ?? '');
    // Find opens a menu only where the app has several places, which its last Find told.
    const expanded = ctx.findOpensMenu === true ? ctx.menuOpen === true : null;
    const find = (title) => Button({ label: 'Find', size: 'sm', act: 'reveal', title, name: `Find ${name}`, expanded });
    const installedButtons = (openVariant) =>
      Button({ label: 'Open', variant: openVariant, act: 'open', name: `Open ${name}` }) +
      find(`Show where it's installed in ${where(ctx)}`) +
      Button({ label: 'Remove', size: 'sm', act: 'uninstall', title: 'Uninstall from this computer', name: `Remove ${name}` });

    if (ctx.dev) return Version('Not released yet');
    if (!ctx.available) return Button({ label: `Not on ${ctx.platformName(ctx.platform)}`, disabled: true });
    if (app.kind === 'web') return Button({ label: 'Open', variant: 'primary', act: 'open', name: `Open ${name}` });
    if (ctx.busy) {
      const label = ctx.busy.phase === 'download' ? 'Downloading…' : 'Installing…';
      return Button({ label, variant: 'primary', disabled: true, name: `${label} (${name})` });
    }
    if (has(ctx.access) && ctx.access !== 'yes') {
      let row = '';
      if (ctx.access === 'signin') {
        row = Button({ label: 'Sign in to get access', variant: 'primary', act: 'signin', name: `Sign in to get access to ${name}` });
      } else if (ctx.access === 'requested') {
        row = Button({ label: 'Access requested', disabled: true, title: "You'll get an email when it's approved", name: `Access requested (${name})` });
      } else if (ctx.access === 'request') {
        row = Button({ label: 'Request access', variant: 'primary', act: 'request', name: `Request access to ${name}` });
      }
      if (st.installed) row += installedButtons('secondary');
      return row;
    }

    const canInstall = has(st.latestVersion) && list(st.missingAssets).length === 0;
    let row = '';
    if (st.updateAvailable) {
      const to = fmtV(st.latestVersion);
      row += Button({ label: `Update to ${to}`, variant: 'primary', act: 'install', name: `Update to ${to} (${name})` });
    } else if (!st.installed) {
      row += Button({ label: 'Install', variant: 'primary', act: 'install', disabled: !canInstall, name: `Install ${name}` });
    }
    if (st.installed) row += installedButtons(st.updateAvailable ? 'secondary' : 'light');
    else row += find(`Show where it will install, in ${where(ctx)}`);
    row += '<span class="app-card__spacer"></span>';
    if (has(st.latestVersion)) {
      const allFiles = list(app.components).every((c) => c && c.type === 'files');
      const title = allFiles
        ? 'Save the pack (with Mac and Windows installers inside) to Downloads'
        : 'Save the installer to Downloads and run it yourself';
      row += Button({ label: 'Download', variant: 'ghost', size: 'sm', act: 'download', title, name: `Download ${name}` });
    }
    if (st.installed && !st.updateAvailable && canInstall) {
      row += Button({
        label: 'Reinstall',
        variant: 'ghost',
        size: 'sm',
        act: 'install',
        title: `Install ${fmtV(st.latestVersion)} again over the current copy`,
        name: `Reinstall ${name}`,
      });
    }
    if (has(st.releaseNotes)) {
      const label = ctx.notesOpen ? 'Hide notes' : "What's new";
      row += Button({ label, variant: 'ghost', size: 'sm', act: 'notes', name: `${label} (${name})` });
    }
    return row;
  }

  function AppCard(app, st, ctx) {
    st = st || {};
    const mods = [];
    if (ctx.dev) mods.push('app-card--development');
    if (!ctx.available) mods.push('app-card--unavailable');
    if (has(ctx.access) && ctx.access !== 'yes' && ctx.available && !ctx.dev) mods.push('app-card--locked');
    const first = list(app.components)[0];
    const byline = has(app.author) ? `by ${app.author}` : first && has(first.label) ? first.label : '';

    // The card itself takes the focus (from scripts only) when none of its buttons can.
    const accent = classOf(accentOf(app));
    let html = `<article class="${['glass', 'app-card', accent, ...mods].join(' ')}" data-id="${esc(app.id)}" tabindex="-1">`;
    html += `<header class="app-card__head">${AppIcon(app, { outline: ctx.dev })}<div>`;
    html += `<div class="app-card__title-row"><h2 class="app-card__name">${esc(app.name)}</h2>${badgesFor(app, st, ctx)}</div>`;
    if (byline) html += `<div class="app-card__byline">${esc(byline)}</div>`;
    html += '</div></header>';
    if (has(app.tagline)) html += `<p class="app-card__tagline">${esc(app.tagline)}</p>`;
    html += metaLine(app, st, ctx);
    html += noticesFor(app, st, ctx);
    // The notes box scrolls, so the keyboard reaches it too.
    if (ctx.notesOpen && has(st.releaseNotes)) {
      html += `<pre class="app-card__notes" tabindex="0" role="region" aria-label="${esc(`Release notes of ${app.name ?? ''}`)}">${esc(st.releaseNotes)}</pre>`;
    }
    html += `<footer class="app-card__actions">${actionsFor(app, st, ctx)}</footer>`;
    if (ctx.busy) {
      const pct = ctx.busy.pct;
      const none = pct === null || pct === undefined;
      html += `<div class="progress${none ? ' progress--indeterminate' : ''}"><i style="width:${none ? 30 : esc(pct)}%"></i></div>`;
    }
    return `${html}</article>`;
  }

  return {
    esc,
    Icon,
    Badge,
    Button,
    IconButton,
    AppIcon,
    Version,
    Notice,
    SectionHeader,
    Section,
    AppCard,
    accentStyle,
    accentRule,
    STATUS_BADGES,
  };
})();
