// The layer document the editor works on: a tree of groups and layers built from a
// reply of "/parse" (a flat layer list topmost first, each record naming its parent
// group, plus an optional list of groups), lookups by id, and the project file with a
// format version that loading checks. Only commands.js changes a document.

import { blend_name } from './blend-modes.js';

// Format of the project files this page writes. Files without a format number are
// flat layer documents (replies, or projects saved before groups existed) and read
// as format 1; a file with a larger number than this one is refused.
export const PROJECT_FORMAT = 2;

export function is_object(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Whether the document composites in linear light, as Photoshop does 32-bit ones.
export function is_linear(doc) {
  return !!doc && doc.depth === 32;
}

export function is_group(node) {
  return !!node && node.type === 'group';
}

// ---------- The pictures of a node ----------
// A record's pictures are found by the shape of their values wherever they lie, so a
// new picture member needs no list kept here or in the modules that open, save, keep
// or decode pictures. A picture value is one of:
// - a data URI of an image, its whole body Base64 (as "/parse" and project files hold them);
// - a reference into the files of a binary reply: an object of exactly
//   { pngOffset, pngLength }, both whole numbers (as "/parse_binary" holds them);
// - a blob: URL the page made for an image file (image-files.js), whose last part is a UUID.
// Members that hold what people write (a node's name, a type layer's words and
// settings) are never looked into, so no text is ever taken for a picture.
const WORDS = new Set(['name', 'text']);
const DATA_URI = /^data:image\/[a-z0-9.+-]+;base64,[A-Za-z0-9+/]+={0,2}$/;
const BLOB_URL = /^blob:\S+\/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function is_picture_ref(v) {
  return is_object(v) && Number.isSafeInteger(v.pngOffset) && Number.isSafeInteger(v.pngLength) && Object.keys(v).length === 2;
}

export function is_picture(v) {
  if (typeof v === 'string') return DATA_URI.test(v) || BLOB_URL.test(v);
  return is_picture_ref(v);
}

// The pictures a node (a layer or group record, without its children) holds:
// [{ path, value, holder, key }], `path` the keys from the node down to the value
// (['interiorEffects', 'over'], ['effectsBelow', 'effects', 0, 'image']), and
// holder[key] the place that holds it, for putting another value there. `test` tells
// a picture value (is_picture unless given: the open worker passes its own markers).
export function pictures_of(node, test = is_picture) {
  const out = [];
  const walk = (holder, key, path) => {
    const v = holder[key];
    if (test(v)) { out.push({ path, value: v, holder, key }); return; }
    if (Array.isArray(v)) for (let k = 0; k < v.length; k++) walk(v, k, path.concat(k));
    else if (is_object(v)) for (const k of Object.keys(v)) walk(v, k, path.concat(k));
  };
  if (is_object(node)) {
    for (const k of Object.keys(node)) if (k !== 'children' && !WORDS.has(k)) walk(node, k, [k]);
  }
  return out;
}

// The members of a node that hold what people write, as [{ holder, key }] (holder[key]
// the value), for readers that must give them back their text.
export function words_of(node) {
  return is_object(node) ? [...WORDS].filter((k) => k in node).map((key) => ({ holder: node, key })) : [];
}

// The pictures of a node that the composite may draw: all but the layers panel's
// thumbnail (which the panel shows as it comes).
export function drawn_pictures_of(node, test) {
  return pictures_of(node, test).filter((p) => p.path[0] !== 'thumbnail');
}

// The picture values of every node, each once.
export function pictures_in(nodes, test) {
  const out = new Set();
  for (const n of nodes) for (const p of pictures_of(n, test)) out.add(p.value);
  return [...out];
}

// Checks a reply of "/parse" (a layer document or a project file) and returns the
// document, or throws an Error whose message is what the user should read.
// Group members that make no tree (an unknown parent, a cycle of parents) leave the
// layer at the top level rather than failing the whole document.
export function from_reply(reply) {
  if (!is_object(reply)) throw new Error('The server answered with something that is not a layer document.');
  if (reply.success === false) {
    throw new Error(typeof reply.error === 'string' && reply.error ? reply.error : 'The import failed.');
  }
  const meta = is_object(reply.layovaProject) ? reply.layovaProject : null;
  if (meta && meta.format !== undefined) {
    const format = Number(meta.format);
    if (!Number.isInteger(format) || format < 1) throw new Error(`This project names an unknown file format ("${meta.format}").`);
    if (format > PROJECT_FORMAT) {
      throw new Error(`This project was saved by a newer Layova (file format ${format}); this version reads formats up to ${PROJECT_FORMAT}.`);
    }
  }
  if (!Array.isArray(reply.layers)) throw new Error('This file holds no layer list ("layers").');
  const width = Number(reply.width);
  const height = Number(reply.height);
  if (!(width > 0 && height > 0)) throw new Error('This file gives no document size ("width", "height").');

  const ids = new Set();
  const unique = (id) => {
    while (ids.has(id)) id += '_dup';
    ids.add(id);
    return id;
  };
  const layers = reply.layers.map((layer, i) => normalise_layer(layer, i));
  for (const l of layers) l.id = unique(l.id);
  const groups = (Array.isArray(reply.groups) ? reply.groups : [])
    .filter(is_object).map((g, i) => normalise_group(g, i));
  for (const g of groups) g.id = unique(g.id);

  // Bits per channel and colour mode of the source document: a 32-bit one
  // composites in linear light. A reply without them is 8-bit.
  const depth = Number(reply.depth);
  const doc = {
    width: Math.round(width), height: Math.round(height), name: '',
    depth: [1, 8, 16, 32].includes(depth) ? depth : 8,
    colorMode: typeof reply.colorMode === 'string' ? reply.colorMode : null,
    // The document's guides ({ direction, position }), shown and snapped to.
    guides: (Array.isArray(reply.guides) ? reply.guides : []).filter((g) => is_object(g) &&
      (g.direction === 'vertical' || g.direction === 'horizontal') && Number.isFinite(g.position))
      .map((g) => ({ direction: g.direction, position: g.position })),
    root: build_tree(layers, groups),
    layers: [], groups: [], index: new Map(),
  };
  reindex(doc);
  // The pictures of a masked group's members hold its mask, cut at the place where
  // they were drawn (`cutAt`: their bounds then and the groups whose masks were cut,
  // kept in projects): the compositor takes those out again while the layer stays
  // there and applies each mask to its group.
  for (const l of doc.layers) {
    if (is_object(l.cutAt)) continue;
    const groups = [];
    for (let g = l.parent === null ? null : doc.index.get(l.parent); g; g = g.parent === null ? null : doc.index.get(g.parent)) {
      if (g.mask) groups.push(g.id);
    }
    if (groups.length) l.cutAt = Object.assign({}, l.bounds, { groups });
  }
  return doc;
}

// Fills in what a hand-made or older project may lack, so the editor can rely on
// every member being there; values that are present are kept as they are.
function normalise_layer(layer, index) {
  if (!is_object(layer)) throw new Error(`Layer ${index + 1} is not an object.`);
  const b = is_object(layer.bounds) ? layer.bounds : {};
  const out = Object.assign({}, layer);
  out.id = typeof layer.id === 'string' && layer.id ? layer.id : `layer_${index}`;
  out.name = layer.name == null ? `Layer ${index + 1}` : String(layer.name);
  out.type = is_object(layer.text) ? 'text' : (layer.type === 'text' || layer.type === 'group' || !layer.type ? 'image' : String(layer.type));
  out.visible = layer.visible !== false;
  out.opacity = clamp01(layer.opacity, 1);
  out.clipping = layer.clipping === true;
  out.blendMode = typeof layer.blendMode === 'string' ? layer.blendMode : 'source-over';
  out.parent = typeof layer.parent === 'string' && layer.parent ? layer.parent : null;
  out.bounds = {
    left: Number(b.left) || 0, top: Number(b.top) || 0,
    width: Math.max(0, Number(b.width) || 0), height: Math.max(0, Number(b.height) || 0),
  };
  out.rotation = Number(layer.rotation) || 0;
  if (layer.knockout !== true) delete out.knockout;
  // An OCR word's image is its box grown by 4 pixels on each side (less at the
  // image's top and left edges) while its bounds are the box itself; the offset of
  // the image is kept with the layer so moving it keeps the picture in place.
  if (!is_object(layer.imageOffset) && /^ocr_/.test(out.id)) {
    out.imageOffset = { x: -Math.min(4, Math.max(0, out.bounds.left)), y: -Math.min(4, Math.max(0, out.bounds.top)) };
  }
  out._is_edited = layer._is_edited === true;
  if (is_object(layer.text)) out.text = copy_value(layer.text);
  if (layer.adjustment !== undefined && !is_object(layer.adjustment)) delete out.adjustment;
  if (is_object(layer.adjustment)) out.adjustment = copy_value(layer.adjustment);
  // Members that hold pictures (the image, its stand-ins, inks, masks) are kept as
  // they are: the compositor, which knows what each means, checks the shape it needs
  // and draws the layer's own image in place of a member it cannot use.
  return out;
}

function normalise_group(g, index) {
  const out = Object.assign({}, g);
  out.id = typeof g.id === 'string' && g.id ? g.id : `group_${index}`;
  out.type = 'group';
  out.name = g.name == null ? `Group ${index + 1}` : String(g.name);
  out.parent = typeof g.parent === 'string' && g.parent ? g.parent : null;
  out.visible = g.visible !== false;
  out.opacity = clamp01(g.opacity, 1);
  out.clipping = g.clipping === true;
  out.blendMode = typeof g.blendMode === 'string' ? g.blendMode : 'source-over';
  out.open = g.open === true;
  out.artboard = is_object(g.artboard) ? copy_value(g.artboard) : null;
  // The group's mask over the canvas (an image, the mask as alpha), or null.
  out.mask = typeof g.mask === 'string' && g.mask ? g.mask : null;
  out.children = [];
  return out;
}

function clamp01(v, fallback) {
  const n = typeof v === 'number' && Number.isFinite(v) ? v : fallback;
  return Math.max(0, Math.min(1, n));
}

// Builds the tree from the layers (topmost first) and their parent ids. A group sits
// where its topmost member sits; a group with no layer in it goes to the top of its
// parent. A parent id that names no group, or a chain of parents that loops, puts the
// node at the top level.
function build_tree(layers, groups) {
  // A group on a loop of parents is no group at all: its members go to the top
  // level. A parent id that names no group puts the node at the top level.
  const all = new Map(groups.map((g) => [g.id, g]));
  const on_loop = (g) => {
    let p = g.parent;
    for (let n = 0; p !== null && n <= groups.length; n++) {
      if (p === g.id) return true;
      const pg = all.get(p);
      if (!pg) return false;
      p = pg.parent;
    }
    return false;
  };
  const looped = new Set(groups.filter(on_loop).map((g) => g.id));
  groups = groups.filter((g) => !looped.has(g.id));
  const by_id = new Map(groups.map((g) => [g.id, g]));
  for (const g of groups) if (g.parent !== null && !by_id.has(g.parent)) g.parent = null;
  const root = [];
  const placed = new Set();
  const container = (group_id) => (group_id === null ? root : by_id.get(group_id).children);
  const place = (g) => {
    if (placed.has(g.id)) return;
    if (g.parent !== null) place(by_id.get(g.parent));
    placed.add(g.id);
    container(g.parent).push(g);
  };
  for (const layer of layers) {
    if (layer.parent !== null && !by_id.has(layer.parent)) layer.parent = null;
    if (layer.parent !== null) place(by_id.get(layer.parent));
    container(layer.parent).push(layer);
  }
  // Groups without layers: at the top of their parent, in the order listed.
  const next_slot = new Map();
  const place_top = (g) => {
    if (placed.has(g.id)) return;
    if (g.parent !== null) place_top(by_id.get(g.parent));
    placed.add(g.id);
    const list = container(g.parent);
    const at = next_slot.get(list) || 0;
    list.splice(at, 0, g);
    next_slot.set(list, at + 1);
  };
  for (const g of groups) place_top(g);
  return root;
}

// Rebuilds the derived lists after a change of structure: `layers` (every layer,
// topmost first, as the flat layer document lists them), `groups` (outer groups
// first) and the index of nodes by id. Parent ids are made to match the tree.
export function reindex(doc) {
  doc.layers = [];
  doc.groups = [];
  doc.index = new Map();
  const visit = (nodes, parent) => {
    for (const n of nodes) {
      n.parent = parent;
      doc.index.set(n.id, n);
      if (is_group(n)) {
        doc.groups.push(n);
        visit(n.children, n.id);
      } else {
        doc.layers.push(n);
      }
    }
  };
  visit(doc.root, null);
}

export function find(doc, id) {
  return (doc && id != null && doc.index.get(id)) || null;
}

// The list that holds the node: the root or its group's children.
export function siblings(doc, node) {
  const p = node.parent !== null ? find(doc, node.parent) : null;
  return p ? p.children : doc.root;
}

// The node's enclosing groups, innermost first.
export function ancestors(doc, node) {
  const out = [];
  let p = node.parent !== null ? find(doc, node.parent) : null;
  while (p) {
    out.push(p);
    p = p.parent !== null ? find(doc, p.parent) : null;
  }
  return out;
}

// Shown when the node and all its enclosing groups are shown.
export function shown(doc, node) {
  return node.visible && ancestors(doc, node).every((g) => g.visible);
}

// The node and, for a group, everything inside it.
export function descendants(node) {
  const out = [node];
  if (is_group(node)) for (const c of node.children) out.push(...descendants(c));
  return out;
}

// The blend mode the page composites with (see blend-modes.js).
export function mode_of(node) {
  return blend_name(node);
}

// A copy of plain data: objects and arrays are copied, strings (the large image data)
// are shared. A group's children are left out: the tree's shape is kept by commands.
export function copy_value(v) {
  if (Array.isArray(v)) return v.map(copy_value);
  if (is_object(v)) {
    const out = {};
    for (const k of Object.keys(v)) out[k] = copy_value(v[k]);
    return out;
  }
  return v;
}

export function copy_node(node) {
  const out = {};
  for (const k of Object.keys(node)) if (k !== 'children') out[k] = copy_value(node[k]);
  return out;
}

// The project file: a layer document (layers topmost first, each naming its parent)
// with the groups and the edits. "/parse" hands it back unchanged, so opening it
// restores this very state; a reader that knows no groups still sees every layer.
export function to_project(doc, version) {
  const strip = (n) => {
    const out = Object.assign({}, n);
    delete out.children;
    return out;
  };
  return {
    success: true,
    width: doc.width,
    height: doc.height,
    depth: doc.depth,
    ...(doc.colorMode ? { colorMode: doc.colorMode } : {}),
    ...(doc.guides && doc.guides.length ? { guides: doc.guides } : {}),
    layers: doc.layers.map(strip),
    groups: doc.groups.map(strip),
    layovaProject: { format: PROJECT_FORMAT, version: version || '', name: doc.name || '' },
  };
}
