// Copy, cut, paste and duplicate of layers and groups. The clipboard holds copies of
// the nodes (their pictures too, kept while it holds them), so a paste works in the
// document copied from and in one opened after it. Each paste is one undo step.

import { find, is_group, copy_node, siblings } from './document.js';
import { top_nodes } from './selection.js';

// A node with everything in it, apart from any document: { node, children }.
function take(n) {
  return { node: copy_node(n), children: is_group(n) ? n.children.map(take) : [] };
}

function all_nodes(items, out = []) {
  for (const it of items) { out.push(it.node); all_nodes(it.children, out); }
  return out;
}

// An id no node of the document has and none given out before in `taken`.
function fresh_id(doc, id, taken) {
  const base = String(id).replace(/_copy\d*$/, '');
  for (let i = 1; ; i++) {
    const candidate = i === 1 ? `${base}_copy` : `${base}_copy${i}`;
    if (!doc.index.has(candidate) && !taken.has(candidate)) {
      taken.add(candidate);
      return candidate;
    }
  }
}

// app: { state, commands, selected_ids(), select_many(ids, primary), delete_selected(), flash(text) }
export function create_clipboard(app) {
  const { state, commands } = app;
  let held = [];  // taken nodes, topmost first

  function selection_items() {
    return state.doc ? top_nodes(state.doc, app.selected_ids()).map(take) : [];
  }

  // Places copies of `items` above the node `above_id` (in its group), or at the top,
  // selects them and names them "… copy" when `rename`.
  function place(items, above_id, rename) {
    const doc = state.doc;
    if (!doc || !items.length) return [];
    const taken = new Set();
    const made = [];
    const build = (it, top) => {
      const n = copy_node(it.node);
      n.id = fresh_id(doc, it.node.id, taken);
      if (top && rename) n.name = `${it.node.name} copy`;
      made.push(n.id);
      if (is_group(it.node)) n.children = it.children.map((c) => build(c, false));
      return n;
    };
    const tops = items.map((it) => build(it, true));
    commands.run(null, made, (d) => {
      const anchor = above_id ? find(d, above_id) : null;
      const list = anchor ? siblings(d, anchor) : d.root;
      const at = anchor ? list.indexOf(anchor) : 0;
      list.splice(at, 0, ...tops);
      const ids = tops.map((n) => n.id);
      state.selected_id = ids[0];
      state.selection = ids;
    }, { structure: true });
    app.select_many(tops.map((n) => n.id), tops[0].id);
    return tops;
  }

  function copy() {
    const items = selection_items();
    if (!items.length) return false;
    held = items;
    app.flash(items.length === 1 ? `Copied "${items[0].node.name}"` : `Copied ${items.length} layers`);
    return true;
  }

  function cut() {
    if (!copy()) return;
    app.delete_selected();
  }

  function paste() {
    if (!state.doc || !held.length) { app.flash('Nothing to paste'); return; }
    const above = state.doc ? top_nodes(state.doc, app.selected_ids())[0] : null;
    const tops = place(held, above ? above.id : null, false);
    app.flash(tops.length === 1 ? `Pasted "${tops[0].name}"` : `Pasted ${tops.length} layers`);
  }

  function duplicate() {
    const items = selection_items();
    if (!items.length) return;
    const tops = place(items, items[0].node.id, true);
    app.flash(tops.length === 1 ? `Duplicated "${items[0].node.name}"` : `Duplicated ${tops.length} layers`);
  }

  return {
    copy, cut, paste, duplicate,
    has: () => held.length > 0,
    // The nodes the clipboard holds, whose pictures stay while they are held.
    nodes: () => all_nodes(held),
  };
}
