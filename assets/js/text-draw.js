// Live text (a type layer the user has edited, drawn by the page until the server has
// drawn it again): its font stack for a PostScript name, its measure and its drawing on
// any 2D context. Knows no page elements, so the compositor and geometry use it alike.

export function clamp_byte(v) {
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

// A type layer that the user has edited is drawn from its text, not its rendering,
// until the server has drawn it again (text-render.js sets `drawn`).
export function is_live_text(layer) {
  return layer.type === 'text' && layer._is_edited && !!layer.text && !layer.text.drawn;
}

let measure_ctx = null;

// The size of the live text's lines, in whole pixels.
export function live_text_size(layer) {
  const t = layer.text;
  if (!measure_ctx) measure_ctx = new OffscreenCanvas(1, 1).getContext('2d');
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
