// Finding layers by name and by the words of type layers: the rows a search keeps in
// the layers panel are the matches and the groups that hold them.

import { is_group, ancestors, descendants } from './document.js';

// Whether the node's name or (for a type layer) its text holds every word of `query`,
// ignoring case.
export function node_matches(node, query) {
  const words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return true;
  const text = node.text && typeof node.text.text === 'string' ? node.text.text : '';
  const hay = `${node.name || ''}\n${text}`.toLowerCase();
  return words.every((w) => hay.includes(w));
}

// The ids of the rows to show for `query`: null when every row shows.
export function rows_for(doc, query) {
  if (!doc || !String(query || '').trim()) return null;
  const keep = new Set();
  for (const n of doc.index.values()) {
    if (is_group(n) || !node_matches(n, query)) continue;
    keep.add(n.id);
    for (const g of ancestors(doc, n)) keep.add(g.id);
  }
  // A group whose own name matches shows with everything in it.
  for (const g of doc.groups) {
    if (!node_matches(g, query)) continue;
    for (const d of descendants(g)) keep.add(d.id);
    for (const a of ancestors(doc, g)) keep.add(a.id);
  }
  return keep;
}
