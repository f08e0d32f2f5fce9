// Putting the selection into a new group (Ctrl+G) and moving the selection in the
// layers panel as one block; each one undo step.

import { find, siblings, descendants } from './document.js';
import { blend_members } from './blend-modes.js';
import { top_nodes } from './selection.js';

function fresh_group_id(doc) {
  for (let i = doc.groups.length + 1; ; i++) if (!doc.index.has(`group_${i}`)) return { id: `group_${i}`, n: i };
}

// app: { state, commands, select_many(ids, primary), flash(text) }
export function group_selection(app, ids) {
  const doc = app.state.doc;
  const nodes = doc ? top_nodes(doc, ids) : [];
  if (!nodes.length) return null;
  const { id, n } = fresh_group_id(doc);
  const group = Object.assign({
    id, type: 'group', name: `Group ${n}`, parent: null, visible: true, opacity: 1, clipping: false,
    open: true, artboard: null, mask: null, children: [],
  }, blend_members('pass-through'));
  app.commands.run(null, [id, ...nodes.map((x) => x.id)], (d) => {
    // The group takes the place of the topmost node, the nodes keep their order in it.
    const first = nodes[0];
    const list = siblings(d, first);
    list.splice(list.indexOf(first), 0, group);
    for (const x of nodes) {
      const from = siblings(d, x);
      from.splice(from.indexOf(x), 1);
      group.children.push(x);
    }
    app.state.selected_id = id;
    app.state.selection = [id];
  }, { structure: true });
  app.select_many([id], id);
  app.flash(`Grouped ${nodes.length} ${nodes.length === 1 ? 'node' : 'nodes'} into "${group.name}"`);
  return group;
}

// Moves the selected nodes next to `target_id` as in Commands.move (before, after or
// inside), in their order; a node is never moved into itself.
export function move_selection(app, ids, target_id, where) {
  const doc = app.state.doc;
  const target = doc ? find(doc, target_id) : null;
  if (!target) return null;
  const nodes = top_nodes(doc, ids).filter((x) => x !== target && !descendants(x).includes(target));
  if (!nodes.length) return null;
  return app.commands.run(null, nodes.map((x) => x.id), (d) => {
    for (const x of nodes) {
      const from = siblings(d, x);
      from.splice(from.indexOf(x), 1);
    }
    if (where === 'inside' && target.type === 'group') {
      target.children.unshift(...nodes);
      return;
    }
    const to = siblings(d, target);
    const at = to.indexOf(target);
    to.splice(where === 'after' ? at + 1 : at, 0, ...nodes);
  }, { structure: true });
}
