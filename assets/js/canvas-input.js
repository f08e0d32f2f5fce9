// What the user does on the canvas and the keyboard: picking a layer with a click,
// moving it by dragging or with the arrow keys, turning it by its handle, panning,
// zooming with the wheel, and the editor's keyboard shortcuts.

import { layer_at, normalise_rotation, layer_box, can_resize, is_locked, drag_size, resize_members } from './geometry.js';
import { layers_of, locked_layer, locked_message, selection_rect, layer_beneath, move_layers, start_places, layers_in_rect } from './selection.js';
import { snap_lines, snap_shift, SNAP_REACH } from './snapping.js';
import { RULER_SIZE } from './view.js';

const PICK_REACH = 4;    // screen pixels around a click that still pick a layer's pixels
const HANDLE_REACH = 7;  // screen pixels around a resize handle that grab it

// app: { state, view, images, commands, select(id), selected_layer(), selected_ids(),
//        select_many(ids, primary), undo(), redo(), delete_selected(), save(),
//        open_dialog(), focus_text(), flash(text), clipboard (clipboard.js),
//        context_menu(x, y), group() }
export function bind_canvas_input(app) {
  const { state, view, images, commands } = app;
  const canvas = view.element;
  const pointer = document.getElementById('status-pointer');
  let drag = null;
  let space_held = false;

  // The corner (0 top left, clockwise) whose resize handle is at (sx, sy), or -1.
  const near_corner = (layer, sx, sy) => {
    if (!can_resize(layer) || is_locked(state.doc, layer)) return -1;
    return view.selection(layer).corners.findIndex((c) => Math.abs(c.x - sx) <= HANDLE_REACH && Math.abs(c.y - sy) <= HANDLE_REACH);
  };

  const pick = (p) => layer_at(state.doc, images, p.x, p.y, PICK_REACH / view.zoom());

  const near_handle = (layer, sx, sy) => {
    const g = view.selection(layer);
    return Math.hypot(sx - g.handle.x, sy - g.handle.y) <= 8 ? g : null;
  };

  canvas.addEventListener('mousedown', (e) => {
    if (!state.doc || state.busy) return;
    canvas.focus();
    const r = canvas.getBoundingClientRect();
    const sx = e.clientX - r.left;
    const sy = e.clientY - r.top;
    if (e.button === 1 || space_held) {
      drag = { kind: 'pan', sx: e.clientX, sy: e.clientY, from: view.pan() };
      e.preventDefault();
      return;
    }
    // A press on a ruler drags out a new guide: horizontal from the top one, vertical
    // from the left one; it lands where the button is let go over the view.
    if (e.button === 0 && (sy < RULER_SIZE || sx < RULER_SIZE)) {
      drag = { kind: 'guide', direction: sy < RULER_SIZE ? 'horizontal' : 'vertical' };
      e.preventDefault();
      return;
    }
    if (e.button !== 0) return;
    const sel = app.selected_layer();
    const corner = sel ? near_corner(sel, sx, sy) : -1;
    if (corner >= 0) {
      commands.seal();
      const box = layer_box(sel, images);
      const natural = images.size(sel) || { width: sel.bounds.width, height: sel.bounds.height };
      drag = { kind: 'resize', id: sel.id, corner, box, natural, rotation: sel.rotation || 0, bounds: Object.assign({}, sel.bounds) };
      return;
    }
    const g = sel && near_handle(sel, sx, sy);
    if (g) {
      commands.seal();
      drag = { kind: 'rotate', id: sel.id, start: sel.rotation || 0, a0: Math.atan2(sy - g.centre.y, sx - g.centre.x), centre: g.centre };
      return;
    }
    const p = view.to_doc(e.clientX, e.clientY);
    // Ctrl (Cmd) or Alt reaches the layer under the pointer through those above it.
    if (e.ctrlKey || e.metaKey || e.altKey) {
      const below = layer_beneath(state.doc, images, p.x, p.y, PICK_REACH / view.zoom(), state.selected_id);
      if (below) {
        app.select(below.id);
        start_move(p, [below.id], null);
      }
      e.preventDefault();
      return;
    }
    const hit = pick(p);
    // Shift: a click adds the layer under the pointer to the selection or takes it
    // out; a drag draws a rectangle that adds the layers it touches.
    if (e.shiftKey) {
      drag = { kind: 'marquee', x0: p.x, y0: p.y, sx: e.clientX, sy: e.clientY, base: app.selected_ids(), hit, moved: false };
      return;
    }
    // A press inside the selection's box drags the selection, even where other layers
    // cover it; a click there without a move still picks the layer under the pointer.
    const ids = app.selected_ids();
    const box = ids.length ? selection_rect(state.doc, images, ids) : null;
    if (box && p.x >= box.left && p.x < box.right && p.y >= box.top && p.y < box.bottom) {
      start_move(p, ids, hit);
      return;
    }
    if (hit) {
      app.select(hit.id);
      start_move(p, [hit.id], null);
    } else {
      if (state.selected_id) app.select(null);
      drag = { kind: 'pan', sx: e.clientX, sy: e.clientY, from: view.pan() };
    }
  });

  // A move of the nodes `ids` from document point p; `pick_on_click`: the layer a
  // click without a move selects.
  function start_move(p, ids, pick_on_click) {
    commands.seal();
    const layers = layers_of(state.doc, ids);
    const locked = locked_layer(state.doc, ids);
    drag = { kind: 'move', x0: p.x, y0: p.y, layers, from: start_places(layers), moved: false, locked, pick_on_click };
    // What the moved box may snap to, as things stand when the drag begins.
    drag.box = selection_rect(state.doc, images, layers.map((l) => l.id));
    drag.lines = drag.box ? snap_lines(state.doc, images, new Set(layers.map((l) => l.id))) : null;
    // The quick picture of a drag is made for one layer at a time.
    drag.single = layers.length === 1 ? layers[0].id : null;
    if (!locked && drag.single) view.prepare_drag(drag.single);
  }

  window.addEventListener('mousemove', (e) => {
    if (state.doc) {
      const p = view.to_doc(e.clientX, e.clientY);
      const inside = p.x >= 0 && p.y >= 0 && p.x < state.doc.width && p.y < state.doc.height;
      pointer.textContent = inside ? `x ${Math.floor(p.x)}, y ${Math.floor(p.y)}` : '';
    }
    if (!drag) return;
    if (drag.kind === 'pan') {
      view.pan_to(drag.from.x + e.clientX - drag.sx, drag.from.y + e.clientY - drag.sy);
    } else if (drag.kind === 'move') {
      const p = view.to_doc(e.clientX, e.clientY);
      let dx = Math.round(p.x - drag.x0);
      let dy = Math.round(p.y - drag.y0);
      if (!drag.moved && !dx && !dy) return;
      // Snapped to the nearest guide, canvas edge or layer edge; Shift moves freely.
      if (drag.lines && !e.shiftKey) {
        const b = drag.box;
        const s = snap_shift({ left: b.left + dx, top: b.top + dy, right: b.right + dx, bottom: b.bottom + dy }, drag.lines, SNAP_REACH / view.zoom());
        dx += s.dx;
        dy += s.dy;
      }
      if (drag.locked) {
        if (!drag.told) app.flash(locked_message(drag.locked));
        drag.told = true;
        return;
      }
      drag.moved = true;
      state.moving_id = drag.single;
      move_layers(commands, drag.layers, dx, dy, 'drag-move', drag.from);
    } else if (drag.kind === 'marquee') {
      if (!drag.moved && Math.hypot(e.clientX - drag.sx, e.clientY - drag.sy) < 4) return;
      drag.moved = true;
      const p = view.to_doc(e.clientX, e.clientY);
      const r = { left: Math.min(p.x, drag.x0), top: Math.min(p.y, drag.y0), right: Math.max(p.x, drag.x0), bottom: Math.max(p.y, drag.y0) };
      state.marquee = r;
      const touched = layers_in_rect(state.doc, images, r).filter((l) => !is_locked(state.doc, l));
      const ids = [...new Set([...drag.base, ...touched.map((l) => l.id)])];
      app.select_many(ids, ids.length ? ids[ids.length - 1] : null);
    } else if (drag.kind === 'resize') {
      const layer = app.selected_layer();
      if (!layer || layer.id !== drag.id) return;
      // Measured against the box as it was when the drag began, so the anchor stays put.
      const start = Object.assign({}, layer, { bounds: drag.bounds, rotation: drag.rotation });
      const size = drag_size(start, drag.box, drag.corner, view.to_doc(e.clientX, e.clientY), e.shiftKey);
      const m = resize_members(start, drag.box, drag.natural, drag.corner, size.width, size.height);
      state.moving_id = drag.id;
      commands.update('drag-resize', drag.id, (l) => {
        l.bounds.left = m.left;
        l.bounds.top = m.top;
        l.scaleX = m.scaleX;
        l.scaleY = m.scaleY;
      });
    } else if (drag.kind === 'rotate') {
      const r = canvas.getBoundingClientRect();
      const a = Math.atan2(e.clientY - r.top - drag.centre.y, e.clientX - r.left - drag.centre.x);
      let deg = drag.start + ((a - drag.a0) * 180) / Math.PI;
      if (e.shiftKey) deg = Math.round(deg / 15) * 15;
      deg = normalise_rotation(deg);
      const layer = app.selected_layer();
      if (layer && layer.id === drag.id && deg !== layer.rotation) {
        state.moving_id = drag.id;
        commands.set('drag-rotate', drag.id, { rotation: deg });
      }
    }
  });

  window.addEventListener('mouseup', (e) => {
    if (drag && drag.kind === 'guide' && state.doc) {
      const r = canvas.getBoundingClientRect();
      const over = e.clientX - r.left >= RULER_SIZE && e.clientY - r.top >= RULER_SIZE && e.clientX < r.right && e.clientY < r.bottom;
      if (over) {
        const p = view.to_doc(e.clientX, e.clientY);
        if (!Array.isArray(state.doc.guides)) state.doc.guides = [];
        state.doc.guides.push({ direction: drag.direction, position: Math.round(drag.direction === 'vertical' ? p.x : p.y) });
        view.request_render();
      }
    }
    if (drag && drag.kind === 'move' && !drag.moved && drag.pick_on_click && drag.pick_on_click.id !== state.selected_id) {
      app.select(drag.pick_on_click.id);
    }
    if (drag && drag.kind === 'marquee' && !drag.moved && drag.hit) {
      const ids = drag.base;
      if (ids.includes(drag.hit.id)) {
        const rest = ids.filter((id) => id !== drag.hit.id);
        app.select_many(rest, rest[rest.length - 1] || null);
      } else app.select_many([...ids, drag.hit.id], drag.hit.id);
    }
    if (drag) commands.seal();
    if (state.marquee) { state.marquee = null; view.request_render(); }
    drag = null;
    // The view showed quick pictures during the drag: now the exact one.
    if (state.moving_id) {
      state.moving_id = null;
      view.request_render();
    }
  });

  canvas.addEventListener('wheel', (e) => {
    if (!state.doc) return;
    e.preventDefault();
    const r = canvas.getBoundingClientRect();
    const factor = Math.exp(-e.deltaY * (e.deltaMode === 1 ? 0.05 : 0.0015));
    view.set_zoom(view.zoom() * factor, e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });

  // A right click acts on the layer under the pointer, or on the selection when it is one of them.
  canvas.addEventListener('contextmenu', (e) => {
    if (!state.doc || state.busy) return;
    e.preventDefault();
    drag = null;
    const hit = pick(view.to_doc(e.clientX, e.clientY));
    if (hit && !app.selected_ids().includes(hit.id)) app.select(hit.id);
    app.context_menu(e.clientX, e.clientY);
  });

  canvas.addEventListener('dblclick', () => {
    const layer = app.selected_layer();
    if (layer && layer.type === 'text') app.focus_text();
  });

  canvas.addEventListener('mousemove', (e) => {
    if (!state.doc || drag) return;
    if (space_held) { canvas.style.cursor = 'grab'; return; }
    const sel = app.selected_layer();
    const r = canvas.getBoundingClientRect();
    const corner = sel ? near_corner(sel, e.clientX - r.left, e.clientY - r.top) : -1;
    if (corner >= 0) {
      canvas.style.cursor = corner % 2 ? 'nesw-resize' : 'nwse-resize';
      return;
    }
    if (sel && near_handle(sel, e.clientX - r.left, e.clientY - r.top)) {
      canvas.style.cursor = 'crosshair';
      return;
    }
    const p = view.to_doc(e.clientX, e.clientY);
    const hit = pick(p);
    canvas.style.cursor = hit && !is_locked(state.doc, hit) ? 'move' : 'default';
  });

  function in_field(target) {
    if (!target) return false;
    const tag = target.tagName;
    if (tag === 'TEXTAREA' || tag === 'SELECT' || target.isContentEditable) return true;
    if (tag !== 'INPUT') return false;
    return !['checkbox', 'range', 'button', 'color'].includes(target.type);
  }

  document.addEventListener('keydown', (e) => {
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (mod && key === 's') { e.preventDefault(); app.save(); return; }
    if (mod && key === 'o') { e.preventDefault(); app.open_dialog(); return; }
    if (in_field(e.target)) {
      if (e.key === 'Escape') e.target.blur();
      return;
    }
    if (mod && key === 'z') { e.preventDefault(); if (e.shiftKey) app.redo(); else app.undo(); return; }
    if (mod && key === 'y') { e.preventDefault(); app.redo(); return; }
    if (mod && key === '0') { e.preventDefault(); view.zoom_fit(); return; }
    if (mod && key === '1') { e.preventDefault(); view.zoom_actual(); return; }
    if (mod && (key === '=' || key === '+')) { e.preventDefault(); view.zoom_step(1); return; }
    if (mod && key === '-') { e.preventDefault(); view.zoom_step(-1); return; }
    const clip = { c: 'copy', x: 'cut', v: 'paste', j: 'duplicate' }[key];
    if (mod && clip && !e.shiftKey && !e.altKey) { e.preventDefault(); app.clipboard[clip](); return; }
    if (mod && key === 'g' && !e.shiftKey) { e.preventDefault(); app.group(); return; }
    if (mod) return;
    if (key === 'Delete' || key === 'Backspace') { e.preventDefault(); app.delete_selected(); return; }
    if (key === 'Escape') { app.select(null); return; }
    if (key === ' ') { space_held = true; e.preventDefault(); return; }
    const step = e.shiftKey ? 10 : 1;
    const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    const ids = app.selected_ids();
    const layers = state.doc ? layers_of(state.doc, ids) : [];
    if (moves[key] && layers.length) {
      e.preventDefault();
      const locked = locked_layer(state.doc, ids);
      if (locked) {
        app.flash(locked_message(locked));
        return;
      }
      const [dx, dy] = moves[key];
      move_layers(commands, layers, dx, dy, 'nudge');
    }
  });

  document.addEventListener('keyup', (e) => {
    if (e.key === ' ') space_held = false;
    if (e.key.startsWith('Arrow')) commands.seal();
  });

  canvas.tabIndex = 0;
}
