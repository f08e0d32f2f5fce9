// Type layers drawn by the server: when a type layer's words or style change, the
// server draws it again ("/render_text") with the document's own fonts, style runs,
// paragraphs and transform, and its image takes the layer's place. The previous image
// stays up while the request runs; if the answer takes longer than LIVE_AFTER_MS the
// browser's live text shows until it comes. Unchanged words show the original
// rendering exactly. Also: the faces the server can draw ("/get_type_fonts"), a note
// on fonts that are missing, and adding a font file ("/upload_font").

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

// app: { state, on_drawn(layer), on_fonts_changed() }
export function create_text_renderer(app) {
  const originals = new WeakMap();  // layer -> the record and image as opened
  const states = new WeakMap();     // layer -> request state
  let server_families = [];

  function state_of(layer) {
    let st = states.get(layer);
    if (!st) {
      st = { seq: 0, drawn_seq: 0, inflight: false, again: false, timer: null, key: null, shift_x: 0, shift_y: 0, image_left: null, image_top: null };
      states.set(layer, st);
    }
    return st;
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
      originals.set(layer, {
        key: t.drawn === false ? null : key_of(t),
        text: to_engine_text(t.text),
        text_record: JSON.parse(JSON.stringify(t)),
        image: layer.image,
        thumbnail: layer.thumbnail,
        bounds: Object.assign({}, layer.bounds),
      });
      const st = state_of(layer);
      st.key = key_of(t);
      st.image_left = layer.bounds.left;
      st.image_top = layer.bounds.top;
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
  function request_for(layer, st) {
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
    // The layer moved since its image was drawn: the text moves with it.
    const dx = st.shift_x + (layer.bounds.left - st.image_left);
    const dy = st.shift_y + (layer.bounds.top - st.image_top);
    const transform = base.transform.slice();
    transform[4] += dx;
    transform[5] += dy;
    const record = Object.assign({}, base, { text, runs, paragraphs, transform });
    const doc = app.state.doc;
    return { body: { text: record, width: doc ? doc.width : 0, height: doc ? doc.height : 0 }, dx, dy };
  }

  function show(layer, st, image, thumbnail, bounds, dx, dy) {
    layer.image = image || '';
    layer.thumbnail = thumbnail || null;
    layer.bounds = Object.assign({}, layer.bounds, bounds);
    st.shift_x = dx;
    st.shift_y = dy;
    st.image_left = layer.bounds.left;
    st.image_top = layer.bounds.top;
    layer.text.drawn = true;
    app.on_drawn(layer);
  }

  function send(layer) {
    const st = state_of(layer);
    if (st.inflight) { st.again = true; return; }
    const o = originals.get(layer);
    const seq = st.seq;
    const key = key_of(layer.text);
    // Words and style as opened: the original rendering, moved with the layer.
    if (key === o.key) {
      const dx = st.shift_x + (layer.bounds.left - st.image_left);
      const dy = st.shift_y + (layer.bounds.top - st.image_top);
      st.drawn_seq = seq;
      layer.text.missingFonts = o.text_record.missingFonts;
      show(layer, st, o.image, o.thumbnail, { left: o.bounds.left + dx, top: o.bounds.top + dy, width: o.bounds.width, height: o.bounds.height }, dx, dy);
      return;
    }
    const req = request_for(layer, st);
    st.inflight = true;
    fetch('/render_text', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(req.body) })
      .then((r) => r.json().then((reply) => ({ ok: r.ok, reply })))
      .then(({ ok, reply }) => {
        if (seq !== st.seq || !app.state.doc || !app.state.doc.layers.includes(layer)) return;
        if (!ok || !reply || reply.success !== true) {
          layer.text.renderError = reply && reply.error ? String(reply.error) : 'The server could not draw this text.';
          return;  // the live text stays
        }
        delete layer.text.renderError;
        layer.text.missingFonts = (reply.fonts || []).filter((f) => f.missing).map((f) => f.requested);
        st.drawn_seq = seq;
        // The layer may have moved while the words were drawn: the drawing moves with it.
        const dx = st.shift_x + (layer.bounds.left - st.image_left);
        const dy = st.shift_y + (layer.bounds.top - st.image_top);
        const at = { left: reply.bounds.left + dx - req.dx, top: reply.bounds.top + dy - req.dy };
        show(layer, st, reply.image, reply.image, Object.assign({}, reply.bounds, at), dx, dy);
      })
      .catch(() => { /* the live text stays */ })
      .finally(() => {
        st.inflight = false;
        if (st.again) { st.again = false; send(layer); }
      });
  }

  // After every command: type layers whose words or style changed are drawn again.
  function changed(change, doc) {
    if (!doc) return;
    for (const id of change.ids) {
      const layer = doc.index.get(id);
      if (!drawable(layer) || !originals.has(layer)) continue;
      const st = state_of(layer);
      const key = key_of(layer.text);
      if (key === st.key) continue;
      st.key = key;
      st.seq += 1;
      const seq = st.seq;
      // Keep the previous image up for a moment; the live text shows if the server is slow.
      if (layer.text.drawn === undefined) layer.text.drawn = true;
      clearTimeout(st.timer);
      st.timer = setTimeout(() => {
        if (st.drawn_seq < seq && layer.text) {
          layer.text.drawn = false;
          app.on_drawn(layer);
        }
      }, LIVE_AFTER_MS);
      send(layer);
    }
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
    const missing = Array.isArray(t.missingFonts) ? t.missingFonts : [];
    if (!missing.length) return '';
    return `Font missing: ${missing.join(', ')}. Edits draw it with a fallback; add the font file to draw it as designed.`;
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
          if (doc) for (const layer of doc.layers) if (drawable(layer) && layer._is_edited && originals.has(layer)) { state_of(layer).seq += 1; send(layer); }
        });
      })
      .catch((e) => { if (note) note(`Font not added: ${e.message}`); });
  }

  load_server_fonts().then(() => app.on_fonts_changed());

  return {
    remember,
    changed,
    settle,
    font_note,
    add_upload_button,
    server_fonts: () => server_families,
  };
}

export const _test = { respan, key_of };
