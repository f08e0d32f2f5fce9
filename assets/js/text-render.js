// Type layers drawn by the server: when a type layer's words or style change, the
// server draws it again ("/render_text") with the document's own fonts, style runs,
// paragraphs and transform, and its image takes the layer's place. The previous image
// stays up while the request runs; if the answer takes longer than LIVE_AFTER_MS the
// browser's live text shows until it comes. Unchanged words show the original
// rendering exactly. Also: the faces the server can draw ("/get_type_fonts"), a note
// on fonts that are missing, and adding a font file ("/upload_font").

import { ink_box, fit, fitted } from './text-fit.js';

const LIVE_AFTER_MS = 60;   // a key press reaches the canvas within about this long (plus one composite), whatever the server does
const FONT_ENDINGS = '.ttf,.otf,.woff,.woff2';

// Only type layers from layered documents carry what the server needs to draw them.
function drawable(layer) {
  const t = layer && layer.type === 'text' ? layer.text : null;
  return !!t && Array.isArray(t.runs) && t.runs.length > 0 && Array.isArray(t.transform) && t.transform.length === 6;
}

// The members the page edits; the server image is current while they are unchanged.
function key_of(t) {
  return JSON.stringify([t.text, t.font, t.size, t.color, !!t.bold, !!t.italic, t.align || null]);
}

function to_engine_text(s) {
  return String(s == null ? '' : s).replace(/\r\n|\n/g, '\r');
}

// Run or paragraph lengths after `before` became `after`: the removed characters
// leave the entries they were in, the inserted ones join the entry the change starts
// in (at a boundary, the entry before it: typing continues the style on the left).
function respan(lengths, before, after) {
  let p = 0;
  const max = Math.min(before.length, after.length);
  while (p < max && before[p] === after[p]) p++;
  let s = 0;
  while (s < max - p && before[before.length - 1 - s] === after[after.length - 1 - s]) s++;
  const removed_end = before.length - s;
  const inserted = after.length - s - p;
  const out = lengths.slice();
  let at = 0;
  let target = -1;
  for (let i = 0; i < out.length; i++) {
    const start = at;
    const end = at + out[i];
    at = end;
    if (target < 0 && (p < end || (p === end && p > start) || i === out.length - 1)) target = i;
    const overlap = Math.max(0, Math.min(end, removed_end) - Math.max(start, p));
    out[i] -= overlap;
  }
  if (target >= 0) out[target] += inserted;
  return out;
}

// "Arial-BoldMT" -> "Arial"; a family name stays as it is.
function family_of(font) {
  return String(font || '').replace(/-.*$/, '').replace(/(PSMT|MT|PS)$/, '');
}

function styled(font, bold, italic) {
  if (!bold && !italic) return font;
  return `${family_of(font)}-${bold ? 'Bold' : ''}${italic ? 'Italic' : ''}`;
}

function same_color(a, b) {
  return !!a && !!b && a.r === b.r && a.g === b.g && a.b === b.b;
}

// Where the layer's words stand now: the record's transform is the one its image was
// drawn with, and `imageAt` the place that image had then; a move since shifts both.
// Both travel in the record, so undo and redo give back a matching pair.
function transform_now(layer) {
  const t = layer.text;
  const at = t.imageAt || layer.bounds;
  const m = t.transform.slice();
  m[4] += layer.bounds.left - at.left;
  m[5] += layer.bounds.top - at.top;
  return m;
}

// The size of the type as it stands on the canvas: the first run's size through the
// transform's vertical scale (the record's own `size` may be a rounded or clamped
// figure from the import).
function drawn_size(t) {
  const run = t.runs && t.runs[0];
  const m = t.transform;
  const size = run ? Number(run.size) : NaN;
  const scale = Math.hypot(Number(m[2]) || 0, Number(m[3]) || 0);
  return size > 0 && scale > 0 ? size * scale : NaN;
}

function is_word_crop(layer) {
  return /^ocr_/.test(layer.id) || !!layer.imageOffset;
}

// The alignment of a record's first paragraph, as left, center or right.
function align_of(t) {
  const a = String((t.paragraphs && t.paragraphs[0] && t.paragraphs[0].align) || t.align || 'left');
  return /center/.test(a) ? 'center' : /right/.test(a) ? 'right' : 'left';
}

const CACHE_LIMIT = 48;  // drawings kept per layer, for undo and redo

