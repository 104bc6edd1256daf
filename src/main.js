// The page controller: it holds the whole front-end state, reaches the native side through
// the command bridge and redraws the library from that state after every change.
'use strict';

// ---- the bridge -------------------------------------------------------------------------

// The native shell places its bridge object here before any page script runs. A page opened in
// a plain browser (a served folder or a file on disk, for design work and the browser tests)
// gets the mock backend instead. Anywhere else, and above all on the launcher's own scheme, a
// missing bridge means the back end failed to start: fake apps and fake installs would only
// hide that, so the page says so and calls nothing.
const BACKEND_FAILED = "Kelvra couldn't start its back end. Close Kelvra and open it again.";
const PLAIN_BROWSER_SCHEMES = ['http:', 'https:', 'file:'];
// The launcher's own origins: its scheme on Linux, and the http address WebView2 serves the page
// at on Windows, which a plain browser never reaches.
const LAUNCHER_ORIGINS = ['kelvra://localhost', 'http://kelvra.localhost'];
const bridge = window.__KELVRA__;
const backendMissing = !bridge &&
  (LAUNCHER_ORIGINS.includes(window.location.origin) || !PLAIN_BROWSER_SCHEMES.includes(window.location.protocol));
let invoke = (cmd, args) => mockInvoke(cmd, args || {});
let listen = () => {};
if (bridge) {
  invoke = (cmd, args) => bridge.invoke(cmd, args || {});
  listen = (event, handler) => bridge.listen(event, handler);
} else if (backendMissing) {
  invoke = () => Promise.reject(BACKEND_FAILED);
}

// The app list is the slowest answer of start-up (it may come over the network), so it is asked
// for first, before the context, and the first refresh takes this answer instead of asking
// again. A start-up that ends at a failed context drops it.
let earlyCatalog = bridge ? invoke('load_catalog', {}) : null;
if (earlyCatalog) earlyCatalog.catch(() => {});

function loadCatalog() {
  const early = earlyCatalog;
  earlyCatalog = null;
  return early || invoke('load_catalog', {});
}

// ---- state ------------------------------------------------------------------------------

const CHECK_EVERY_MS = 2 * 60 * 1000;
const BACK_AFTER_MS = 30 * 1000;
const DEFAULT_STAGES = [
  { id: 'pre', label: 'Pre-production' },
  { id: 'production', label: 'Production' },
  { id: 'post', label: 'Post-production' },
  { id: 'luts', label: 'LUTs' },
  { id: 'audio', label: 'Audio' },
];
const SIGNIN_WAITING = 'Waiting for you to finish in the browser…';
const SIGNIN_EXPIRED = 'This sign-in expired. Close this and click Sign in again.';

const state = {
  ctx: null,
  catalog: null,
  status: new Map(),
  busy: new Map(),
  notesOpen: new Map(),
  filter: 'all',
  query: '',
  account: { signedIn: false },
};

let refreshing = null;
let lastRefresh = 0;
let toldAbout = null;
let signInRun = 0;
let openMenu = null;
let menuApp = null; // the app whose Find menu is open
// The apps whose last Find answered with places enough for a menu: only their Find buttons say
// that they open one (before the first Find nobody knows).
const findOpensMenu = new Set();

// ---- shared helpers ---------------------------------------------------------------------

const $ = (selector) => document.querySelector(selector);
const esc = UI.esc;

const PLATFORM_NAMES = { mac: 'Mac', windows: 'Windows', linux: 'Linux' };

// Only the table's own keys count: a catalog's "constructor" is a platform word, not a method.
function platformName(p) {
  return typeof p === 'string' && Object.hasOwn(PLATFORM_NAMES, p) ? PLATFORM_NAMES[p] : p;
}

function fmtV(v) {
  if (v === null || v === undefined) return '';
  const text = String(v);
  return /^\d+\.\d+\.0$/.test(text) ? text.slice(0, -2) : text;
}

// Commands fail with their error text; anything else thrown is shown by its message.
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

const isDev = (app) => app.status === 'development';

function isAvailable(app) {
  const platforms = Array.isArray(app.platforms) ? app.platforms : [];
  return platforms.length === 0 || platforms.includes(state.ctx && state.ctx.platform);
}

