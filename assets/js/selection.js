// Which nodes are selected: the one picked last (state.selected_id, whose properties
// the panel shows) and the others added beside it with Shift or Ctrl. Moving,
// nudging, hiding and deleting act on all of them at once, as one undo step.

import { find, is_group, descendants, ancestors, shown } from './document.js';
import { layer_box, covered_rect, is_locked, layer_at } from './geometry.js';

// The selected ids, the primary one among them; a selection that no longer holds the
// primary (another module set state.selected_id alone) is that one node.
export function selected_ids(state) {
  const doc = state.doc;
  const primary = state.selected_id;
  if (!doc || primary == null || !find(doc, primary)) return [];
  const list = Array.isArray(state.selection) ? state.selection : [];
  if (!list.includes(primary)) return [primary];
  return list.filter((id) => find(doc, id));
}

// The selected nodes that no other selected node holds, topmost first.
export function top_nodes(doc, ids) {
  const set = new Set(ids);
  const out = [];
  for (const id of ids) {
    const n = find(doc, id);
    if (n && !ancestors(doc, n).some((g) => set.has(g.id))) out.push(n);
  }
  const order = new Map();
  let i = 0;
  const visit = (nodes) => { for (const n of nodes) { order.set(n.id, i++); if (is_group(n)) visit(n.children); } };
  visit(doc.root);
  return out.sort((a, b) => order.get(a.id) - order.get(b.id));
}

// The layers a move of the selection moves: every layer in it, those in groups too.
export function layers_of(doc, ids) {
  const out = [];
  for (const n of top_nodes(doc, ids)) for (const d of descendants(n)) if (!is_group(d)) out.push(d);
  return out;
}

// The first locked layer of the selection, which keeps the whole selection in place.
export function locked_layer(doc, ids) {
  return layers_of(doc, ids).find((l) => is_locked(doc, l)) || null;
}

export function locked_message(layer) {
  return `“${layer.name}” is locked against moving: untick “Locked” in its properties to move it.`;
}

// The rectangle (document pixels) that the selection's layers cover, or null.
export function selection_rect(doc, images, ids) {
  let r = null;
  for (const l of layers_of(doc, ids)) {
    if (l.adjustment) continue;
    const c = covered_rect(l, layer_box(l, images));
    if (!r) r = Object.assign({}, c);
    else {
      r.left = Math.min(r.left, c.left); r.top = Math.min(r.top, c.top);
      r.right = Math.max(r.right, c.right); r.bottom = Math.max(r.bottom, c.bottom);
    }
  }
  return r;
}

// The selection after a click on row `id`: alone, toggled in or out (Ctrl/Cmd), or
// the range from the anchor to it (Shift) in the order `order` of the rows shown.
// Returns { ids, primary }.
export function click_selection(current, anchor, id, order, mods) {
  if (mods.shift && anchor != null && order.includes(anchor) && order.includes(id)) {
    const a = order.indexOf(anchor);
    const b = order.indexOf(id);
    const range = order.slice(Math.min(a, b), Math.max(a, b) + 1);
    const ids = mods.toggle ? [...new Set([...current, ...range])] : range;
    return { ids, primary: id };
  }
  if (mods.toggle) {
    if (current.includes(id)) {
      const ids = current.filter((x) => x !== id);
      return { ids, primary: ids.length ? ids[ids.length - 1] : null };
    }
    return { ids: [...current, id], primary: id };
  }
  return { ids: [id], primary: id };
}

// The layer under document point (x, y) beneath `below` (when that is under the point
// too), else the topmost: repeated Ctrl-clicks reach down through covering layers.
export function layer_beneath(doc, images, x, y, radius, below) {
  const all = [];
  let rest = doc.layers;
  for (;;) {
    const hit = layer_at(Object.assign({}, doc, { layers: rest }), images, x, y, radius);
    if (!hit) break;
    all.push(hit);
    rest = rest.slice(rest.indexOf(hit) + 1);
  }
  if (!all.length) return null;
  const i = all.findIndex((l) => l.id === below);
  return i >= 0 && i + 1 < all.length ? all[i + 1] : all[0];
}

// Moves every layer of the selection by (dx, dy) from the places in `from`
// (id -> { left, top }, taken when the move began; absent: from where they are now).
// One command: a drag or a run of nudges with the same key folds into one step.
export function move_layers(commands, layers, dx, dy, key, from) {
  const ids = layers.map((l) => l.id);
  const start = from || new Map(layers.map((l) => [l.id, { left: l.bounds.left, top: l.bounds.top }]));
  return commands.run(key, ids, (doc) => {
    for (const id of ids) {
      const l = find(doc, id);
      const s = start.get(id);
      if (!l || !s) continue;
      l.bounds.left = s.left + dx;
      l.bounds.top = s.top + dy;
    }
  });
}

export function start_places(layers) {
  return new Map(layers.map((l) => [l.id, { left: l.bounds.left, top: l.bounds.top }]));
}

// The shown layers whose covered rectangle meets rectangle r (document pixels), topmost first.
export function layers_in_rect(doc, images, r) {
  return doc.layers.filter((l) => {
    if (l.adjustment || !shown(doc, l)) return false;
    const c = covered_rect(l, layer_box(l, images));
    return c.left < r.right && c.right > r.left && c.top < r.bottom && c.bottom > r.top;
  });
}
