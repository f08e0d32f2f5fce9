// The side panels: the layers panel (the tree of groups and layers, one row per node,
// with visibility, thumbnails, selection, renaming, folders that open and close, and
// reordering by drag) and the properties of the selected node. Every change goes
// through the commands; a change updates only the rows of the ids it names, and the
// list is rebuilt only when the tree's shape changed.

import { is_group, is_picture, descendants, find, shown, mode_of } from './document.js';
import { GROUP_MODES, blend_label, blend_members } from './blend-modes.js';
import { normalise_rotation, layer_box, can_resize, is_locked, resize_members } from './geometry.js';
import { is_live_text } from './text-draw.js';
import { live_text_thumbnail } from './text-panel.js';
import { layers_of, locked_layer, selection_rect, move_layers } from './selection.js';
import { rows_for } from './layer-search.js';
import { move_selection } from './grouping.js';

const $ = (id) => document.getElementById(id);

const EYE_OPEN = '<svg viewBox="0 0 24 24" width="16" height="16"><path fill="currentColor" d="M12 5C6.5 5 2.7 9.1 1.5 12c1.2 2.9 5 7 10.5 7s9.3-4.1 10.5-7C21.3 9.1 17.5 5 12 5zm0 11.5A4.5 4.5 0 1 1 12 7.5a4.5 4.5 0 0 1 0 9zm0-7a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z"/></svg>';
const EYE_SHUT = '<svg viewBox="0 0 24 24" width="16" height="16"><path fill="currentColor" d="M2.1 3.5 3.5 2.1l18.4 18.4-1.4 1.4-3.3-3.3A11.6 11.6 0 0 1 12 19C6.5 19 2.7 14.9 1.5 12c.6-1.5 1.9-3.3 3.7-4.7L2.1 3.5zM12 5c5.5 0 9.3 4.1 10.5 7-.5 1.3-1.5 2.7-2.8 4l-3.5-3.5a4.5 4.5 0 0 0-5.7-5.7L8.3 4.6C9.4 4.2 10.7 5 12 5z"/></svg>';
const ICON_TEXT = '<svg viewBox="0 0 24 24" width="14" height="14"><path fill="currentColor" d="M4 4h16v4h-2V6h-5v12h2v2H9v-2h2V6H6v2H4z"/></svg>';
const ICON_IMAGE = '<svg viewBox="0 0 24 24" width="14" height="14"><path fill="currentColor" d="M3 4h18v16H3V4zm2 2v9.6l4-4 3 3 2-2 5 5V6H5zm11 1.5a2 2 0 1 1 0 4 2 2 0 0 1 0-4z"/></svg>';
const ICON_FOLDER = '<svg viewBox="0 0 24 24" width="14" height="14"><path fill="currentColor" d="M2 5h8l2 2h10v13H2V5zm2 4v9h16V9H4z"/></svg>';
const ICON_ADJUST = '<svg viewBox="0 0 24 24" width="14" height="14"><path fill="currentColor" d="M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm0 2v16a8 8 0 0 1 0-16z"/></svg>';

// Labels of adjustment kinds for the panel.
export const ADJUSTMENT_LABELS = {
  brightnessContrast: 'Brightness/Contrast', levels: 'Levels', curves: 'Curves', exposure: 'Exposure',
  vibrance: 'Vibrance', hueSaturation: 'Hue/Saturation', colorBalance: 'Color Balance',
  blackWhite: 'Black & White', photoFilter: 'Photo Filter', channelMixer: 'Channel Mixer',
  invert: 'Invert', posterize: 'Posterize', threshold: 'Threshold', gradientMap: 'Gradient Map',
  selectiveColor: 'Selective Color', colorLookup: 'Color Lookup',
};

