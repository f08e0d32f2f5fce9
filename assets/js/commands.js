// The only way to change a document. Each command names the ids of the nodes it
// touches and whether it changes the tree's shape; the history keeps copies of just
// those nodes (and of the shape, as ids) from before and after, and undo writes them
// back into the same objects, so whoever holds a node keeps holding the live one.
// Listeners learn which ids changed, so panels and the compositor redo only that.

import { copy_node, copy_value, find, is_group, reindex, siblings, descendants } from './document.js';

const FOLD_MS = 1500;  // repeated commands with one key within this time are one step

// The tree's shape as nested ids: a layer is its id, a group [id, [children]].
function shape_of(nodes) {
  return nodes.map((n) => (is_group(n) ? [n.id, shape_of(n.children)] : n.id));
}

function shape_ids(shape, out) {
  for (const s of shape) {
    if (Array.isArray(s)) { out.add(s[0]); shape_ids(s[1], out); } else out.add(s);
  }
  return out;
}

export class Commands {
  // doc(): the document edited now; selection: { get(), set(id) }.
  constructor(doc, selection, limit) {
    this.doc = doc;
    this.selection = selection;
    this.limit = limit || 200;
    this.listeners = [];
    this.clear();
  }

  clear() {
    this.undo_stack = [];
    this.redo_stack = [];
    this.sealed = true;
  }

  // fn(change) is called after every change with { ids: Set, structure: boolean }.
  on_change(fn) { this.listeners.push(fn); }

  // Ends folding, so the next command starts a step of its own.
  seal() { this.sealed = true; }

  can_undo() { return this.undo_stack.length > 0; }
  can_redo() { return this.redo_stack.length > 0; }

  // Runs fn(doc), which changes the nodes named in `ids` (and, with
  // opts.structure, the tree's shape: nodes added, removed or moved). A command with
  // the key of the step before, soon after it, folds into that step (a drag, a slider,
  // typing). Returns the change.
  run(key, ids, fn, opts) {
    const doc = this.doc();
    if (!doc) return null;
    const structure = !!(opts && opts.structure);
    const id_list = [...new Set(ids)];
    const now = Date.now();
    const last = this.undo_stack[this.undo_stack.length - 1];
    const fold = !this.sealed && key && last && last.key === key && now - last.time < FOLD_MS;
    const step = fold ? last : { key, time: now, before: new Map(), after: new Map(), objects: new Map(), shape_before: null, shape_after: null, selected_before: this.selection.get(), selected_after: null };
    for (const id of id_list) {
      if (step.before.has(id)) continue;
      const node = find(doc, id);
      step.before.set(id, node ? copy_node(node) : null);
      if (node) step.objects.set(id, node);
    }
    if (structure && !step.shape_before) step.shape_before = shape_of(doc.root);
    fn(doc);
    if (structure || step.shape_before) {
      reindex(doc);
      step.shape_after = shape_of(doc.root);
    }
    for (const id of step.before.keys()) {
      const node = find(doc, id);
      step.after.set(id, node ? copy_node(node) : null);
      if (node) step.objects.set(id, node);
    }
    step.time = now;
    step.selected_after = this.selection.get();
    if (!fold) {
      this.undo_stack.push(step);
      if (this.undo_stack.length > this.limit) this.undo_stack.shift();
    }
    this.redo_stack = [];
    this.sealed = !key;
    return this.emit(new Set(id_list), structure);
  }

  undo() { return this.travel(this.undo_stack, this.redo_stack, 'before'); }
  redo() { return this.travel(this.redo_stack, this.undo_stack, 'after'); }

  travel(from, to, side) {
    const doc = this.doc();
    if (!doc || !from.length) return null;
    const step = from.pop();
    to.push(step);
    this.sealed = true;
    const copies = side === 'before' ? step.before : step.after;
    const shape = side === 'before' ? step.shape_before : step.shape_after;
    if (shape) {
      // Every node of the shape is either in the document or held by the step.
      const objects = new Map(doc.index);
      for (const [id, n] of step.objects) objects.set(id, n);
      const build = (s) => s.map((e) => {
        if (!Array.isArray(e)) return objects.get(e);
        const g = objects.get(e[0]);
        g.children = build(e[1]);
        return g;
      });
      doc.root = build(shape);
    }
    for (const [id, copy] of copies) {
      const node = step.objects.get(id);
      if (!node || !copy) continue;
      for (const k of Object.keys(node)) if (k !== 'children') delete node[k];
      for (const k of Object.keys(copy)) node[k] = copy_value(copy[k]);
    }
    reindex(doc);
    const sel = side === 'before' ? step.selected_before : step.selected_after;
    this.selection.set(sel && find(doc, sel) ? sel : null);
    const ids = new Set(copies.keys());
    if (shape) for (const id of shape_ids(shape, new Set())) if (!doc.index.has(id)) ids.delete(id);
    return this.emit(ids, !!shape, side === 'before' ? 'undo' : 'redo');
  }

  emit(ids, structure, source) {
    const change = { ids, structure, source: source || 'do' };
    for (const fn of this.listeners) fn(change);
    return change;
  }

  // ---------- Commands used across the page ----------

  // Sets members of one node; nested objects (bounds, text) are merged one level deep.
  set(key, id, props) {
    return this.run(key, [id], (doc) => {
      const node = find(doc, id);
      if (!node) return;
      for (const [k, v] of Object.entries(props)) node[k] = v;
    });
  }

  // Changes one node through fn(node).
  update(key, id, fn) {
    return this.run(key, [id], (doc) => {
      const node = find(doc, id);
      if (node) fn(node);
    });
  }

  // Removes a node (a group with everything in it).
  remove(id) {
    const doc = this.doc();
    const node = find(doc, id);
    if (!node) return null;
    const ids = descendants(node).map((n) => n.id);
    return this.run(null, ids, (d) => {
      const list = siblings(d, node);
      list.splice(list.indexOf(node), 1);
    }, { structure: true });
  }

  // Moves node `id` next to node `target_id`, into the target's group: above it, or
  // below it with `after`; with `inside` (a group target) to the top of that group.
  // A group is never moved into itself.
  move(id, target_id, where) {
    const doc = this.doc();
    const node = find(doc, id);
    const target = find(doc, target_id);
    if (!node || !target || node === target) return null;
    if (descendants(node).includes(target)) return null;
    return this.run(null, [id], (d) => {
      const from = siblings(d, node);
      from.splice(from.indexOf(node), 1);
      if (where === 'inside' && is_group(target)) {
        target.children.unshift(node);
        return;
      }
      const to = siblings(d, target);
      const at = to.indexOf(target);
      to.splice(where === 'after' ? at + 1 : at, 0, node);
    }, { structure: true });
  }
}
