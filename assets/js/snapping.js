// Snapping of moved layers, as layer editors do it: a box being dragged lines up its
// left or right (top or bottom) edge with the nearest of the document's guides, the
// canvas's edges and the edges of the other shown layers, when one lies within a few
// screen pixels. Shift during the drag turns it off.

import { shown } from './document.js';
import { layer_box, covered_rect } from './geometry.js';

// How near, in screen pixels, a line must be to catch an edge.
export const SNAP_REACH = 4;

// The lines a moved box may snap to ({ x: [...], y: [...] }, document pixels): the
// guides, the canvas's edges, and the covered rectangle's edges of every shown layer
// that is not among `moving` (ids).
export function snap_lines(doc, images, moving) {
  const x = [0, doc.width], y = [0, doc.height];
  for (const g of guides_of(doc)) (g.direction === 'horizontal' ? y : x).push(g.position);
  for (const l of doc.layers) {
    if (moving.has(l.id) || l.adjustment || !shown(doc, l)) continue;
    const c = covered_rect(l, layer_box(l, images));
    x.push(c.left, c.right);
    y.push(c.top, c.bottom);
  }
  return { x, y };
}

// The document's guides that can be drawn: [{ direction, position }].
export function guides_of(doc) {
  const list = Array.isArray(doc.guides) ? doc.guides : [];
  return list.filter((g) => g && (g.direction === 'horizontal' || g.direction === 'vertical') &&
    typeof g.position === 'number' && isFinite(g.position));
}

// The shift along one axis that brings one of a box's edges (start, end) onto the
// nearest of `lines` within `reach`, or 0.
function shift_along(start, end, lines, reach) {
  let best = 0, dist = reach + 1e-9;
  for (const edge of [start, end]) {
    for (const line of lines) {
      const d = line - edge;
      if (Math.abs(d) < dist) { dist = Math.abs(d); best = d; }
    }
  }
  return best;
}

// The whole-pixel shift that snaps rectangle r ({ left, top, right, bottom }) to
// `lines` within `reach` document pixels, per axis: { dx, dy }.
export function snap_shift(r, lines, reach) {
  return {
    dx: Math.round(shift_along(r.left, r.right, lines.x, reach)),
    dy: Math.round(shift_along(r.top, r.bottom, lines.y, reach)),
  };
}
