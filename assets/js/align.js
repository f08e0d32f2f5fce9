// Aligning and distributing the selection: each selected node (a layer, or a group as
// one) moves so that its box's edge or centre meets the selection's box, or the
// canvas's when asked or when one node alone is selected. One undo step each.

import { top_nodes, selection_rect, layers_of, locked_layer, locked_message } from './selection.js';
import { find } from './document.js';

// How far each node moves: node id -> [dx, dy], for `edge` one of left, hcentre,
// right, top, vcentre, bottom, or distribute-h / distribute-v (even gaps between the
// boxes, the outermost two kept).
export function align_moves(doc, images, ids, edge, to_canvas) {
  const nodes = top_nodes(doc, ids).map((n) => ({ n, r: selection_rect(doc, images, [n.id]) })).filter((x) => x.r);
  if (!nodes.length) return new Map();
  const target = to_canvas || nodes.length === 1
    ? { left: 0, top: 0, right: doc.width, bottom: doc.height }
    : selection_rect(doc, images, nodes.map((x) => x.n.id));
  const out = new Map();
  if (edge === 'distribute-h' || edge === 'distribute-v') {
    const [a, b] = edge === 'distribute-h' ? ['left', 'right'] : ['top', 'bottom'];
    if (nodes.length < 3) return out;
    const sorted = nodes.slice().sort((p, q) => p.r[a] - q.r[a]);
    const span = sorted[sorted.length - 1].r[b] - sorted[0].r[a];
    const used = sorted.reduce((s, x) => s + x.r[b] - x.r[a], 0);
    const gap = (span - used) / (sorted.length - 1);
    let at = sorted[0].r[a];
    for (const x of sorted) {
      const d = Math.round(at - x.r[a]);
      out.set(x.n.id, edge === 'distribute-h' ? [d, 0] : [0, d]);
      at += x.r[b] - x.r[a] + gap;
    }
    return out;
  }
  for (const { n, r } of nodes) {
    const mid = (lo, hi) => (lo + hi) / 2;
    let dx = 0;
    let dy = 0;
    if (edge === 'left') dx = target.left - r.left;
    if (edge === 'right') dx = target.right - r.right;
    if (edge === 'hcentre') dx = Math.round(mid(target.left, target.right) - mid(r.left, r.right));
    if (edge === 'top') dy = target.top - r.top;
    if (edge === 'bottom') dy = target.bottom - r.bottom;
    if (edge === 'vcentre') dy = Math.round(mid(target.top, target.bottom) - mid(r.top, r.bottom));
    out.set(n.id, [dx, dy]);
  }
  return out;
}

// app: { state, images, commands, selected_ids(), flash(text) }
export function align_selection(app, edge, to_canvas) {
  const doc = app.state.doc;
  const ids = app.selected_ids();
  if (!doc || !ids.length) return;
  const locked = locked_layer(doc, ids);
  if (locked) { app.flash(locked_message(locked)); return; }
  const moves = align_moves(doc, app.images, ids, edge, to_canvas);
  const layer_moves = new Map();
  for (const [id, d] of moves) {
    if (!d[0] && !d[1]) continue;
    for (const l of layers_of(doc, [id])) layer_moves.set(l.id, d);
  }
  if (!layer_moves.size) return;
  app.commands.run(null, [...layer_moves.keys()], (d) => {
    for (const [id, [dx, dy]] of layer_moves) {
      const l = find(d, id);
      if (!l) continue;
      l.bounds.left += dx;
      l.bounds.top += dy;
    }
  });
}
