// The canvas on screen: zoom and pan (kept here alone: others ask the view to change
// them), the backdrop behind transparent pixels, the compositor's picture scaled into
// place, and the selection outline with its rotate handle. Drawing waits for the next
// animation frame and happens once per frame.

import { layer_box, selection_geometry, can_resize, is_locked } from './geometry.js';
import { guides_of } from './snapping.js';

const ZOOM_STEPS = [0.05, 0.1, 0.125, 0.25, 0.333, 0.5, 0.667, 1, 1.5, 2, 3, 4, 6, 8, 12, 16, 24, 32];
// How wide the rulers along the view's top and left are, in CSS pixels.
export const RULER_SIZE = 16;
const NEAREST_FROM_ZOOM = 2;  // the zoom from which pixels are enlarged as squares
export const HANDLE_DISTANCE = 28;  // screen pixels from the box's top edge to the rotate handle
// Compositing time per frame before the rest waits for the next frame (a band of rows
// or a node at least is composited each frame).
const COMPOSITE_BUDGET_MS = 24;
// Composites dropped unfinished by further changes (a drag, a slider) after which the
// view composites in one go, so that a run of edits still shows as it happens.
const DROPPED_BEFORE_ONE_GO = 3;

// app: { state, images, compositor, selected_layer(), loading(), selection_rect() }
export function create_view(app) {
  const { state, images, compositor } = app;
  const view = document.getElementById('view');
  const stage = document.getElementById('stage');
  const zoom_label = document.getElementById('zoom-label');
  let queued = false;
  let composing = false;  // the last drawing did not show the exact composite of the document as it is
  let checker_pattern = null;
  // Screen pixels per document pixel, and where the document's top left corner lies
  // in the view (CSS pixels).
  let zoom = 1;
  let pan_x = 0;
  let pan_y = 0;

  function stage_size() {
    const r = stage.getBoundingClientRect();
    return { w: r.width, h: r.height };
  }

  function show_zoom() {
    zoom_label.textContent = `${Math.round(zoom * 1000) / 10} %`;
  }

  function set_zoom(z, cx, cy) {
    if (!state.doc) return;
    z = Math.max(ZOOM_STEPS[0], Math.min(ZOOM_STEPS[ZOOM_STEPS.length - 1], z));
    const s = stage_size();
    if (cx == null) { cx = s.w / 2; cy = s.h / 2; }
    const dx = (cx - pan_x) / zoom;
    const dy = (cy - pan_y) / zoom;
    zoom = z;
    pan_x = Math.round(cx - dx * z);
    pan_y = Math.round(cy - dy * z);
    show_zoom();
    request_render();
  }

  // Puts the document's top left corner at (x, y) in the view.
  function pan_to(x, y) {
    pan_x = Math.round(x);
    pan_y = Math.round(y);
    request_render();
  }

  function center_at(z) {
    const s = stage_size();
    zoom = z;
    pan_x = Math.round((s.w - state.doc.width * z) / 2);
    pan_y = Math.round((s.h - state.doc.height * z) / 2);
    show_zoom();
    request_render();
  }

  function fit_zoom(width, height) {
    const s = stage_size();
    return Math.max(ZOOM_STEPS[0], Math.min((s.w - 48) / (width || state.doc.width), (s.h - 48) / (height || state.doc.height)));
  }

  function zoom_step(dir) {
    if (!state.doc) return;
    const z = zoom;
    const next = dir > 0 ? ZOOM_STEPS.find((s) => s > z * 1.001) : [...ZOOM_STEPS].reverse().find((s) => s < z / 1.001);
    if (next) set_zoom(next);
  }

  function to_doc(clientX, clientY) {
    const r = view.getBoundingClientRect();
    return { x: (clientX - r.left - pan_x) / zoom, y: (clientY - r.top - pan_y) / zoom };
  }

  function to_screen(x, y) {
    return { x: x * zoom + pan_x, y: y * zoom + pan_y };
  }

  // The selected layer's outline and handle in screen coordinates (relative to the view).
  function selection(layer) {
    return selection_geometry(layer, layer_box(layer, images), to_screen, HANDLE_DISTANCE);
  }

  function request_render() {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      draw();
    });
  }

  function checker(ctx) {
    if (!checker_pattern) {
      const c = document.createElement('canvas');
      c.width = c.height = 16;
      const x = c.getContext('2d');
      x.fillStyle = '#ffffff';
      x.fillRect(0, 0, 16, 16);
      x.fillStyle = '#d6d6d6';
      x.fillRect(0, 0, 8, 8);
      x.fillRect(8, 8, 8, 8);
      checker_pattern = ctx.createPattern(c, 'repeat');
    }
    return checker_pattern;
  }

  function draw() {
    const dpr = window.devicePixelRatio || 1;
    const s = stage_size();
    const w = Math.max(1, Math.round(s.w * dpr));
    const h = Math.max(1, Math.round(s.h * dpr));
    if (view.width !== w || view.height !== h) {
      view.width = w;
      view.height = h;
    }
    const ctx = view.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, s.w, s.h);
    const doc = state.doc;
    if (!doc) return;
    const x = pan_x;
    const y = pan_y;
    const dw = doc.width * zoom;
    const dh = doc.height * zoom;
    ctx.save();
    ctx.shadowColor = 'rgba(0, 0, 0, 0.45)';
    ctx.shadowBlur = 18;
    ctx.fillStyle = state.backdrop === 'black' ? '#000' : '#fff';
    ctx.fillRect(x, y, dw, dh);
    ctx.restore();
    if (state.backdrop === 'checker') {
      ctx.save();
      ctx.translate(x, y);
      ctx.fillStyle = checker(ctx);
      ctx.fillRect(0, 0, dw, dh);
      ctx.restore();
    }
    const area = visible_area(doc, s, dpr);
    let complete = true;
    if (area) {
      // A composite that takes longer than a frame's share goes on in the next frames,
      // so the page never stalls; the last complete picture shows meanwhile.
      // While a layer is dragged, a quick picture of it over the kept stacks shows when
      // one can be made; the exact composite follows when the drag ends.
      const quick = state.moving_id ? compositor.preview(doc, area, state.moving_id) : null;
      if (quick) complete = false;
      const budget = compositor.dropped >= DROPPED_BEFORE_ONE_GO ? Infinity : COMPOSITE_BUDGET_MS;
      let picture = quick || compositor.composite_within(doc, area, budget);
      let shown = area;
      if (!picture) {
        complete = false;
        request_render();
        picture = compositor.shown_doc === doc ? compositor.canvas : null;
        shown = compositor.shown_area;
      }
      // Below 100 % the picture is composited at screen size and drawn 1:1; above, at
      // document size and enlarged: filtered below 200 %, where whole pixels cannot
      // map to whole screen pixels and edges would step, and without smoothing from
      // 200 % up, where pixels are meant to show as crisp squares.
      if (picture && shown.doc_width) {
        // A picture shown at its own size (below 100 %, where the compositor scaled it
        // already, or at 100 %) is copied as it is.
        const enlarge = (zoom * dpr) / (shown.scale || 1);
        ctx.imageSmoothingEnabled = zoom < NEAREST_FROM_ZOOM && Math.abs(enlarge - 1) > 0.002;
        ctx.imageSmoothingQuality = 'high';
        ctx.drawImage(picture, 0, 0, shown.width, shown.height,
          x + shown.x * zoom, y + shown.y * zoom, shown.doc_width * zoom, shown.doc_height * zoom);
      }
    }
    draw_guides(ctx, doc, s);
    draw_selection(ctx);
    draw_rulers(ctx, s);
    composing = !complete;
    document.body.dataset.rendered = !complete || app.loading() || images.pending() ? 'no' : 'yes';
  }

  // The part of the document on screen, in whole document pixels, with the scale to
  // composite it at (device pixels per document pixel, at most 1); null when none shows.
  function visible_area(doc, s, dpr) {
    const z = zoom;
    const left = Math.max(0, Math.floor(-pan_x / z));
    const top = Math.max(0, Math.floor(-pan_y / z));
    const right = Math.min(doc.width, Math.ceil((s.w - pan_x) / z));
    const bottom = Math.min(doc.height, Math.ceil((s.h - pan_y) / z));
    if (right <= left || bottom <= top) return null;
    const scale = Math.min(1, z * dpr);
    return {
      x: left, y: top, scale, doc_width: right - left, doc_height: bottom - top,
      width: Math.max(1, Math.round((right - left) * scale)), height: Math.max(1, Math.round((bottom - top) * scale)),
    };
  }

  // Rulers along the top and left of the view, in document pixels, with a tick every
  // step that leaves about 50 screen pixels between numbers; a guide is dragged out
  // of them (canvas-input.js).
  function draw_rulers(ctx, s) {
    const R = RULER_SIZE;
    ctx.save();
    ctx.fillStyle = 'rgba(40, 40, 44, 0.92)';
    ctx.fillRect(0, 0, s.w, R);
    ctx.fillRect(0, 0, R, s.h);
    ctx.strokeStyle = '#9a9aa2';
    ctx.fillStyle = '#c8c8d0';
    ctx.font = '9px sans-serif';
    ctx.lineWidth = 1;
    const steps = [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 5000, 10000];
    const step = steps.find((v) => v * zoom >= 50) || 10000;
    ctx.beginPath();
    for (let v = Math.floor(-pan_x / zoom / step) * step; v * zoom + pan_x < s.w; v += step) {
      const x = Math.round(v * zoom + pan_x) + 0.5;
      if (x < R) continue;
      ctx.moveTo(x, R / 2);
      ctx.lineTo(x, R);
      ctx.fillText(String(v), x + 2, 9);
    }
    for (let v = Math.floor(-pan_y / zoom / step) * step; v * zoom + pan_y < s.h; v += step) {
      const y = Math.round(v * zoom + pan_y) + 0.5;
      if (y < R) continue;
      ctx.moveTo(R / 2, y);
      ctx.lineTo(R, y);
      ctx.save();
      ctx.translate(9, y + 2);
      ctx.rotate(Math.PI / 2);
      ctx.fillText(String(v), 0, 0);
      ctx.restore();
    }
    ctx.stroke();
    ctx.restore();
  }

  // The document's guides, across the whole view, as layer editors show them.
  function draw_guides(ctx, doc, s) {
    const guides = guides_of(doc);
    if (!guides.length) return;
    ctx.save();
    ctx.strokeStyle = '#00c8e6';
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (const g of guides) {
      const p = to_screen(g.position, g.position);
      if (g.direction === 'vertical') {
        ctx.moveTo(Math.round(p.x) + 0.5, 0);
        ctx.lineTo(Math.round(p.x) + 0.5, s.h);
      } else {
        ctx.moveTo(0, Math.round(p.y) + 0.5);
        ctx.lineTo(s.w, Math.round(p.y) + 0.5);
      }
    }
    ctx.stroke();
    ctx.restore();
  }

  function draw_selection(ctx) {
    if (!state.show_selection) return;
    if (state.marquee) {
      const a = to_screen(state.marquee.left, state.marquee.top);
      const b = to_screen(state.marquee.right, state.marquee.bottom);
      ctx.save();
      ctx.fillStyle = 'rgba(61, 139, 253, 0.12)';
      ctx.strokeStyle = '#3d8bfd';
      ctx.fillRect(a.x, a.y, b.x - a.x, b.y - a.y);
      ctx.strokeRect(Math.round(a.x) + 0.5, Math.round(a.y) + 0.5, Math.round(b.x - a.x), Math.round(b.y - a.y));
      ctx.restore();
    }
    // A group or several nodes: the box they cover, dashed.
    const r = app.selection_rect ? app.selection_rect() : null;
    if (r) {
      const a = to_screen(r.left, r.top);
      const b = to_screen(r.right, r.bottom);
      ctx.save();
      ctx.strokeStyle = '#3d8bfd';
      ctx.setLineDash([5, 3]);
      ctx.strokeRect(Math.round(a.x) + 0.5, Math.round(a.y) + 0.5, Math.round(b.x - a.x), Math.round(b.y - a.y));
      ctx.restore();
    }
    const layer = app.selected_layer();
    if (!layer) return;
    const g = selection(layer);
    ctx.save();
    ctx.lineWidth = 1;
    ctx.strokeStyle = '#3d8bfd';
    ctx.beginPath();
    g.corners.forEach((p, i) => (i ? ctx.lineTo(p.x + 0.5, p.y + 0.5) : ctx.moveTo(p.x + 0.5, p.y + 0.5)));
    ctx.closePath();
    ctx.stroke();
    ctx.beginPath();
    ctx.moveTo(g.top_mid.x, g.top_mid.y);
    ctx.lineTo(g.handle.x, g.handle.y);
    ctx.stroke();
    ctx.fillStyle = '#ffffff';
    ctx.beginPath();
    ctx.arc(g.handle.x, g.handle.y, 5, 0, Math.PI * 2);
    ctx.fill();
    ctx.stroke();
    // Resize handles at the corners, unless the layer cannot be stretched or is locked.
    if (can_resize(layer) && !is_locked(state.doc, layer)) {
      for (const c of g.corners) {
        ctx.fillRect(Math.round(c.x) - 4, Math.round(c.y) - 4, 8, 8);
        ctx.strokeRect(Math.round(c.x) - 4 + 0.5, Math.round(c.y) - 4 + 0.5, 7, 7);
      }
    }
    ctx.restore();
  }

  new ResizeObserver(() => request_render()).observe(stage);

  return {
    element: view,
    request_render,
    queued: () => queued,
    composing: () => composing,
    set_zoom,
    zoom_step,
    zoom: () => zoom,
    pan: () => ({ x: pan_x, y: pan_y }),
    pan_to,
    zoom_fit: () => { if (state.doc) center_at(fit_zoom()); },
    zoom_actual: () => { if (state.doc) center_at(1); },
    zoom_initial: () => center_at(Math.min(1, fit_zoom())),
    // The scale a document of this size is first composited at (see visible_area).
    initial_scale: (width, height) => Math.min(1, Math.min(1, fit_zoom(width, height)) * (window.devicePixelRatio || 1)),
    to_doc,
    to_screen,
    selection,
    // Makes ready the quick pictures of a drag of layer `id` (see Compositor.preview),
    // so the drag's first frame costs no more than the next ones.
    prepare_drag: (id) => {
      const area = state.doc && !compositor.dirty ? visible_area(state.doc, stage_size(), window.devicePixelRatio || 1) : null;
      if (area) compositor.preview(state.doc, area, id);
    },
    // The part of the document the view composites now (see visible_area), or null.
    area: () => (state.doc ? visible_area(state.doc, stage_size(), window.devicePixelRatio || 1) : null),
    // The document's rectangle on the page in CSS pixels.
    document_rect: () => {
      const r = view.getBoundingClientRect();
      return { x: r.left + pan_x, y: r.top + pan_y, width: state.doc.width * zoom, height: state.doc.height * zoom };
    },
  };
}
