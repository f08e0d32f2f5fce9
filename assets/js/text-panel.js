// The text part of the properties panel: the words, font, size, colour, weight and
// alignment of the selected type layer, each change an edit that draws it as live
// text; and the layers panel's picture of live text.

import { clamp_byte, font_stack, draw_text, live_text_size } from './text-draw.js';
import { load_font_list } from './font-list.js';

const $ = (id) => document.getElementById(id);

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

// Words as a layer name shows them: line breaks and runs of spaces as one space.
function words_of(s) {
  return String(s == null ? '' : s).replace(/\s+/g, ' ').trim();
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
    load_font_list(app.fonts_loaded).then((list) => {
      fonts.system = list.system;
      fonts.custom = list.custom;
      refresh();
    });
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
    if (app.server_fonts) add_group('Drawn by the server', app.server_fonts().filter((n) => !known.has(n) && n !== current));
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
    const align = panel_align(t);
    for (const b of document.querySelectorAll('.align')) press(b, b.dataset.align === align);
    $('text-state').textContent = [layer._is_edited
      ? 'Drawn as live text with these settings.'
      : 'Shows the original rendering until you change something here.', app.font_note ? app.font_note(layer) : ''].join(' ').trim();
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

  $('prop-text').addEventListener('input', (e) => {
    const layer = selected_layer();
    if (!layer || !layer.text) return;
    commands.update(`text:${layer.id}`, layer.id, (l) => {
      // A layer named by its words (as Photoshop and the OCR name them) keeps that name.
      if (words_of(l.name) === words_of(l.text.text) && words_of(e.target.value)) l.name = words_of(e.target.value);
      l.text.text = e.target.value;
      l._is_edited = true;
    });
  });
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
      const align = b.dataset.align === 'justify' ? 'justify-left' : b.dataset.align;
      commands.update(`align:${layer.id}`, layer.id, (l) => { l.text.align = align; l._is_edited = true; });
      commands.seal();
    });
  }
  for (const id of ['prop-text', 'prop-size', 'prop-color']) $(id).addEventListener('change', () => commands.seal());

  load_fonts();
  return { refresh, load_fonts };
}

// The alignment button a text shows pressed: its own setting, else its first
// paragraph's as opened; every justified kind is "justify".
function panel_align(t) {
  const first = Array.isArray(t.paragraphs) && t.paragraphs[0] ? t.paragraphs[0].align : null;
  const a = String(t.align || first || 'left');
  if (a.startsWith('justify')) return 'justify';
  return a === 'center' || a === 'right' ? a : 'left';
}