function appById(id) {
  const apps = (state.catalog && state.catalog.apps) || [];
  return apps.find((a) => a.id === id);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- refresh cycle ----------------------------------------------------------------------

async function refreshStatus(app) {
  let status;
  try {
    status = (await invoke('check_app', { entry: app })) || {};
  } catch (e) {
    status = { error: errorText(e) };
  }
  const last = state.status.get(app.id);
  state.status.set(app.id, status);
  // An answer equal to the last changes nothing drawn: a refresh that finds nothing new draws
  // as often as the catalog and its end ask, not once a frame while the answers come in.
  if (last === undefined || recordText(last) !== recordText(status)) render();
}

// A refresh asked for while one runs shares it; the second caller's `quiet` has no effect.
function refreshAll({ quiet = false } = {}) {
  if (refreshing) return refreshing;
  refreshing = (async () => {
    const button = $('#refresh');
    if (!quiet) button.classList.add('is-spinning');
    // The account is asked first but not waited for: the library draws as soon as the catalog
    // answers, and the cards follow the account's answer as soon as it comes (right after a
    // sign-in, what the user may now do shows before the checks are in).
    const account = loadAccount().then(render);
    try {
      const loaded = await loadCatalog();
      state.catalog = loaded.catalog;
      const warning = $('#catalog-warning');
      warning.textContent = loaded.warning || '';
      warning.hidden = !loaded.warning;
      render();
      await Promise.all(((state.catalog && state.catalog.apps) || []).map(refreshStatus));
      await account;
      render();
      announceUpdates();
      checkSuite(false);
    } catch (e) {
      if (!quiet) toast(`Couldn't load the app list: ${errorText(e)}`, 'error');
      // With no app list at all the page is as drawn as it gets: the toast says why.
      if (!state.catalog) markDrawn($('#library'));
    } finally {
      await account;
      lastRefresh = Date.now();
      button.classList.remove('is-spinning');
      refreshing = null;
    }
  })();
  return refreshing;
}

function cardCtx(app) {
  return {
    access: accessFor(app),
    platform: state.ctx && state.ctx.platform,
    available: isAvailable(app),
    dev: isDev(app),
    busy: state.busy.get(app.id),
    notesOpen: state.notesOpen.get(app.id) === true,
    menuOpen: menuApp === app.id,
    findOpensMenu: findOpensMenu.has(app.id),
    platformName,
    fmtV,
  };
}

function matchesQuery(app, q) {
  if (!q) return true;
  return [app.name, app.tagline, app.author, app.note].some((f) => String(f ?? '').toLowerCase().includes(q));
}

function passesFilter(app) {
  const st = state.status.get(app.id) || {};
  if (state.filter === 'installed') return st.installed === true;
  if (state.filter === 'updates') return st.updateAvailable === true;
  return true;
}

// Redraws are asked for with `render` and drawn at most once per frame: the first request of
// a frame draws at once, so a click shows its result without delay, and every later request
// of the same frame is drawn once when the next frame begins. A burst of check answers thus
// costs one drawing per frame, however many apps answer.
let drawDue = false;
let drawnForPaint = false; // a drawing waits for the coming paint
let frameAsked = false;

function render() {
  drawDue = true;
  if (!drawnForPaint) {
    drawLibrary();
    drawnForPaint = true;
  }
  askFrame();
}

function askFrame() {
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(onFrame);
}

// Runs before the frame paints. A drawing made here shows in this paint; one that a task made
// since the last frame already does, so a request that came after it waits one more frame.
function onFrame() {
  frameAsked = false;
  const painted = drawnForPaint;
  drawnForPaint = false;
  if (!drawDue) return;
  if (painted) askFrame();
  else drawLibrary();
  // The cards near the view, for the drawing this frame paints.
  keepNear();
}

// The cards to show, in order, or the empty state's text when none passes.
function libraryView() {
  const apps = Array.isArray(state.catalog.apps) ? state.catalog.apps : [];
  const listed = Array.isArray(state.catalog.stages) && state.catalog.stages.length ? state.catalog.stages : DEFAULT_STAGES;

  // Stages the list lacks follow it, in the order their first apps stand in the catalog.
  const rank = new Map();
  listed.forEach((s, i) => rank.has(s.id) || rank.set(s.id, i));
  let next = listed.length;
  for (const app of apps) if (!rank.has(app.stage)) rank.set(app.stage, next++);

  const query = state.query.trim();
  const q = query.toLowerCase();
  const shown = apps
    .filter((app) => passesFilter(app) && matchesQuery(app, q))
    .map((app, index) => ({ app, index }))
    .sort((x, y) => {
      const a = x.app;
      const b = y.app;
      return (
        rank.get(a.stage) - rank.get(b.stage) ||
        (a.order ?? 0) - (b.order ?? 0) ||
        Number(isDev(a)) - Number(isDev(b)) ||
        Number(!isAvailable(a)) - Number(!isAvailable(b)) ||
        x.index - y.index
      );
    });

  if (shown.length) return { apps: shown.map(({ app }) => app), empty: null };
  return { apps: [], empty: query ? `No apps match "${esc(query)}".` : 'No apps match this filter.' };
}

const cardHtml = (app) => UI.AppCard(app, state.status.get(app.id) || {}, cardCtx(app));

// A card's markup is made again only when something it is made from changed: the app, its
// status, its busy record, the account's say on it, its notes and menu, the platform. Each
// refresh brings new app and status records, mostly equal to the last ones: records are told
// by their JSON text, made once per record (records are replaced, never changed in place).
const cardMade = new Map(); // app id -> { inputs, html }
const recordTexts = new WeakMap();

function recordText(record) {
  if (record === null || typeof record !== 'object') return record;
  let text = recordTexts.get(record);
  if (text === undefined) {
    text = JSON.stringify(record);
    recordTexts.set(record, text);
  }
  return text;
}

function cardInputs(app) {
  return [
    recordText(app),
    recordText(state.status.get(app.id)),
    state.busy.get(app.id),
    accessFor(app),
    state.notesOpen.get(app.id) === true,
    menuApp === app.id,
    findOpensMenu.has(app.id),
    state.ctx && state.ctx.platform,
  ];
}

// The rules of the colour classes that the cards drawn so far use, one per colour, in a style
// sheet of their own after the page's.
const accentRules = new Set();
let accentSheet = null;

function addAccentRule(app) {
  const { name, rule } = UI.accentRule(app);
  if (accentRules.has(name)) return;
  accentRules.add(name);
  if (!accentSheet) {
    const el = document.createElement('style');
    document.head.append(el);
    accentSheet = el.sheet;
  }
  try {
    accentSheet.insertRule(rule, accentSheet.cssRules.length);
  } catch {
    // A colour that makes no rule leaves its cards in the default colour.
  }
}

function cardMarkup(app) {
  const inputs = cardInputs(app);
  const made = cardMade.get(app.id);
  if (made && made.inputs.every((v, i) => v === inputs[i])) return made.html;
  addAccentRule(app);
  const html = cardHtml(app);
  cardMade.set(app.id, { inputs, html });
  return html;
}

// The cards in the library now: app id -> { el, html }, html being what the element was made
// from (or, after a progress update, what it now equals).
const drawnCards = new Map();

function cardElement(id) {
  const drawn = drawnCards.get(id);
  return drawn && drawn.el.isConnected ? drawn.el : null;
}

// The focused element of a card, told by its card, a selector that finds it and its place among
// the card's elements of that selector, so that the same one can take the focus back after its
// card was made anew: a control by its action, the notes box by its class. The card itself
// holds the focus while none of its controls can (a download's busy row).
function focusedCardControl() {
  const el = document.activeElement;
  const card = el && el.closest && el.closest('#library .app-card');
  if (!card) return null;
  const ring = el.matches(':focus-visible');
  const mark = { el, id: card.dataset.id, sel: null, nth: -1, ring };
  if (el === card) return mark;
  if (el.dataset.act) mark.sel = `[data-act="${el.dataset.act}"]`;
  else if (el.matches('.app-card__notes')) mark.sel = '.app-card__notes';
  else return null;
  mark.nth = [...card.querySelectorAll(mark.sel)].indexOf(el);
  return mark;
}

// A focused control that the redraw kept, and that can still take the focus, keeps it. One that
// it replaced or disabled hands the focus to its like in the card, or, when the card has none
// (Install by its busy row, Remove by Install), to the card's first control that takes it, or
// else to the card, so that the keyboard stays where the user was. The card itself holds the
// focus only until one of its controls can take it.
function refocus(mark) {
  if (!mark) return;
  const card = cardElement(mark.id);
  const kept = mark.el.isConnected && document.activeElement === mark.el && !mark.el.disabled;
  if (kept && mark.el !== card) return;
  if (!card) return;
  const el = mark.sel ? card.querySelectorAll(mark.sel)[mark.nth] : null;
  const next = el && !el.disabled ? el : card.querySelector('.app-card__actions button:not(:disabled)') || card;
  if (next !== document.activeElement) next.focus({ preventScroll: true, focusVisible: mark.ring });
}

// The scroll of every notes box that is not at its top, by app, to be given back to the box of
// a card made anew.
function notesScrolls(lib) {
  const scrolls = new Map();
  for (const box of lib.querySelectorAll('.app-card__notes')) {
    if (box.scrollTop > 0) scrolls.set(box.closest('.app-card').dataset.id, box.scrollTop);
  }
  return scrolls;
}

// Marks the library as drawn, for anyone waiting to see it (the launcher's screenshot run).
function markDrawn(lib) {
  if (!lib.hasAttribute('data-drawn')) lib.setAttribute('data-drawn', '');
}

// Whether a node of a drawn card can be patched into a node of its new markup: both texts, or
// elements of the same tag, class and action.
function alike(a, b) {
  return (
    a.nodeType === b.nodeType &&
    (a.nodeType !== Node.ELEMENT_NODE ||
      (a.tagName === b.tagName && a.className === b.className && a.dataset.act === b.dataset.act))
  );
}

// Makes the element `el` equal to `model`, a new element made from its new markup, and answers
// it. The attributes are set; the children are taken in order, each of the model's patched into
// the next one of `el` that is `alike`, those of `el` passed over on the way removed and those of
// the model without a match moved in.
// The parts of a card that did not change thus stay as they are and need no new style or
// layout, and focus, hover and scroll stay on them.
function patch(el, model) {
  const names = model.getAttributeNames();
  // Attributes stand in the model's order, as in a card drawn whole.
  if (el.getAttributeNames().join(' ') !== names.join(' ')) {
    for (const name of el.getAttributeNames()) el.removeAttribute(name);
  }
  for (const name of names) {
    const value = model.getAttribute(name);
    if (el.getAttribute(name) !== value) el.setAttribute(name, value);
  }
  let at = el.firstChild;
  for (const node of [...model.childNodes]) {
    let match = at;
    while (match && !alike(match, node)) match = match.nextSibling;
    if (!match) {
      el.insertBefore(node, at);
      continue;
    }
    while (at !== match) {
      const next = at.nextSibling;
      at.remove();
      at = next;
    }
    if (node.nodeType === Node.ELEMENT_NODE) patch(match, node);
    else if (match.nodeValue !== node.nodeValue) match.nodeValue = node.nodeValue;
    at = match.nextSibling;
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
  return el;
}

// Draws the library as a whole redraw from the state would, but keeps the element of every
// card whose markup is the same: only the parts of cards that changed are made anew, in their
// place, so a redraw costs what changed, and focus, scroll and hover of the rest stay as they are.
function drawCards(lib, apps) {
  let grid = lib.querySelector(':scope > .section > .app-grid');
  if (!grid) {
    lib.innerHTML = '<section class="section"><div class="app-grid"></div></section>';
    grid = lib.querySelector('.app-grid');
    drawnCards.clear();
  }
  const want = apps.map((app) => ({ id: app.id, html: cardMarkup(app) }));
  const wanted = new Set(want.map((w) => w.id));
  for (const [id, drawn] of drawnCards) {
    if (!wanted.has(id)) {
      drawn.el.remove();
      drawnCards.delete(id);
    }
  }
  // Every new element is parsed in one go.
  const fresh = want.filter((w) => {
    const drawn = drawnCards.get(w.id);
    return !drawn || drawn.html !== w.html || drawn.el.parentNode !== grid;
  });
  if (fresh.length) {
    const made = document.createElement('template');
    made.innerHTML = fresh.map((w) => w.html).join('');
    const els = [...made.content.children];
    fresh.forEach((w, i) => {
      const old = drawnCards.get(w.id);
      const el = old && old.el.parentNode === grid ? patch(old.el, els[i]) : els[i];
      drawnCards.set(w.id, { el, html: w.html });
    });
  }
  // Order: an element already in its place is not moved.
  let at = grid.firstElementChild;
  for (const w of want) {
    const el = drawnCards.get(w.id).el;
    if (el === at) at = at.nextElementSibling;
    else grid.insertBefore(el, at);
  }
  while (at) {
    const after = at.nextElementSibling;
    at.remove();
    at = after;
  }
  askNear();
}

// ---- cards far from view ----------------------------------------------------------------

// A card far from the view keeps its element, its place and its remembered height, but its
// content is not displayed: the engine then keeps no boxes and no styles for it, which in a
// library of a thousand cards is most of the page's memory. Near is the view, one height of it
// above and below, and NEAR_CARDS more cards on either side, so that a library of a few dozen
// cards shows every card's content and the keyboard always finds the next card's buttons; the
// card that holds the focus shows its content wherever it is. Two rules of a style sheet of the
// page's own, on the cards' places in the grid, say which cards are far: the library itself
// stays as a whole drawing makes it.
const NEAR_SCREENS = 1;
const NEAR_CARDS = 24;
// Until the first measure: the first cards, as many as a tall window shows, and the margin.
const NEAR_AT_FIRST = 64;
const FAR_CARD = '#library > .section > .app-grid > .app-card';
let nearSheet = null;
let near = null; // { first, end }
let nearAsked = false;

// Cards before place `first` and from place `end` on (counted from 0) show only their frame.
function setNear(first, end) {
  if (near && near.first === first && near.end === end) return;
  near = { first, end };
  const rules = [
    `${FAR_CARD}:nth-child(-n+${first}):not(:focus-within) > *{display:none}`,
    `${FAR_CARD}:nth-child(n+${end + 1}):not(:focus-within) > *{display:none}`,
  ];
  if (!nearSheet) {
    const el = document.createElement('style');
    document.head.append(el);
    nearSheet = el.sheet;
  }
  while (nearSheet.cssRules.length) nearSheet.deleteRule(0);
  rules.forEach((rule, i) => nearSheet.insertRule(rule, i));
}

function askNear() {
  if (nearAsked) return;
  nearAsked = true;
  requestAnimationFrame(keepNear);
}

// The place of the first card whose box is `past` the line, given that every card after such a
// card is past it too (the grid fills its rows in order).
function firstPast(cards, past) {
  let lo = 0;
  let hi = cards.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (past(cards[mid].getBoundingClientRect())) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Runs before a frame paints, when the view or the library moved: from the frame's callback
// that `askNear` asked for, or from the one that drew the library, whose own request would come
// a frame late.
function keepNear() {
  if (!nearAsked) return;
  nearAsked = false;
  const grid = document.querySelector('#library > .section > .app-grid');
  if (!grid) return;
  const cards = grid.children;
  const height = window.innerHeight;
  const first = firstPast(cards, (box) => box.bottom > -NEAR_SCREENS * height);
  const end = firstPast(cards, (box) => box.top >= (1 + NEAR_SCREENS) * height);
  setNear(Math.max(0, first - NEAR_CARDS), Math.min(cards.length, end + NEAR_CARDS));
}

setNear(0, NEAR_AT_FIRST);
window.addEventListener('scroll', askNear, { passive: true });
window.addEventListener('resize', askNear);

function drawLibrary() {
  drawDue = false;
  if (backendMissing) return;
  if (!state.catalog) return;
  const lib = $('#library');
  const mark = focusedCardControl();
  const scrolls = notesScrolls(lib);
  const view = libraryView();
  if (view.empty === null) {
    drawCards(lib, view.apps);
  } else {
    const html = `<section class="section"><div class="section__empty">${view.empty}</div></section>`;
    if (lib.innerHTML !== html) lib.innerHTML = html;
    drawnCards.clear();
  }
  // Markup of apps no longer in the catalog goes with them.
  if (cardMade.size > drawnCards.size) {
    const ids = new Set(((state.catalog && state.catalog.apps) || []).map((a) => a.id));
    for (const id of cardMade.keys()) if (!ids.has(id)) cardMade.delete(id);
  }
  for (const [id, top] of scrolls) {
    const box = cardElement(id) && cardElement(id).querySelector('.app-card__notes');
    if (box && box.scrollTop !== top) box.scrollTop = top;
  }
  refocus(mark);
  markDrawn(lib);

  let updates = 0;
  for (const st of state.status.values()) if (st && st.updateAvailable === true) updates++;
  const count = $('#update-count');
  const text = updates ? String(updates) : '';
  if (count.textContent === text) return;
  count.textContent = text;
  count.hidden = updates === 0;
  fitTopbar();
}

// A progress event touches only the busy card's progress parts: its notice, its busy button and
// its bar, taken from the card as it would be drawn now. Everything else of the page stays as
// it is, so a click or the keyboard focus elsewhere survives a download's stream of events.
// When the card differs in more than those parts (or is not shown) the library is redrawn.
function drawProgress(app) {
  if (drawDue) return render();
  const card = cardElement(app.id);
  if (!card) return undefined;
  const html = cardMarkup(app);
  const fresh = document.createElement('template');
  fresh.innerHTML = html;
  const next = fresh.content.firstElementChild;
  for (const part of ['.notice--progress', '.app-card__actions', ':scope > .progress']) {
    const now = card.querySelector(part);
    const want = next.querySelector(part);
    if (!now || !want) return render();
    if (now.outerHTML === want.outerHTML) continue;
    if (part === ':scope > .progress') {
      now.className = want.className;
      now.firstElementChild.setAttribute('style', want.firstElementChild.getAttribute('style'));
    } else {
      now.innerHTML = want.innerHTML;
    }
  }
  if (card.outerHTML !== next.outerHTML) return render();
  // The card now equals the new markup: a redraw keeps it.
  drawnCards.get(app.id).html = html;
  return undefined;
}

function announceUpdates() {
  const apps = (state.catalog && state.catalog.apps) || [];
  const withUpdate = apps
    .filter((app) => (state.status.get(app.id) || {}).updateAvailable === true)
    .map((app) => ({ app, version: state.status.get(app.id).latestVersion }))
    .map((u) => ({ ...u, key: JSON.stringify([u.app.id, u.version]) }));
  if (toldAbout === null) {
    toldAbout = new Set(withUpdate.map((u) => u.key));
    return;
  }
  const fresh = withUpdate.filter((u) => !toldAbout.has(u.key));
  for (const u of fresh) toldAbout.add(u.key);
  if (fresh.length === 1) toast(`Update available: ${fresh[0].app.name} ${fmtV(fresh[0].version)}`);
  else if (fresh.length > 1) toast(`${fresh.length} updates available: ${fresh.map((u) => u.app.name).join(', ')}`);
}

// ---- search -----------------------------------------------------------------------------

function openSearch() {
  $('#search').hidden = false;
  $('#search-btn').hidden = true;
  fitTopbar();
  $('#search-input').focus();
}

function closeSearch() {
  state.query = '';
  $('#search-input').value = '';
  $('#search').hidden = true;
  $('#search-btn').hidden = false;
  fitTopbar();
  render();
}

// ---- top bar ----------------------------------------------------------------------------

// The top bar stands in one row while its three groups fit side by side at their narrowest,
// and in two rows otherwise. What fits is measured rather than set at a width: the groups'
// widths follow the fonts, the open search and the update count, and the window's width in
// CSS pixels follows the desktop's text scale.
function fitTopbar() {
  const bar = $('.topbar');
  bar.classList.remove('topbar--stacked');
  if (bar.scrollWidth > bar.clientWidth) bar.classList.add('topbar--stacked');
}

// ---- toasts -----------------------------------------------------------------------------

// `from` is the open dialog whose own button caused the message: it shows in that dialog's
// strip, where it takes its own clicks and is read out while everything outside the dialog is
// inert. Every other message stands in the window's corner.
function toast(message, kind, from) {
  const el = document.createElement('div');
  el.className = kind ? `glass toast toast--${kind}` : 'glass toast';
  el.textContent = message;
  const strip = from && from.open ? from.querySelector('.dialog__toasts') : null;
  if (strip) {
    strip.append(el);
    strip.scrollTop = strip.scrollHeight;
  } else {
    $('#toasts').append(el);
  }
  setTimeout(() => endToast(el), kind === 'error' ? 9000 : 4500);
}

// A dialog keeps the room of the toasts that ended in it, so that nothing of it moves under the
// pointer until it closes.
function endToast(el) {
  const strip = el.parentElement;
  if (strip && strip.classList.contains('dialog__toasts') && strip.parentElement.open) {
    strip.style.minHeight = `${strip.getBoundingClientRect().height}px`;
  }
  el.remove();
}

// A dialog opens centred and is then held at that height: its toasts grow it downwards, below
// its buttons, and it shows none from before.
function showModal(dialog) {
  if (dialog.open) return;
  const strip = dialog.querySelector('.dialog__toasts');
  strip.replaceChildren();
  strip.style.minHeight = '';
  dialog.classList.remove('dialog--held');
  dialog.showModal();
  dialog.style.setProperty('--held-top', `${Math.round(dialog.getBoundingClientRect().top)}px`);
  dialog.classList.add('dialog--held');
}

// ---- card actions -----------------------------------------------------------------------

async function act(app, action, button) {
  switch (action) {
    case 'signin':
      return signIn();
    case 'request':
      return requestAccess(app);
    case 'notes':
      state.notesOpen.set(app.id, !state.notesOpen.get(app.id));
      return render();
    case 'reveal':
      return findMenu(app, button);
    case 'open':
      try {
        await invoke('open_app', { entry: app });
      } catch (e) {
        toast(errorText(e), 'error');
      }
      return undefined;
    case 'uninstall':
      if (!window.confirm(`Remove ${app.name} from this computer?`)) return undefined;
      try {
        toast(String(await invoke('uninstall_app', { entry: app })));
      } catch (e) {
        toast(errorText(e), 'error');
      }
      return refreshStatus(app);
    case 'install':
    case 'download':
      return installOrDownload(app, action);
    default:
      return undefined;
  }
}

async function installOrDownload(app, action) {
  state.busy.set(app.id, { phase: 'download', label: '', pct: null });
  render();
  try {
    if (action === 'install') {
      const version = await invoke('install_app', { entry: app });
      toast(`${app.name} ${fmtV(version)} installed`);
    } else {
      const files = await invoke('download_installers', { entry: app });
      const n = Array.isArray(files) ? files.length : 0;
      toast(`Saved ${n} file${n === 1 ? '' : 's'} to Downloads › Kelvra › ${app.name}`);
    }
  } catch (e) {
    toast(`${app.name}: ${errorText(e)}`, 'error');
  }
  state.busy.delete(app.id);
  await refreshStatus(app);
  // The busy row goes with the check's answer, even one that finds what the last one found.
  render();
}

// ---- menus ------------------------------------------------------------------------------

let menuButton = null; // finds the button that opened the open menu

// Closing a menu that holds the keyboard focus gives the focus back to the button that opened
// it, so Escape (or a chosen item) leaves the keyboard where the user started.
function closeFindMenu() {
  if (!openMenu) return;
  const hadFocus = openMenu.contains(document.activeElement);
  openMenu.remove();
  openMenu = null;
  menuApp = null;
  const button = menuButton && menuButton();
  menuButton = null;
  if (button) button.setAttribute('aria-expanded', 'false');
  if (hadFocus && button) button.focus({ preventScroll: true });
}

// `button` is a function that finds the menu's button when the menu closes: a redraw of the
// library meanwhile replaces a card's Find button with a new one.
// `label` names the menu for assistive technology; its visible title says the same.
function showMenu(html, button, label) {
  closeFindMenu();
  const menu = document.createElement('div');
  menu.className = 'glass menu';
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', label);
  menu.innerHTML = html;
  menu.addEventListener('keydown', menuKeys);
  $('main').append(menu);
  openMenu = menu;
  menuButton = button;
  const opener = button();
  if (opener) opener.setAttribute('aria-expanded', 'true');
  return menu;
}

// Moves the focus to the menu's first item; called once the menu stands in its place.
function focusFirstItem(menu) {
  const first = menu.querySelector('.menu__item');
  if (first) first.focus({ preventScroll: true });
}

// The arrow keys move between the items of the open menu, wrapping at both ends; Home and
// End go to the first and the last item. Tab closes the menu and goes on from its button.
function menuKeys(ev) {
  if (ev.key === 'Tab') {
    closeFindMenu();
    return;
  }
  const items = [...ev.currentTarget.querySelectorAll('.menu__item')];
  if (!items.length) return;
  const at = items.indexOf(document.activeElement);
  let to;
  if (ev.key === 'ArrowDown') to = at < 0 ? 0 : (at + 1) % items.length;
  else if (ev.key === 'ArrowUp') to = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
  else if (ev.key === 'Home') to = 0;
  else if (ev.key === 'End') to = items.length - 1;
  else return;
  ev.preventDefault();
  items[to].focus();
}

async function openPlace(app, place) {
  try {
    await invoke('open_place', { entry: app, path: place.path });
  } catch (e) {
    toast(errorText(e), 'error');
  }
}

async function findMenu(app, button) {
  closeFindMenu();
  let places;
  try {
    places = await invoke('find_places', { entry: app });
  } catch (e) {
    toast(errorText(e), 'error');
    return;
  }
  places = Array.isArray(places) ? places : [];
  if (findOpensMenu.has(app.id) !== places.length >= 2) {
    if (places.length >= 2) findOpensMenu.add(app.id);
    else findOpensMenu.delete(app.id);
    render();
  }
  if (places.length === 0) {
    toast(`Couldn't find ${app.name} on this computer`, 'error');
    return;
  }
  if (places.length === 1) {
    openPlace(app, places[0]);
    return;
  }

  const installed = (state.status.get(app.id) || {}).installed === true;
  const title = installed ? `${app.name} is installed in` : `${app.name} will install to`;
  const items = places
    .map((p, i) => `<button class="menu__item" role="menuitem" data-i="${i}" title="${esc(p.path)}">${esc(p.label)}</button>`)
    .join('');
  // A redraw while the places were looked up replaces the card; anchor to its new button.
  let anchor = button;
  if (!anchor || !anchor.isConnected) {
    const card = cardElement(app.id);
    anchor = (card && card.querySelector('[data-act="reveal"]')) || anchor;
  }
  const findButton = () => {
    const card = cardElement(app.id);
    return (card && card.querySelector('[data-act="reveal"]')) || null;
  };
  menuApp = null;
  const menu = showMenu(`<div class="menu__title" aria-hidden="true">${esc(title)}</div>${items}`, findButton, title);
  menuApp = app.id;
  const box = anchor.getBoundingClientRect();
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  const left = Math.max(12, Math.min(box.left, window.innerWidth - width - 12));
  const below = box.bottom + 6;
  const top = below + height < window.innerHeight ? below : box.top - height - 6;
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  focusFirstItem(menu);

  menu.addEventListener('click', (ev) => {
    const item = ev.target.closest('.menu__item');
    if (!item) return;
    closeFindMenu();
    openPlace(app, places[Number(item.dataset.i)]);
  });
}

// ---- progress ---------------------------------------------------------------------------

// Only actions this page started and that have not ended show progress; "done" is left to
// the command's own answer.
function onProgress(event) {
  const p = event && event.payload;
  if (!p || !state.busy.has(p.appId) || p.phase === 'done') return;
  const total = Number(p.total) || 0;
  const pct = total === 0 ? null : Math.min(100, Math.round((Number(p.received) * 100) / total));
  state.busy.set(p.appId, { phase: p.phase, label: p.label ?? '', pct });
  const app = appById(p.appId);
  if (app) drawProgress(app);
}

// ---- account ----------------------------------------------------------------------------

function accessFor(app) {
  if (app.kind === 'web' || isDev(app) || !isAvailable(app)) return 'yes';
  const acc = state.account || {};
  if (!acc.signedIn) return 'signin';
  if (acc.offline === true || acc.admin === true || acc.all === true) return 'yes';
  if (Array.isArray(acc.apps) && acc.apps.includes(app.id)) return 'yes';
  const requests = acc.requests && typeof acc.requests === 'object' ? acc.requests : {};
  const request = Object.hasOwn(requests, app.id) ? requests[app.id] : null;
  return request !== null && request !== undefined && request !== '' ? 'requested' : 'request';
}

async function loadAccount() {
  try {
    state.account = (await invoke('account_status', {})) || { signedIn: false };
  } catch {
    // The last known account state stays; the account server being away is not news.
  }
  updateKeyBanner();
}

function updateKeyBanner() {
  $('#key-banner').hidden = state.account.signedIn === true;
}

function accountMenu(button) {
  closeFindMenu();
  const acc = state.account;
  let html;
  let label;
  if (acc.signedIn) {
    label = `Signed in as ${acc.email ?? ''}${acc.offline ? ', offline' : ''}`;
    html = `<div class="menu__head" aria-hidden="true">Signed in as<b>${esc(acc.email ?? '')}</b>${acc.offline ? 'Offline' : ''}</div>`;
    const items = [['account', 'Your account']];
    if (acc.admin === true) items.push(['admin', 'Approve requests']);
    items.push(['settings', 'Settings'], ['signout', 'Sign out']);
    html += items.map(([k, text]) => `<button class="menu__item" role="menuitem" data-k="${k}">${text}</button>`).join('');
  } else {
    label = 'Not signed in';
    html = '<div class="menu__head" aria-hidden="true">Not signed in<b>Sign in to install apps</b></div>';
    html += '<button class="menu__item" role="menuitem" data-k="signin">Sign in</button>';
    html += '<button class="menu__item" role="menuitem" data-k="settings">Settings</button>';
  }
  const menu = showMenu(html, () => button, label);
  const box = button.getBoundingClientRect();
  menu.style.left = `${Math.max(12, box.right - menu.offsetWidth)}px`;
  menu.style.top = `${box.bottom + 6}px`;
  focusFirstItem(menu);
  menu.addEventListener('click', (ev) => {
    const item = ev.target.closest('.menu__item');
    if (!item) return;
    closeFindMenu();
    accountAction(item.dataset.k);
  });
}

async function accountAction(key) {
  if (key === 'signin') return signIn();
  if (key === 'settings') return openSettings();
  if (key === 'account' || key === 'admin') {
    try {
      await invoke('open_account_page', { page: key === 'admin' ? 'admin' : null });
    } catch (e) {
      toast(errorText(e), 'error');
    }
    return undefined;
  }
  if (key === 'signout') {
    try {
      await invoke('sign_out', {});
    } catch (e) {
      toast(errorText(e), 'error');
    }
    state.account = { signedIn: false };
    updateKeyBanner();
    render();
    toast('Signed out');
    return refreshAll();
  }
  return undefined;
}

// The account server's `interval` in seconds; none (or 0) means 3 seconds. A huge value is held
// at five minutes, because a delay beyond the browser's 32-bit timer range wraps around and
// the page would poll back to back; a fraction of a second counts as one second, so that a
// tiny one does not make the page poll hundreds of times a second.
const POLL_DEFAULT_S = 3;
const POLL_MIN_S = 1;
const POLL_MAX_S = 300;
function pollWaitMs(interval) {
  const seconds = Number(interval);
  if (!(seconds > 0)) return POLL_DEFAULT_S * 1000;
  return Math.min(Math.max(seconds, POLL_MIN_S), POLL_MAX_S) * 1000;
}

async function signIn() {
  closeFindMenu();
  const run = ++signInRun;
  let pending;
  try {
    pending = await invoke('sign_in_start', {});
  } catch (e) {
    toast(`Couldn't start signing in: ${errorText(e)}`, 'error');
    return;
  }
  $('#signin-code').textContent = pending.userCode ?? '';
  $('#signin-hint').textContent = SIGNIN_WAITING;
  $('#signin-reopen').onclick = () =>
    invoke('open_url', { url: pending.verifyUrl }).catch((e) => toast(errorText(e), 'error', $('#signin')));
  const dialog = $('#signin');
  showModal(dialog);

  const waitMs = pollWaitMs(pending.interval);
  while (dialog.open && run === signInRun) {
    await sleep(waitMs);
    if (!dialog.open || run !== signInRun) return;
    let answer;
    try {
      answer = await invoke('sign_in_poll', { deviceCode: pending.deviceCode });
    } catch {
      continue; // a failed poll is retried at the next wake-up
    }
    const status = answer && answer.status;
    if (status === 'ok') {
      dialog.close();
      // The button that opened the dialog is gone with the sign-in banner or redrawn with its
      // card: the keyboard goes on from the library.
      $('#library').focus({ preventScroll: true });
      toast(`Signed in as ${answer.email ?? ''}`);
      refreshAll();
      return;
    }
    if (status === 'expired') {
      $('#signin-hint').textContent = SIGNIN_EXPIRED;
      return;
    }
  }
}

async function requestAccess(app) {
  let answer;
  try {
    answer = await invoke('request_access', { appId: app.id, note: null });
  } catch (e) {
    toast(errorText(e), 'error');
    return;
  }
  if (answer === 'granted') {
    toast(`You already have ${app.name}`);
    refreshAll();
    return;
  }
  const requests = state.account.requests && typeof state.account.requests === 'object' ? state.account.requests : {};
  state.account.requests = { ...requests, [app.id]: 'pending' };
  toast(`Request sent. You'll get an email when ${app.name} is approved.`);
  render();
}

// ---- settings ---------------------------------------------------------------------------

function openSettings() {
  const ctx = state.ctx || {};
  const field = $('#set-catalog');
  field.value = (ctx.settings && ctx.settings.catalogUrl) || '';
  if (ctx.defaultCatalogUrl) field.placeholder = ctx.defaultCatalogUrl;
  const dialog = $('#settings');
  // The return value outlives a close by Escape; clear it so only Save counts as Save.
  dialog.returnValue = '';
  showModal(dialog);
}

async function saveSettings() {
  const text = $('#set-catalog').value.trim();
  const settings = { catalogUrl: text || null };
  try {
    await invoke('save_settings', { settings });
  } catch (e) {
    toast(errorText(e), 'error');
    return;
  }
  if (state.ctx) state.ctx.settings = settings;
  updateKeyBanner();
  toast('Settings saved');
  refreshAll();
}

// ---- launcher update --------------------------------------------------------------------

async function checkSuite(manual) {
  let update;
  try {
    update = await invoke('check_suite_update', {});
  } catch (e) {
    if (manual) toast(`Couldn't check for a launcher update: ${errorText(e)}`, 'error', $('#settings'));
    return;
  }
  if (!update) {
    if (manual) toast('The launcher is up to date', '', $('#settings'));
    return;
  }
  const notes = String(update.notes ?? '').trim();
  $('#suite-banner-text').textContent = `Kelvra ${update.version} is available.`;
  $('#suite-notes').textContent = notes;
  $('#suite-notes-btn').hidden = notes === '';
  if (notes === '') {
    $('#suite-notes').hidden = true;
    $('#suite-notes-btn').textContent = "What's new";
  }
  $('#suite-banner').hidden = false;
}

function toggleSuiteNotes() {
  const notes = $('#suite-notes');
  notes.hidden = !notes.hidden;
  $('#suite-notes-btn').textContent = notes.hidden ? "What's new" : 'Hide notes';
}

async function installSuite() {
  const button = $('#suite-banner-btn');
  // Disabled, the button loses the focus; after a failure it takes it back, unless the user has
  // gone on to something else meanwhile.
  const hadFocus = document.activeElement === button;
  button.disabled = true;
  button.textContent = 'Updating…';
  try {
    await invoke('install_suite_update', {});
  } catch (e) {
    toast(errorText(e), 'error');
    button.disabled = false;
    button.textContent = 'Update & restart';
    if (hadFocus && (document.activeElement === document.body || document.activeElement === null)) {
      button.focus({ preventScroll: true });
    }
  }
}

// ---- events -----------------------------------------------------------------------------

document.addEventListener('click', (ev) => {
  const actEl = ev.target.closest('[data-act]');
  if (actEl) {
    const card = actEl.closest('.app-card');
    const app = card && appById(card.dataset.id);
    if (card && app) act(app, actEl.dataset.act, actEl);
    return;
  }
  const filter = ev.target.closest('.segmented__item');
  if (filter) {
    for (const item of document.querySelectorAll('.segmented__item')) {
      item.setAttribute('aria-pressed', item === filter ? 'true' : 'false');
    }
    state.filter = filter.dataset.filter;
    render();
  }
});

document.addEventListener('mousedown', (ev) => {
  if (!openMenu) return;
  if (ev.target.closest('.menu, [data-act="reveal"], #open-account')) return;
  closeFindMenu();
});

document.addEventListener('scroll', () => closeFindMenu(), true);

document.addEventListener('keydown', (ev) => {
  if ((ev.ctrlKey || ev.metaKey) && (ev.key === 'f' || ev.key === 'F')) {
    ev.preventDefault();
    openSearch();
    return;
  }
  if (ev.key === 'Escape') {
    closeFindMenu();
    if (ev.target === $('#search-input')) {
      closeSearch();
      // The field is gone with the focus it held: the keyboard goes on from the button that
      // opens it again.
      $('#search-btn').focus();
    }
  }
});

$('#search-btn').addEventListener('click', openSearch);
$('#search-input').addEventListener('input', (ev) => {
  state.query = ev.target.value;
  render();
});
$('#search-input').addEventListener('blur', (ev) => {
  if (ev.target.value.trim() === '') closeSearch();
});
$('#refresh').addEventListener('click', () => refreshAll());
$('#open-settings').addEventListener('click', openSettings);
$('#open-account').addEventListener('click', (ev) => {
  ev.stopPropagation();
  accountMenu(ev.currentTarget);
});
$('#key-banner-btn').addEventListener('click', signIn);
$('#settings').addEventListener('close', (ev) => {
  if (ev.target.returnValue === 'save') saveSettings();
});
$('#check-suite').addEventListener('click', () => checkSuite(true));
$('#suite-notes-btn').addEventListener('click', toggleSuiteNotes);
$('#suite-banner-btn').addEventListener('click', installSuite);

window.addEventListener('resize', fitTopbar);
$('.brand__wordmark').addEventListener('load', fitTopbar);
document.fonts.ready.then(fitTopbar);
fitTopbar();


listen('progress', onProgress);

// ---- start ------------------------------------------------------------------------------

function showBackendFailure() {
  const lib = $('#library');
  lib.innerHTML = `<section class="section"><div class="section__empty section__empty--error" role="alert">${esc(BACKEND_FAILED)}</div></section>`;
  markDrawn(lib);
}

async function start() {
  if (backendMissing) {
    showBackendFailure();
    return;
  }
  try {
    state.ctx = await invoke('get_context', {});
  } catch {
    earlyCatalog = null;
    return;
  }
  $('#suite-version').textContent = state.ctx.version ?? '';
  $('#platform-label').textContent = platformName(state.ctx.platform);
  updateKeyBanner();
  await refreshAll();
  setInterval(() => refreshAll({ quiet: true }), CHECK_EVERY_MS);
  const backToWindow = () => {
    if (document.visibilityState === 'visible' && Date.now() - lastRefresh > BACK_AFTER_MS) {
      refreshAll({ quiet: true });
    }
  };
  window.addEventListener('focus', backToWindow);
  document.addEventListener('visibilitychange', backToWindow);
}

// ---- mock backend -----------------------------------------------------------------------

// Canned answers for design work in a plain browser: ?platform=mac and ?account=out|admin|offline
// pick the computer and the kind of account; everything else answers as a member of the studio.
const mock = (() => {
  const query = new URLSearchParams(window.location.search);
  const platform = query.get('platform') || 'windows';
  const accountKind = query.get('account') || 'member';
  const files = (id, label) => ({ id, label, type: 'files', assets: { any: '\\.zip$' }, map: [] });
  const installer = (id, label) => ({ id, label, type: 'installer', assets: { windows: '\\.msi$' } });
  const apps = [
    { id: 'light-meter', name: 'Light Meter', author: 'Camera dept.', stage: 'pre', tagline: 'Exposure and false-colour readings for the set monitor.', kind: 'installable', repo: 'studio/light-meter', components: [files('fuse', 'Fusion fuse'), files('luts', 'Monitor LUTs')], accent: '#F0A93B' },
    { id: 'shot-list', name: 'Shot List', stage: 'pre', tagline: 'Plan set-ups and print call sheets.', kind: 'installable', components: [installer('app', 'Desktop app')], order: 1 },
    { id: 'storyboard', name: 'Storyboard Room', stage: 'pre', tagline: 'Boards shared with the whole crew, in the browser.', kind: 'web', url: 'https://example.com/boards', order: 2 },
    { id: 'grain', name: 'Grain', author: 'Colour team', stage: 'post', tagline: 'Scanned film grain as an OFX plug-in.', kind: 'installable', requires: ['DaVinci Resolve'], components: [files('ofx', 'OFX plug-in')], status: 'beta' },
    { id: 'conform', name: 'Conform Check', stage: 'post', tagline: 'Compares an edit against the camera originals.', kind: 'installable', components: [files('script', 'Resolve script')], status: 'new' },
    { id: 'title-kit', name: 'Title Kit', stage: 'post', tagline: 'Animated titles for Fusion.', kind: 'installable', components: [files('macros', 'Fusion macros')], status: 'development' },
    { id: 'log-luts', name: 'Log LUTs', stage: 'luts', tagline: 'Show LUTs for every camera on the slate.', kind: 'installable', components: [files('luts', 'LUT pack')], note: 'Updated every block' },
    { id: 'room-tone', name: 'Room Tone', author: 'Sound', stage: 'audio', tagline: 'Fills gaps with matching ambience (VST3, AAX).', kind: 'installable', components: [installer('vst3', 'VST3'), installer('aax', 'AAX')] },
    { id: 'mac-sync', name: 'Timecode Sync', stage: 'audio', tagline: 'Jams timecode over the network.', kind: 'installable', platforms: ['mac'], components: [installer('app', 'App')] },
  ];
  const installed = { 'light-meter': '1.3.0', 'shot-list': '2.0.1', 'log-luts': '2024.5' };
  const latest = { 'light-meter': '1.4.0', 'shot-list': '2.0.1', grain: '0.9.2', conform: '1.0.0', 'log-luts': '2024.5', 'room-tone': '3.1.0' };
  const notes = { 'light-meter': 'New false-colour scale for HDR monitors.\nFaster waveform.', grain: 'Added 65mm stocks.' };
  let polls = 0;
  const account = {
    out: { signedIn: false },
    admin: { signedIn: true, email: 'lead@studio.example', admin: true, apps: [], requests: {} },
    offline: { signedIn: true, email: 'crew@studio.example', offline: true, error: 'Couldn\'t reach the account server' },
    member: { signedIn: true, email: 'crew@studio.example', apps: ['light-meter', 'shot-list', 'grain', 'log-luts', 'conform'], requests: { 'room-tone': 'pending' } },
  }[accountKind] || { signedIn: false };

  function status(app) {
    const have = installed[app.id] ?? null;
    const last = latest[app.id] ?? null;
    const available = !app.platforms || app.platforms.length === 0 || app.platforms.includes(platform);
    return {
      available,
      installed: have !== null,
      installedVersion: have,
      managed: have !== null,
      latestVersion: last,
      releaseNotes: notes[app.id] ?? null,
      publishedAt: null,
      updateAvailable: have !== null && last !== null && have !== last,
      missingAssets: [],
      requiresMissing: app.id === 'grain' && platform !== 'windows' ? ['DaVinci Resolve'] : [],
      error: null,
    };
  }

  const answers = {
    get_context: () => ({ platform, version: '0.17.0', settings: { catalogUrl: null }, defaultCatalogUrl: 'https://raw.githubusercontent.com/Kelvra/kelvra/main/catalog/catalog.json' }),
    account_status: () => account,
    load_catalog: () => ({ catalog: { schema: 1, suite: { name: 'Kelvra' }, stages: DEFAULT_STAGES, includes: [], apps }, source: 'bundled', warning: null }),
    check_app: ({ entry }) => status(entry),
    install_app: ({ entry }) => {
      installed[entry.id] = latest[entry.id] ?? '1.0.0';
      return installed[entry.id];
    },
    download_installers: ({ entry }) => (entry.components || []).map((c) => `C:\\Users\\you\\Downloads\\Kelvra\\${entry.name}\\${c.id}.zip`),
    uninstall_app: ({ entry }) => {
      delete installed[entry.id];
      return `${entry.name} was removed`;
    },
    open_app: () => null,
    find_places: ({ entry }) => [
      { label: 'Fusion › Fuses', path: `C:\\ProgramData\\Blackmagic Design\\Fusion\\Fuses\\${entry.id}`, reveal: false },
      { label: 'Support › LUT', path: 'C:\\ProgramData\\Blackmagic Design\\DaVinci Resolve\\Support\\LUT', reveal: false },
    ],
    open_place: () => null,
    check_suite_update: () => ({ version: '0.18.0', notes: 'Faster start.\nThe library remembers nothing between runs, by design.' }),
    install_suite_update: () => Promise.reject('Updating is not possible in the preview'),
    sign_in_start: () => {
      polls = 0;
      return { userCode: 'KLVR-7Q2M', deviceCode: 'mock-device', verifyUrl: 'https://example.com/device', interval: 2 };
    },
    sign_in_poll: () => (++polls >= 2 ? { status: 'ok', email: 'crew@studio.example' } : { status: 'pending' }),
    request_access: () => 'pending',
    sign_out: () => null,
    save_settings: () => null,
    open_account_page: () => null,
    open_url: () => null,
  };

  return (cmd, args) =>
    new Promise((resolve, reject) => {
      const answer = answers[cmd];
      const delay = cmd === 'install_app' || cmd === 'download_installers' ? 1200 : 40;
      setTimeout(() => {
        if (!answer) {
          reject(`Command ${cmd} not found`);
          return;
        }
        Promise.resolve()
          .then(() => answer(args))
          .then(resolve, reject);
      }, delay);
    });
})();

function mockInvoke(cmd, args) {
  return mock(cmd, args);
}

start();
