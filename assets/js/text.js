// Type layers: the font stack for a PostScript name, measuring and drawing live text
// (a type layer the user has edited), its thumbnail, and the text part of the
// properties panel with the font list of "/get_fonts".

const $ = (id) => document.getElementById(id);

function clamp_byte(v) {
  v = Math.round(Number(v) || 0);
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

export function css_color(c) {
  if (!c) return 'rgb(0, 0, 0)';
  return `rgb(${clamp_byte(c.r)}, ${clamp_byte(c.g)}, ${clamp_byte(c.b)})`;
}

// Fonts in Photoshop files carry PostScript names ("Arial-BoldMT"); the family part
// is tried after the name itself so the browser finds installed families.
export function font_stack(name) {
  const fams = [];
  if (name && name !== 'Undefined') {
    fams.push(name);
    const family = name.replace(/-.*$/, '').replace(/(MT|PS|Std|Pro)$/, '').trim();
    if (family && family !== name) fams.push(family);
  }
  return fams.map((f) => `"${f.replace(/["\\]/g, '')}"`).concat(['sans-serif']).join(', ');
}

function text_font(t) {
  const size = Math.max(1, Number(t.size) || 1);
  return `${t.italic ? 'italic ' : ''}${t.bold ? 'bold ' : ''}${size}px ${font_stack(t.font)}`;
}

function text_lines(t) {
  return String(t.text == null ? '' : t.text).split(/\r\n|\r|\n/);
}

// A type layer that the user has edited is drawn from its text, not its rendering.
export function is_live_text(layer) {
  return layer.type === 'text' && layer._is_edited && !!layer.text;
}

let measure_ctx = null;

// The size of the live text's lines, in whole pixels.
export function live_text_size(layer) {
  const t = layer.text;
  if (!measure_ctx) measure_ctx = document.createElement('canvas').getContext('2d');
  measure_ctx.font = text_font(t);
  const lines = text_lines(t);
  let w = 0;
  for (const line of lines) w = Math.max(w, measure_ctx.measureText(line).width);
  const lh = Math.max(1, Number(t.size) || 1) * 1.2;
  return { width: Math.ceil(w), height: Math.ceil(lines.length * lh) };
}

// Draws the live text into box (the layer's unrotated box) on ctx.
export function draw_text(ctx, layer, box) {
  const t = layer.text;
  const size = Math.max(1, Number(t.size) || 1);
  ctx.font = text_font(t);
  ctx.fillStyle = css_color(t.color);
  ctx.textBaseline = 'top';
  const align = t.align === 'center' || t.align === 'right' ? t.align : 'left';
  ctx.textAlign = align;
  const x = align === 'center' ? box.left + box.width / 2 : align === 'right' ? box.left + box.width : box.left;
  const lh = size * 1.2;
  text_lines(t).forEach((line, i) => ctx.fillText(line, x, box.top + i * lh + (lh - size) / 2));
}

// A small canvas showing live text as it is now drawn, for the layers panel.
export function live_text_thumbnail(layer, max_side) {
  const size = live_text_size(layer);
  const box = { left: 0, top: 0, width: Math.max(layer.bounds.width, size.width), height: Math.max(layer.bounds.height, size.height) };
  const scale = Math.min(1, max_side / Math.max(1, box.width, box.height));
  const c = document.createElement('canvas');
  c.width = Math.max(1, Math.round(box.width * scale));
  c.height = Math.max(1, Math.round(box.height * scale));
  const ctx = c.getContext('2d');
  ctx.scale(scale, scale);
  draw_text(ctx, layer, box);
  return c;
}

function hex_color(c) {
  const h = (v) => clamp_byte(v).toString(16).padStart(2, '0');
  return c ? `#${h(c.r)}${h(c.g)}${h(c.b)}` : '#000000';
}

function press(button, on) {
  button.classList.toggle('on', on);
  button.setAttribute('aria-pressed', on ? 'true' : 'false');
}

// The text controls of the properties panel. app: { commands, selected_layer(),
// fonts_loaded() }. Every change marks the layer edited, so it is drawn as live text.
export function create_text_panel(app) {
  const { commands, selected_layer } = app;
  const fonts = { system: [], custom: [] };  // custom: { family, file }

  function load_fonts() {
    fetch('/get_fonts')
      .then((r) => r.json())
      .then((list) => {
        fonts.system = Array.isArray(list.system) ? list.system : [];
        fonts.custom = (Array.isArray(list.custom) ? list.custom : []).map((file) => ({
          file, family: file.replace(/^.*\//, '').replace(/\.[^.]*$/, ''),
        }));
        if (fonts.custom.length) {
          const css = fonts.custom.map((f) =>
            `@font-face { font-family: "${f.family.replace(/["\\]/g, '')}"; src: url("/Layova-Fonts/${encodeURIComponent(f.file)}"); font-display: swap; }`);
          const style = document.createElement('style');
          style.textContent = css.join('\n');
          document.head.appendChild(style);
          Promise.all(fonts.custom.map((f) => document.fonts.load(`16px "${f.family.replace(/["\\]/g, '')}"`).catch(() => null)))
            .then(app.fonts_loaded);
        }
        refresh();
      })
      .catch(() => { /* the browser-safe list stays empty; the layer's own font is still offered */ });
  }

  function fill_font_select(current) {
    const sel = $('prop-font');
    sel.textContent = '';
    const add_group = (label, names) => {
      if (!names.length) return;
      const g = document.createElement('optgroup');
      g.label = label;
      for (const n of names) {
        const o = document.createElement('option');
        o.value = n;
        o.textContent = n;
        o.style.fontFamily = font_stack(n);
        g.appendChild(o);
      }
      sel.appendChild(g);
    };
    const known = new Set([...fonts.system, ...fonts.custom.map((f) => f.family)]);
    if (current && !known.has(current)) add_group('In this document', [current]);
    add_group('Fonts folder', fonts.custom.map((f) => f.family));
    add_group('Browser-safe', fonts.system);
    sel.value = current || '';
  }

  function refresh() {
    const layer = selected_layer();
    const is_text = !!layer && layer.type === 'text' && !!layer.text;
    $('text-props').hidden = !is_text;
    if (!is_text) return;
    const set = (id, v) => { const el = $(id); if (document.activeElement !== el) el.value = v; };
    const t = layer.text;
    set('prop-text', t.text == null ? '' : String(t.text).replace(/\r\n?/g, '\n'));
    fill_font_select(t.font);
    set('prop-size', Number(t.size) || 0);
    set('prop-color', hex_color(t.color));
    press($('prop-bold'), !!t.bold);
    press($('prop-italic'), !!t.italic);
    const align = t.align === 'center' || t.align === 'right' ? t.align : 'left';
    for (const b of document.querySelectorAll('.align')) press(b, b.dataset.align === align);
    $('text-state').textContent = layer._is_edited
      ? 'Drawn as live text with these settings.'
      : 'Shows the original rendering until you change something here.';
  }

  // Typing and sliding fold into one step; toggles and selects make one step each.
  function bind(id, event, key, apply, discrete) {
    $(id).addEventListener(event, (e) => {
      const layer = selected_layer();
      if (!layer || !layer.text) return;
      commands.update(`${key}:${layer.id}`, layer.id, (l) => {
        apply(l.text, e.target);
        l._is_edited = true;
      });
      if (discrete) commands.seal();
    });
  }

  bind('prop-text', 'input', 'text', (t, el) => { t.text = el.value; });
  bind('prop-font', 'change', 'font', (t, el) => { t.font = el.value; }, true);
  bind('prop-size', 'input', 'size', (t, el) => { t.size = Math.max(1, Math.round(Number(el.value) || 1)); });
  bind('prop-color', 'input', 'color', (t, el) => {
    const v = el.value;
    t.color = { r: parseInt(v.slice(1, 3), 16), g: parseInt(v.slice(3, 5), 16), b: parseInt(v.slice(5, 7), 16) };
  });
  bind('prop-bold', 'click', 'bold', (t) => { t.bold = !t.bold; }, true);
  bind('prop-italic', 'click', 'italic', (t) => { t.italic = !t.italic; }, true);
  for (const b of document.querySelectorAll('.align')) {
    b.addEventListener('click', () => {
      const layer = selected_layer();
      if (!layer || !layer.text) return;
      commands.update(`align:${layer.id}`, layer.id, (l) => { l.text.align = b.dataset.align; l._is_edited = true; });
      commands.seal();
    });
  }
  for (const id of ['prop-text', 'prop-size', 'prop-color']) $(id).addEventListener('change', () => commands.seal());

  load_fonts();
  return { refresh };
}