// app: { state, on_drawn(layer), on_fonts_changed() }
export function create_text_renderer(app) {
  const originals = new WeakMap();  // layer -> the record and image as opened
  const states = new WeakMap();     // layer -> request state
  const drawings = new WeakMap();   // layer -> Map key -> a drawing of those words
  let server_families = [];

  function state_of(layer) {
    let st = states.get(layer);
    if (!st) {
      st = { seq: 0, drawn_seq: 0, inflight: false, again: false, timer: null, key: null };
      states.set(layer, st);
    }
    return st;
  }

  // A drawing: the image with the transform it was drawn with and its bounds then,
  // and the runs and paragraphs that drew it.
  function keep_drawing(layer, key, drawing) {
    let map = drawings.get(layer);
    if (!map) drawings.set(layer, map = new Map());
    map.delete(key);
    map.set(key, drawing);
    if (map.size > CACHE_LIMIT) map.delete(map.keys().next().value);
  }

  // Drawings made before a font was added may hold its fallback; the one as opened stays.
  function forget_drawings(layer) {
    const map = drawings.get(layer);
    const o = originals.get(layer);
    if (map) for (const key of [...map.keys()]) if (key !== o.key) map.delete(key);
  }

  function drawing_of(layer, key) {
    const map = drawings.get(layer);
    return map ? map.get(key) || null : null;
  }

  // Called with every opened document: what each type layer looks like as opened.
  // A layer saved while its drawing was behind its words (`drawn` false) has no
  // drawing of them to go back to: it is drawn again now, and whenever it changes.
  function remember(doc) {
    const behind = [];
    for (const layer of doc.layers) {
      if (!drawable(layer)) continue;
      const t = layer.text;
      if (t.drawn === false) behind.push(layer);
      else t.drawn = true;
      if (!t.imageAt) t.imageAt = { left: layer.bounds.left, top: layer.bounds.top };
      // The panel shows the size the type is drawn at.
      const size = drawn_size(t);
      if (size > 0 && Math.abs(size - Number(t.size)) > 1) t.size = Math.round(size * 10) / 10;
      const record = JSON.parse(JSON.stringify(t));
      const st = state_of(layer);
      st.key = key_of(t);
      originals.set(layer, { key: st.key, text: to_engine_text(t.text), text_record: record, fit: t.drawn === false ? Promise.resolve(null) : null, fit_value: null });
      if (t.drawn !== false) {
        keep_drawing(layer, st.key, {
          image: layer.image, thumbnail: layer.thumbnail, bounds: Object.assign({}, layer.bounds),
          transform: t.transform.slice(), runs: record.runs, paragraphs: record.paragraphs,
          missingFonts: record.missingFonts, renderError: null,
        });
      }
    }
    for (const layer of behind) send(layer);
  }

  // Resolves once no type layer's drawing is being requested, or after timeout_ms: a
  // save waits for it, so a project never pairs new words with the previous drawing.
  // A layer whose drawing is still behind then is saved with `drawn` false (set a
  // moment after every change), and is drawn again when the project opens.
  function settle(timeout_ms) {
    const start = performance.now();
    const busy = () => {
      const doc = app.state.doc;
      return !!doc && doc.layers.some((l) => { const st = states.get(l); return !!st && (st.inflight || st.again); });
    };
    return new Promise((resolve) => {
      const poll = () => {
        if (busy() && performance.now() - start <= timeout_ms) { setTimeout(poll, 20); return; }
        const doc = app.state.doc;
        for (const layer of doc ? doc.layers : []) {
          const st = states.get(layer);
          if (st && st.drawn_seq < st.seq && layer.text && layer.text.drawn !== false) {
            layer.text.drawn = false;
            app.on_drawn(layer);
          }
        }
        resolve();
      };
      poll();
    });
  }

  // The request for the layer's current state, built on the record as opened.
  function request_for(layer) {
    const o = originals.get(layer);
    const t = layer.text;
    const base = o.text_record;
    const text = to_engine_text(t.text);
    const runs = JSON.parse(JSON.stringify(base.runs));
    const lengths = respan(runs.map((r) => Number(r.length) || 0), o.text, text);
    runs.forEach((r, i) => { r.length = Math.max(0, lengths[i]); });
    const size_ratio = Number(base.size) > 0 && Number(t.size) > 0 ? Number(t.size) / Number(base.size) : 1;
    const font_changed = t.font !== base.font;
    const style_changed = !!t.bold !== !!base.bold || !!t.italic !== !!base.italic;
    for (const r of runs) {
      if (size_ratio !== 1) r.size = Number(r.size) * size_ratio;
      if (!same_color(t.color, base.color) && t.color) r.color = Object.assign({}, t.color);
      if (font_changed || style_changed) r.font = styled(font_changed ? t.font : r.font, !!t.bold, !!t.italic);
    }
    let paragraphs = Array.isArray(base.paragraphs) ? JSON.parse(JSON.stringify(base.paragraphs)) : [];
    if (paragraphs.length) {
      const p_lengths = respan(paragraphs.map((p) => Number(p.length) || 0), o.text, text);
      paragraphs.forEach((p, i) => { p.length = Math.max(0, p_lengths[i]); });
    }
    if (t.align && t.align !== base.align) for (const p of paragraphs) p.align = t.align;
    const transform = transform_now(layer);
    const record = Object.assign({}, base, { text, runs, paragraphs, transform: fitted(transform, o.fit_value) });
    delete record.imageAt;
    delete record.drawn;
    const doc = app.state.doc;
    return { body: { text: record, width: doc ? doc.width : 0, height: doc ? doc.height : 0 }, runs, paragraphs, transform };
  }

  // Once per opened layer, before its first new drawing: the server draws the words
  // as opened, and the ink of that drawing is fitted onto the stored pixels.
  function measure_fit(layer) {
    const o = originals.get(layer);
    if (o.fit) return o.fit;
    // An OCR word's picture is its crop of the page, ground and all: no ink to fit to
    // (its record was fitted to the ink by the import).
    const kept = is_word_crop(layer) ? null : drawing_of(layer, o.key);
    const base = o.text_record;
    const record = Object.assign({}, base);
    delete record.imageAt;
    delete record.drawn;
    const doc = app.state.doc;
    const body = { text: record, width: doc ? doc.width : 0, height: doc ? doc.height : 0 };
    // The query names the drawing's purpose in the server's log (and to the tests).
    o.fit = !kept ? Promise.resolve(null) : fetch('/render_text?as=opened', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then((r) => r.json())
      .then((reply) => {
        if (!reply || reply.success !== true || !reply.image) return null;
        const own_fonts = !(reply.fonts || []).some((f) => f.missing);
        return Promise.all([ink_box(kept.image, kept.bounds.left, kept.bounds.top), ink_box(reply.image, reply.bounds.left, reply.bounds.top)])
          .then(([stored, drawn]) => fit(stored, drawn, base.transform, align_of(base), own_fonts));
      })
      .catch(() => null)
      .then((f) => { o.fit_value = f; return f; });
    return o.fit;
  }

  // Puts a drawing on the layer where the layer now is: a move made since the drawing
  // was asked for (or since it was kept) moves it along.
  function show(layer, drawing) {
    const t = layer.text;
    const now = transform_now(layer);
    const dx = now[4] - drawing.transform[4];
    const dy = now[5] - drawing.transform[5];
    layer.image = drawing.image || '';
    layer.thumbnail = drawing.thumbnail || null;
    layer.bounds = Object.assign({}, layer.bounds, {
      left: drawing.bounds.left + dx, top: drawing.bounds.top + dy, width: drawing.bounds.width, height: drawing.bounds.height,
    });
    // The record pairs the image with the transform and place it was drawn at; the
    // move since lives in the bounds alone, so one state has one record.
    t.transform = drawing.transform.slice();
    t.imageAt = { left: drawing.bounds.left, top: drawing.bounds.top };
    t.runs = JSON.parse(JSON.stringify(drawing.runs));
    t.paragraphs = JSON.parse(JSON.stringify(drawing.paragraphs || []));
    t.missingFonts = drawing.missingFonts;
    if (drawing.renderError) t.renderError = drawing.renderError;
    else delete t.renderError;
    t.drawn = true;
    app.on_drawn(layer);
  }

  function send(layer) {
    const st = state_of(layer);
    if (st.inflight) { st.again = true; return; }
    const seq = st.seq;
    const key = key_of(layer.text);
    // Words and style drawn before (as opened, or before an undo): that drawing.
    const kept = drawing_of(layer, key);
    if (kept) {
      st.drawn_seq = seq;
      show(layer, kept);
      return;
    }
    st.inflight = true;
    let req = null;
    let req_key = key;
    measure_fit(layer)
      .then(() => {
        req = request_for(layer);
        req_key = key_of(layer.text);
        return fetch('/render_text', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(req.body) });
      })
      .then((r) => r.json().then((reply) => ({ ok: r.ok, reply })))
      .then(({ ok, reply }) => {
        if (!app.state.doc || !app.state.doc.layers.includes(layer)) return;
        if (!ok || !reply || reply.success !== true) {
          if (seq === st.seq) layer.text.renderError = reply && reply.error ? String(reply.error) : 'The server could not draw this text.';
          return;  // the live text stays
        }
        const drawing = {
          image: reply.image, thumbnail: reply.image, bounds: Object.assign({}, reply.bounds), transform: req.transform,
          runs: req.runs, paragraphs: req.paragraphs,
          missingFonts: (reply.fonts || []).filter((f) => f.missing).map((f) => f.requested), renderError: null,
        };
        keep_drawing(layer, req_key, drawing);
        if (seq !== st.seq || key_of(layer.text) !== req_key) return;
        st.drawn_seq = seq;
        show(layer, drawing);
      })
      .catch(() => { /* the live text stays */ })
      .finally(() => {
        st.inflight = false;
        if (st.again) { st.again = false; send(layer); }
      });
  }

  // After every command, undo and redo: type layers whose words or style changed are
  // drawn again, or given back the drawing those words had.
  function changed(change, doc) {
    if (!doc) return;
    for (const id of change.ids) {
      const layer = doc.index.get(id);
      if (!drawable(layer) || !originals.has(layer)) continue;
      const st = state_of(layer);
      const key = key_of(layer.text);
      if (key === st.key && change.source === 'do') continue;
      st.key = key;
      st.seq += 1;
      const seq = st.seq;
      clearTimeout(st.timer);
      if (drawing_of(layer, key)) { send_kept(layer, st); continue; }
      // Keep the previous image up for a moment; the live text shows if the server is slow.
      if (layer.text.drawn === undefined) layer.text.drawn = true;
      st.timer = setTimeout(() => {
        if (st.drawn_seq < seq && layer.text) {
          layer.text.drawn = false;
          app.on_drawn(layer);
        }
      }, LIVE_AFTER_MS);
      send(layer);
    }
  }

  // A kept drawing is shown at once, even while a request for other words runs.
  function send_kept(layer, st) {
    st.drawn_seq = st.seq;
    show(layer, drawing_of(layer, st.key));
  }

  function load_server_fonts() {
    return fetch('/get_type_fonts')
      .then((r) => r.json())
      .then((list) => { server_families = Array.isArray(list.families) ? list.families : []; })
      .catch(() => { server_families = []; });
  }

  // A line for the text panel about the selected layer's fonts.
  function font_note(layer) {
    const t = layer && layer.text;
    if (!t) return '';
    if (t.renderError) return `Could not draw: ${t.renderError}`;
    const o = originals.get(layer);
    const apart = o && o.fit_value && o.fit_value.apart ? 'This program draws these words apart from their stored pixels (warped text, text on a path, or another program\'s layout): edits are drawn flat, where and as large as the stored words stand.' : '';
    const missing = Array.isArray(t.missingFonts) ? t.missingFonts : [];
    if (!missing.length) return apart;
    return `Font missing: ${missing.join(', ')}. Edits draw it with a fallback; add the font file to draw it as designed. ${apart}`.trim();
  }

  // "Add font…" beside the font list. The file input is never part of the page, so
  // the page keeps its one file input (the document's).
  function add_upload_button(after, note) {
    if (!after || document.getElementById('add-font-button')) return;
    const button = document.createElement('button');
    button.id = 'add-font-button';
    button.type = 'button';
    button.textContent = 'Add font…';
    button.title = 'Add a TTF, OTF, WOFF or WOFF2 font file to the fonts folder';
    button.addEventListener('click', () => {
      const input = document.createElement('input');
      input.type = 'file';
      input.accept = FONT_ENDINGS;
      input.addEventListener('change', () => {
        const file = input.files && input.files[0];
        if (file) upload_font(file, note);
      });
      input.click();
    });
    after.insertAdjacentElement('afterend', button);
  }

  function upload_font(file, note) {
    const form = new FormData();
    form.append('file', file, file.name);
    fetch('/upload_font', { method: 'POST', body: form })
      .then((r) => r.json())
      .then((reply) => {
        if (!reply || reply.success !== true) throw new Error(reply && reply.error ? reply.error : 'the upload failed');
        if (note) note(`Added ${reply.name}.`);
        return load_server_fonts().then(() => {
          app.on_fonts_changed();
          // Edited layers may now find their fonts.
          const doc = app.state.doc;
          if (doc) for (const layer of doc.layers) if (drawable(layer) && layer._is_edited && originals.has(layer)) { forget_drawings(layer); state_of(layer).seq += 1; send(layer); }
        });
      })
      .catch((e) => { if (note) note(`Font not added: ${e.message}`); });
  }

  load_server_fonts().then(() => app.on_fonts_changed());

  // The record an edit of the layer sends now (for the tests: a no-op edit's drawing).
  function request_record(layer) {
    if (!drawable(layer) || !originals.has(layer)) return Promise.resolve(null);
    return measure_fit(layer).then((f) => ({ record: request_for(layer).body.text, fit: f }));
  }

  return {
    remember,
    changed,
    request_record,
    settle,
    font_note,
    add_upload_button,
    server_fonts: () => server_families,
  };
}

export const _test = { respan, key_of, transform_now, drawn_size };