// app: { state, commands, select(id), selected_node(), click_row(id, event), selected_ids() }
export function create_panels(app) {
  const { state, commands } = app;
  const list = $('layers');
  const rows = new Map();        // id -> li
  const thumbs = new Map();      // layer id -> { key, el }
  let drag_row_id = null;
  let search_query = '';
  const search = $('layer-search');
  search.addEventListener('input', () => { search_query = search.value; rebuild(); });
  search.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && search.value) { search.value = ''; search_query = ''; rebuild(); e.stopPropagation(); }
  });

  // ---------- Layers panel ----------

  function rebuild() {
    list.textContent = '';
    rows.clear();
    const doc = state.doc;
    $('layer-count').textContent = doc ? String(doc.layers.length) : '';
    if (!doc) { thumbs.clear(); return; }
    // A search shows its matches inside their groups, open or closed.
    const keep = rows_for(doc, search_query);
    const visit = (nodes, depth) => {
      nodes.forEach((node, i) => {
        if (keep && !keep.has(node.id)) return;
        const li = make_row(node, depth, nodes[i + 1]);
        rows.set(node.id, li);
        list.appendChild(li);
        if (is_group(node) && (node.open || keep)) visit(node.children, depth + 1);
      });
    };
    visit(doc.root, 0);
    if (keep) $('layer-count').textContent = `${[...keep].filter((id) => !is_group(find(doc, id))).length} of ${doc.layers.length}`;
    for (const id of thumbs.keys()) if (!doc.index.has(id)) thumbs.delete(id);
  }

  // Updates the rows of the given ids in place; a row not in the list is skipped.
  function update(change) {
    const doc = state.doc;
    if (!doc) return rebuild();
    if (change.structure) return rebuild();
    for (const id of change.ids) {
      const old = rows.get(id);
      const node = find(doc, id);
      if (!old || !node) continue;
      const sibs = node.parent ? find(doc, node.parent).children : doc.root;
      const li = make_row(node, Number(old.dataset.depth) || 0, sibs[sibs.indexOf(node) + 1]);
      old.replaceWith(li);
      rows.set(id, li);
      // A group's members show as hidden or not with it.
      if (is_group(node)) for (const d of descendants(node)) mark_hidden(d);
    }
  }

  function mark_hidden(node) {
    const li = rows.get(node.id);
    if (li) li.classList.toggle('hidden-layer', !shown(state.doc, node));
  }

  function show_selection(old_id, new_id) {
    // A node picked on the canvas inside closed folders opens them.
    const node = new_id && state.doc ? find(state.doc, new_id) : null;
    if (node && !rows.has(new_id)) {
      for (let p = node.parent && find(state.doc, node.parent); p; p = p.parent && find(state.doc, p.parent)) p.open = true;
      rebuild();
    }
    const ids = new Set(app.selected_ids());
    for (const [id, li] of rows) li.classList.toggle('selected', ids.has(id));
    const b = rows.get(new_id);
    if (b && node && b.scrollIntoView) b.scrollIntoView({ block: 'nearest' });
  }

  function thumbnail(layer) {
    if (is_live_text(layer)) return live_text_thumbnail(layer, 80);
    const src = layer.thumbnail || layer.image;
    if (typeof src !== 'string' || !is_picture(src)) return null;
    const cached = thumbs.get(layer.id);
    if (cached && cached.key === src) return cached.el;
    const img = document.createElement('img');
    img.src = src;
    img.alt = '';
    thumbs.set(layer.id, { key: src, el: img });
    return img;
  }

  function meta_text(node) {
    const bits = [];
    const mode = mode_of(node);
    if (mode !== 'source-over' && mode !== 'pass-through') bits.push(blend_label(mode));
    if (node.opacity < 1) bits.push(`${Math.round(node.opacity * 100)} %`);
    if (node.clipping) bits.push('clipped');
    if (node.type === 'text' && node._is_edited) bits.push('edited');
    if (node.type === 'text' && node.text && Array.isArray(node.text.missingFonts) && node.text.missingFonts.length) bits.push('font missing');
    if (is_group(node) && node.artboard) bits.push('artboard');
    return bits.join(' · ');
  }

  function make_row(node, depth, below) {
    const group = is_group(node);
    const li = document.createElement('li');
    li.className = group ? 'layer group' : 'layer';
    li.dataset.id = node.id;
    li.dataset.depth = String(depth);
    li.style.setProperty('--depth', String(depth));
    li.draggable = true;
    if (app.selected_ids().includes(node.id)) li.classList.add('selected');
    if (!shown(state.doc, node)) li.classList.add('hidden-layer');
    if (node.clipping && below) li.classList.add('clipped');

    const eye = document.createElement('button');
    eye.className = 'eye';
    eye.title = node.visible ? (group ? 'Hide group' : 'Hide layer') : (group ? 'Show group' : 'Show layer');
    eye.setAttribute('aria-label', eye.title);
    eye.innerHTML = node.visible ? EYE_OPEN : EYE_SHUT;
    eye.addEventListener('click', (e) => {
      e.stopPropagation();
      // The eye of a selected row shows or hides the whole selection.
      const sel = app.selected_ids();
      const ids = sel.includes(node.id) ? sel : [node.id];
      const visible = !node.visible;
      commands.run(null, ids, (doc) => { for (const id of ids) { const n = find(doc, id); if (n) n.visible = visible; } });
      commands.seal();
    });

    const thumb = document.createElement('span');
    thumb.className = 'thumb';
    const kind = document.createElement('span');
    if (group) {
      const twisty = document.createElement('button');
      twisty.className = 'twisty';
      twisty.title = node.open ? 'Close group' : 'Open group';
      twisty.setAttribute('aria-expanded', node.open ? 'true' : 'false');
      twisty.textContent = node.open ? '▾' : '▸';
      twisty.addEventListener('click', (e) => {
        e.stopPropagation();
        node.open = !node.open;  // how the panel shows the group, not an edit
        rebuild();
      });
      thumb.appendChild(twisty);
      kind.className = 'kind kind-group';
      kind.title = node.artboard ? 'Artboard' : 'Group';
      kind.innerHTML = ICON_FOLDER;
    } else if (node.adjustment) {
      kind.className = 'kind kind-adjustment';
      kind.title = `Adjustment: ${ADJUSTMENT_LABELS[node.adjustment.kind] || node.adjustment.kind}`;
      kind.innerHTML = ICON_ADJUST;
    } else {
      const t = thumbnail(node);
      if (t) thumb.appendChild(t);
      kind.className = `kind ${node.type === 'text' ? 'kind-text' : 'kind-image'}`;
      kind.title = node.type === 'text' ? 'Text layer' : 'Image layer';
      kind.innerHTML = node.type === 'text' ? ICON_TEXT : ICON_IMAGE;
    }

    const info = document.createElement('span');
    info.className = 'info';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = node.name;
    name.title = node.name;
    const meta = document.createElement('span');
    meta.className = 'meta';
    meta.textContent = node.adjustment
      ? [ADJUSTMENT_LABELS[node.adjustment.kind] || String(node.adjustment.kind), meta_text(node)].filter(Boolean).join(' · ')
      : meta_text(node);
    info.append(name, meta);

    li.append(eye, thumb, kind, info);
    li.addEventListener('click', (e) => app.click_row(node.id, e));
    li.addEventListener('dblclick', () => rename_inline(node.id, name));
    li.addEventListener('dragstart', (e) => {
      drag_row_id = node.id;
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/x-layova-layer', node.id);
      li.classList.add('dragging');
    });
    li.addEventListener('dragend', () => {
      drag_row_id = null;
      clear_drop_marks();
    });
    const drop_place = (e) => {
      const r = li.getBoundingClientRect();
      const y = (e.clientY - r.top) / r.height;
      if (group && node.open && y >= 0.5) return 'inside';
      return y < 0.5 ? 'before' : 'after';
    };
    li.addEventListener('dragover', (e) => {
      if (!drag_row_id) return;
      e.preventDefault();
      clear_drop_marks();
      li.classList.add(`drop-${drop_place(e)}`);
    });
    li.addEventListener('drop', (e) => {
      if (!drag_row_id) return;
      e.preventDefault();
      e.stopPropagation();
      const where = drop_place(e);
      const id = drag_row_id;
      drag_row_id = null;
      clear_drop_marks();
      // A selected row drags the whole selection with it.
      const sel = app.selected_ids();
      if (sel.length > 1 && sel.includes(id)) move_selection({ state, commands }, sel, node.id, where);
      else if (id !== node.id) commands.move(id, node.id, where);
      commands.seal();
    });
    return li;
  }

  function clear_drop_marks() {
    for (const el of document.querySelectorAll('.drop-before, .drop-after, .drop-inside, .dragging')) {
      el.classList.remove('drop-before', 'drop-after', 'drop-inside', 'dragging');
    }
  }

  function rename_inline(id, name_el) {
    const node = find(state.doc, id);
    if (!node) return;
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'rename';
    input.value = node.name;
    name_el.replaceWith(input);
    input.focus();
    input.select();
    let done = false;
    const finish = (keep) => {
      if (done) return;
      done = true;
      const live = find(state.doc, id);
      if (keep && live && input.value !== live.name) {
        commands.set('rename', id, { name: input.value });
        commands.seal();
      } else {
        update({ ids: new Set([id]), structure: false });
      }
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') finish(true);
      if (e.key === 'Escape') finish(false);
      e.stopPropagation();
    });
    input.addEventListener('blur', () => finish(true));
    input.addEventListener('click', (e) => e.stopPropagation());
  }

  // ---------- Properties panel ----------

  function fill_blend_select() {
    const sel = $('prop-blend');
    for (const mode of GROUP_MODES) {
      const o = document.createElement('option');
      o.value = mode;
      o.textContent = blend_label(mode);
      sel.appendChild(o);
    }
  }

  function refresh_properties() {
    const node = app.selected_node();
    $('no-selection').hidden = !!node;
    $('properties').hidden = !node;
    if (!node) return;
    const group = is_group(node);
    for (const el of document.querySelectorAll('#properties .layer-only')) el.hidden = group;
    $('prop-blend').querySelector('option[value="pass-through"]').hidden = !group;
    const set = (id, v) => { const el = $(id); if (document.activeElement !== el) el.value = v; };
    set('prop-name', node.name);
    set('prop-opacity', Math.round(node.opacity * 100));
    set('prop-opacity-number', Math.round(node.opacity * 100));
    $('prop-blend').value = mode_of(node);
    $('prop-visible').checked = node.visible;
    // A group or several nodes show the place of the box they cover, and move as one.
    const ids = app.selected_ids();
    if (group || ids.length > 1) {
      const r = selection_rect(state.doc, app.images, ids);
      set('prop-x', r ? r.left : 0);
      set('prop-y', r ? r.top : 0);
      const locked = !r || !!locked_layer(state.doc, ids);
      for (const id of ['prop-x', 'prop-y']) $(id).disabled = locked;
    }
    if (group) return;
    if (ids.length <= 1) {
      set('prop-x', node.bounds.left);
      set('prop-y', node.bounds.top);
    }
    const box = layer_box(node, app.images);
    set('prop-width', Math.round(box.width));
    set('prop-height', Math.round(box.height));
    const locked = is_locked(state.doc, node);
    $('prop-locked').checked = locked;
    if (ids.length <= 1) for (const id of ['prop-x', 'prop-y']) $(id).disabled = locked;
    for (const id of ['prop-width', 'prop-height']) $(id).disabled = locked || !can_resize(node);
    set('prop-rotation', node.rotation || 0);
    $('prop-clipping').checked = node.clipping;
  }

  // Binds an input of the properties panel to a change of the selected node.
  // Discrete controls (toggles, selects) make one undo step per change; typing and
  // sliding fold into one step until the control is left.
  function bind(id, event, key, apply, discrete) {
    $(id).addEventListener(event, (e) => {
      const node = app.selected_node();
      if (!node) return;
      if ((id === 'prop-x' || id === 'prop-y') && (is_group(node) || app.selected_ids().length > 1)) {
        move_selection_to(id === 'prop-x' ? 'left' : 'top', Math.round(Number(e.target.value) || 0));
        return;
      }
      commands.update(`${key}:${node.id}`, node.id, (n) => apply(n, e.target));
      if (discrete) commands.seal();
    });
  }

  // Moves the selection so that its box's `side` (left or top) lies at v.
  function move_selection_to(side, v) {
    const ids = app.selected_ids();
    const r = selection_rect(state.doc, app.images, ids);
    if (!r || locked_layer(state.doc, ids)) return;
    const d = v - r[side];
    if (d) move_layers(commands, layers_of(state.doc, ids), side === 'left' ? d : 0, side === 'top' ? d : 0, `position:${side}`);
  }

  function bind_properties() {
    bind('prop-name', 'input', 'name', (n, el) => { n.name = el.value; });
    bind('prop-x', 'input', 'x', (n, el) => { n.bounds.left = Math.round(Number(el.value) || 0); });
    bind('prop-y', 'input', 'y', (n, el) => { n.bounds.top = Math.round(Number(el.value) || 0); });
    bind('prop-rotation', 'input', 'rotation', (n, el) => { n.rotation = normalise_rotation(Number(el.value) || 0); });
    const opacity = (n, el) => { n.opacity = Math.max(0, Math.min(100, Number(el.value) || 0)) / 100; };
    bind('prop-opacity', 'input', 'opacity', opacity);
    bind('prop-opacity-number', 'input', 'opacity', opacity);
    bind('prop-blend', 'change', 'blend', (n, el) => Object.assign(n, blend_members(el.value)), true);
    bind('prop-visible', 'change', 'visible', (n, el) => { n.visible = el.checked; }, true);
    bind('prop-clipping', 'change', 'clipping', (n, el) => { n.clipping = el.checked; }, true);
    bind('prop-locked', 'change', 'locked', (n, el) => { n.locked = el.checked; }, true);
    // Width and height stretch the layer; its turned top-left corner stays in place.
    const resize = (axis) => (n, el) => {
      const v = Math.round(Number(el.value));
      if (!(v >= 1) || !can_resize(n)) return;
      const box = layer_box(n, app.images);
      const natural = (app.images && app.images.size(n)) || { width: n.bounds.width, height: n.bounds.height };
      const m = resize_members(n, box, natural, 2, axis === 'w' ? v : box.width, axis === 'h' ? v : box.height);
      n.bounds.left = m.left;
      n.bounds.top = m.top;
      n.scaleX = m.scaleX;
      n.scaleY = m.scaleY;
    };
    bind('prop-width', 'input', 'width', resize('w'));
    bind('prop-height', 'input', 'height', resize('h'));
    for (const id of ['prop-name', 'prop-x', 'prop-y', 'prop-width', 'prop-height', 'prop-rotation', 'prop-opacity', 'prop-opacity-number']) {
      $(id).addEventListener('change', () => commands.seal());
    }
  }

  fill_blend_select();
  bind_properties();
  // Empties the list while a new document's composite is drawn first.
  function clear() {
    list.textContent = '';
    rows.clear();
  }

  return { rebuild, clear, update, show_selection, refresh_properties };
}
