// The editor page: wires the document, the commands, the compositor, the view, the
// panels and the input together; opens files through "/parse_binary", saves the project,
// exports the composite as PNG and quits the program.

import { from_reply, to_project, find, is_group, siblings, descendants } from './document.js';
import { Commands } from './commands.js';
import { ImageStore } from './images.js';
import { Compositor } from './compositor.js';
import { create_view } from './view.js';
import { create_panels } from './panels.js';
import { create_text_panel } from './text-panel.js';
import { create_text_renderer } from './text-render.js';
import { bind_canvas_input } from './canvas-input.js';
import { fills_holder, keep_fills_of_deleted } from './word-fill.js';
import { open_file as open_file_in_worker, PHASE_LABELS } from './loader.js';
import { write_project } from './project-writer.js';
import { ImageFiles } from './image-files.js';
import { describe_open_error, show_error_banner } from './errors.js';
import { show_unsaved, may_discard } from './unsaved.js';
import { install_shortcuts_help } from './shortcuts-help.js';
import { selected_ids, top_nodes, click_selection, selection_rect } from './selection.js';
import { create_clipboard } from './clipboard.js';
import { show_context_menu } from './context-menu.js';
import { align_selection } from './align.js';
import { arrange_font_select } from './font-arrange.js';
import { group_selection } from './grouping.js';
import { install_panel_split } from './panel-split.js';
import { can_save_as_psd, save_as_psd } from './save-psd.js';
import { create_smart_panel, can_replace } from './smart-object.js';

const $ = (id) => document.getElementById(id);
const VERSION = document.body.dataset.version || '';
const TEXT_SETTLE_MS = 5000;  // longest wait a save gives type layers being drawn

const state = {
  doc: null,          // see document.js
  selected_id: null,  // a layer's or a group's id: the one the properties show
  selection: [],      // the ids selected with it (see selection.js)
  backdrop: 'checker',
  modified: false,
  busy: false,
  loading: false,
  ended: false,
  show_selection: true,
  moving_id: null,    // the layer a drag on the canvas is moving, turning or stretching
  source_file: null,  // the File the document was opened from: "Save as PSD" sends it back
};

function selected_node() {
  return state.doc ? find(state.doc, state.selected_id) : null;
}

// The selected node when it is a layer (groups have no box on the canvas).
function selected_layer() {
  const n = selected_node();
  return n && !is_group(n) ? n : null;
}

const commands = new Commands(() => state.doc, {
  get: () => state.selected_id,
  set: (id) => { state.selected_id = id; },
});
// The page's image files, handed to the modules that open, draw, save and free pictures.
const files = new ImageFiles();
const images = new ImageStore(files, (id) => {
  compositor.invalidate([id]);
  view.request_render();
});
const compositor = new Compositor(images);
const view = create_view({
  state, images, compositor, selected_layer, loading: () => state.loading,
  // The box of a selection of several nodes or of a group; one layer has its own outline.
  selection_rect: () => {
    const ids = selected_ids(state);
    const n = selected_node();
    return n && (ids.length > 1 || is_group(n)) ? selection_rect(state.doc, images, ids) : null;
  },
});
const panels = create_panels({ state, commands, images, select, selected_node, click_row, selected_ids: () => selected_ids(state) });
const text_renderer = create_text_renderer({
  state,
  on_drawn: (layer) => {
    compositor.invalidate([layer.id]);
    panels.update({ ids: new Set([layer.id]), structure: false, source: 'server' });
    // The drawing may change the layer's box: the properties show it at once.
    if (layer.id === state.selected_id) refresh_properties();
    view.request_render();
  },
  on_fonts_changed: () => { text_panel.load_fonts(); },
});
const text_panel = create_text_panel({
  commands, selected_layer,
  fonts_loaded: () => { compositor.invalidate(null); view.request_render(); },
  server_fonts: text_renderer.server_fonts,
  font_note: text_renderer.font_note,
});
// The font upload's outcome has a line of its own: the panel rewrites the text note on every refresh.
text_renderer.add_upload_button($('prop-font'), (note) => { $('font-state').textContent = note; });

const smart_panel = create_smart_panel({
  state, commands, files, selected_layer, flash: (text) => flash(text),
  show_error: (e) => show_error_banner($('error'), e),
  set_busy: (on, label) => { set_busy(on, label, null); smart_panel.refresh(); },
});

function refresh_properties() {
  panels.refresh_properties();
  text_panel.refresh();
  smart_panel.refresh();
}

// The font box is filled by the text panel; its order and marks are set here each time.
{
  const box = $('prop-font');
  const observer = new MutationObserver(() => {
    const layer = selected_layer();
    arrange_font_select(box, layer && layer.text ? layer.text.missingFonts : null);
    observer.takeRecords();  // its own changes
  });
  observer.observe(box, { childList: true, subtree: true });
}

function select(id) {
  select_many(id == null ? [] : [id], id);
}

// Selects the nodes `ids`, `primary` among them the one whose properties show.
function select_many(ids, primary) {
  const old = state.selected_id;
  state.selected_id = primary == null ? null : primary;
  state.selection = ids.slice();
  if (primary != null && ids.length === 1) selection_anchor = primary;
  commands.seal();
  panels.show_selection(old, state.selected_id);
  refresh_properties();
  view.request_render();
}

let selection_anchor = null;  // where a Shift-click's range starts

// A click on a layer row: alone, Ctrl/Cmd toggles, Shift takes the range from the last plain click.
function click_row(id, e) {
  const mods = { shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey };
  const order = [...document.querySelectorAll('#layers li[data-id]')].map((li) => li.dataset.id);
  const anchor = selection_anchor != null && order.includes(selection_anchor) ? selection_anchor : state.selected_id;
  const next = click_selection(selected_ids(state), anchor, id, order, mods);
  select_many(next.ids, next.primary);
  if (!mods.shift) selection_anchor = next.primary;
}

// After every command, undo and redo: only what the change names is redone.
commands.on_change((change) => {
  state.modified = true;
  show_unsaved(state.doc && state.doc.name, true);
  compositor.invalidate(change.structure ? null : change.ids);
  panels.update(change);
  if (change.source !== 'do') panels.show_selection(null, state.selected_id);
  refresh_properties();
  refresh_buttons();
  if (change.structure) refresh_status();
  view.request_render();
  text_renderer.changed(change, state.doc);
});

const clipboard = create_clipboard({ state, commands, selected_ids: () => selected_ids(state), select_many, delete_selected, flash });

// The actions of a right click on a row or on the canvas, on the selection.
function open_context_menu(x, y) {
  const ids = selected_ids(state);
  const none = !ids.length;
  const first = none ? null : find(state.doc, ids[0]);
  show_context_menu(x, y, [
    { label: 'Copy', shortcut: 'Ctrl+C', action: 'copy', disabled: none, run: clipboard.copy },
    { label: 'Cut', shortcut: 'Ctrl+X', action: 'cut', disabled: none, run: clipboard.cut },
    { label: 'Paste', shortcut: 'Ctrl+V', action: 'paste', disabled: !clipboard.has() || !state.doc, run: clipboard.paste },
    { label: 'Duplicate', shortcut: 'Ctrl+J', action: 'duplicate', disabled: none, run: clipboard.duplicate },
    { label: 'Group', shortcut: 'Ctrl+G', action: 'group', disabled: none, run: () => group_selection({ state, commands, select_many, flash }, ids) },
    ...(ids.length === 1 && first && first.smartObject ? ['separator', {
      label: 'Replace contents…', shortcut: '', action: 'replace-contents',
      disabled: !can_replace(first, state.source_file), run: () => smart_panel.choose(first.id),
    }] : []),
    'separator',
    { label: first && !first.visible ? 'Show' : 'Hide', shortcut: '', action: 'visible', disabled: none, run: () => set_visible(ids, !(first && first.visible)) },
    { label: 'Delete', shortcut: 'Delete', action: 'delete', disabled: none, run: delete_selected },
  ]);
}

function set_visible(ids, visible) {
  commands.run(null, ids, (doc) => { for (const id of ids) { const n = find(doc, id); if (n) n.visible = visible; } });
  commands.seal();
}

$('layers').addEventListener('contextmenu', (e) => {
  const li = e.target.closest('li[data-id]');
  if (!li || !state.doc) return;
  e.preventDefault();
  if (!selected_ids(state).includes(li.dataset.id)) select(li.dataset.id);
  open_context_menu(e.clientX, e.clientY);
});

function undo() { if (state.doc) flash(commands.undo() ? 'Undo' : 'Nothing to undo'); }
function redo() { if (state.doc) flash(commands.redo() ? 'Redo' : 'Nothing to redo'); }

// Deletes the selected nodes (a group with everything in it) in one step.
function delete_selected() {
  const nodes = state.doc ? top_nodes(state.doc, selected_ids(state)) : [];
  if (!nodes.length) return;
  const ids = [];
  for (const node of nodes) {
    ids.push(...descendants(node).map((n) => n.id));
    const holder = fills_holder(state.doc, node);
    if (holder) ids.push(holder);
  }
  commands.run(null, ids, (doc) => {
    let next = null;
    for (const node of nodes) {
      keep_fills_of_deleted(doc, node);
      const list = siblings(doc, node);
      const i = list.indexOf(node);
      list.splice(i, 1);
      next = list[Math.min(i, list.length - 1)] || (node.parent ? find(doc, node.parent) : null);
    }
    state.selected_id = next ? next.id : null;
    state.selection = next ? [next.id] : [];
  }, { structure: true });
  flash(nodes.length === 1 ? `Deleted "${nodes[0].name}"` : `Deleted ${nodes.length} layers`);
}

// ---------- Opening files ----------

function base_name(name) {
  return String(name || 'document').replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '') || 'document';
}

let current_open = null;  // { cancel() } of the open or save under way

// The document's own merged image, shown while its layers are being made, until the
// first composite replaces it.
let first_picture_url = null;
function show_first_picture(blob) {
  hide_first_picture();
  first_picture_url = URL.createObjectURL(blob);
  const img = $('first-picture');
  img.src = first_picture_url;
  img.hidden = false;
  $('empty').hidden = true;
  $('busy').classList.add('over-picture');
  performance.mark('layova:first-picture');
}
function hide_first_picture() {
  if (!first_picture_url) return;
  $('first-picture').hidden = true;
  $('first-picture').removeAttribute('src');
  $('busy').classList.remove('over-picture');
  URL.revokeObjectURL(first_picture_url);
  first_picture_url = null;
  if (!state.doc) $('empty').hidden = false;
}

// The program keeps the open document's pictures ("/picture/..."): they are let go
// when another document replaces it and when the page goes away.
let kept_pictures = null;
function let_go_of_pictures() {
  if (!kept_pictures) return;
  navigator.sendBeacon(`/picture/${kept_pictures}/close`);
  kept_pictures = null;
}
window.addEventListener('pagehide', let_go_of_pictures);

// The view's longest side in device pixels: the size the first picture is made at.
function view_side() {
  const r = $('stage').getBoundingClientRect();
  return Math.round(Math.max(r.width, r.height) * (window.devicePixelRatio || 1));
}

// Opens a file through the open worker (loader.js): the page shows each phase with
// its fraction and stays responsive; Cancel stops the open in any phase.
function open_file(file) {
  if (!file || state.busy || state.ended) return;
  if (state.doc && !may_discard(state.doc.name, state.modified, `open “${file.name}”`)) return;
  hide_error();
  const started = performance.now();
  let phase = '';
  const open = open_file_in_worker(file, (p) => {
    if (p.phase !== phase) {
      phase = p.phase;
      performance.mark(`layova:phase:${phase}`);
    }
    const label = p.phase === 'upload' ? `Uploading ${file.name}` : `${PHASE_LABELS[p.phase]} of ${file.name}…`;
    const waited = Math.round((performance.now() - started) / 1000);
    set_busy(true, label, p.fraction, p.phase === 'import' ? `Layova is building the layers (${waited} s). Large documents take a moment.` : null);
  }, (width, height) => (width > 0 && height > 0 ? view.initial_scale(width, height) : 1), files,
  { side: view_side(), show: show_first_picture });
  current_open = open;
  set_busy(true, `Uploading ${file.name}`, 0);
  open.done.then((reply) => {
    performance.mark('layova:phase:show');  // every layer decoded: the composite is next
    current_open = null;
    set_busy(false);
    let doc;
    try {
      doc = from_reply(reply);
    } catch (e) {
      show_open_error(e.message, file.name);
      return;
    }
    doc.name = reply.layovaProject && reply.layovaProject.name ? String(reply.layovaProject.name) : base_name(file.name);
    state.source_file = file;
    let_go_of_pictures();
    kept_pictures = reply.keptPictures || null;
    load_document(doc);
  }, (e) => {
    current_open = null;
    hide_first_picture();
    set_busy(false);
    if (e.cancelled) flash(`Stopped opening ${file.name}`);
    else show_open_error(e, file.name);
  });
}

// Shows the document once its images are decoded: the composite first, marked
// "layova:first-composite" for the benchmark, then the layers panel with its
// thumbnails, marked "layova:layers-ready".
function load_document(doc) {
  text_renderer.remember(doc);
  state.doc = doc;
  state.selected_id = null;
  state.modified = false;
  state.loading = true;
  commands.clear();
  images.keep_only([]);
  compositor.invalidate(null);
  $('empty').hidden = true;
  panels.clear();
  refresh_properties();
  refresh_buttons();
  refresh_status();
  show_unsaved(doc.name, false);
  view.zoom_initial();
  images.load_all(doc.layers).then(() => {
    if (state.doc !== doc) return;
    compositor.invalidate(null);
    view.request_render();
    // The view composites in steps over several frames; the panel waits for the picture.
    const when_composited = () => {
      if (state.doc !== doc) return;
      if (view.composing() || view.queued()) { requestAnimationFrame(when_composited); return; }
      performance.mark('layova:first-composite');
      hide_first_picture();
      setTimeout(() => {
        if (state.doc !== doc) return;
        panels.rebuild();
        state.loading = false;
        keep_used_images();
        view.request_render();
        performance.mark('layova:layers-ready');
        flash(`Opened ${doc.name}`);
      }, 0);
    };
    requestAnimationFrame(when_composited);
  });
}

// Frees the image files no layer and no undo step holds any more.
function keep_used_images() {
  const nodes = state.doc ? [...state.doc.layers, ...state.doc.groups] : [];
  nodes.push(...clipboard.nodes());
  for (const step of [...commands.undo_stack, ...commands.redo_stack]) {
    for (const m of [step.before, step.after]) nodes.push(...m.values());
  }
  files.keep_pictures_of(nodes.filter(Boolean));
}

// ---------- Busy indicator, errors, status ----------

// The busy card: a label, a bar at `fraction` (null: not known, the bar runs), and a
// line of detail (the percentage when none is given).
function set_busy(on, label, fraction, detail) {
  state.busy = on;
  $('busy').hidden = !on;
  document.body.classList.toggle('is-busy', on);
  if (!on) return;
  $('busy-label').textContent = label;
  const bar = $('progress-bar');
  if (fraction == null) {
    bar.parentElement.classList.add('indeterminate');
    bar.style.width = '';
  } else {
    bar.parentElement.classList.remove('indeterminate');
    bar.style.width = `${Math.round(fraction * 100)}%`;
  }
  $('busy-detail').textContent = detail || (fraction == null ? '' : `${Math.round(fraction * 100)} %`);
}

// The error banner for a file that could not be opened: its name and plain words,
// the program's own text one click away. `failure`: an OpenError or a text.
function show_open_error(failure, file_name) {
  show_error_banner($('error'), describe_open_error(failure, file_name));
}

function show_error(text) {
  show_error_banner($('error'), { title: 'Something went wrong', plain: text, detail: '' });
}

function hide_error() { $('error').hidden = true; }

let flash_timer = 0;
function flash(text) {
  $('status-message').textContent = text || '';
  clearTimeout(flash_timer);
  if (text) flash_timer = setTimeout(() => { $('status-message').textContent = ''; }, 4000);
}

function refresh_buttons() {
  const has = !!state.doc;
  $('save-button').disabled = !has;
  $('export-button').disabled = !has;
  $('save-psd-button').disabled = !has || !can_save_as_psd(state.source_file);
  $('undo-button').disabled = !commands.can_undo();
  $('redo-button').disabled = !commands.can_redo();
}

function refresh_status() {
  const d = state.doc;
  $('status-doc').textContent = d ? `${d.name} — ${d.width} × ${d.height} px — ${d.layers.length} layer${d.layers.length === 1 ? '' : 's'}` : 'No document';
}

// ---------- Saving and exporting ----------

// Hands the file at `url` to the browser's download; release() frees the URL once
// the download has taken it.
function download_url(url, name, release) {
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(release, 10000);
}

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  download_url(url, name, () => URL.revokeObjectURL(url));
}

// Writes the project in the save worker (project-writer.js), so even a project of
// a hundred megabytes never stalls the page; the edits made meanwhile stay unsaved.
function save_project() {
  if (!state.doc || state.busy) return;
  const doc = state.doc;
  const name = `${doc.name}.layova`;
  set_busy(true, `Saving ${name}`, 0);
  // Type layers whose new words are being drawn are waited for, so the project holds
  // their new drawings.
  text_renderer.settle(TEXT_SETTLE_MS).then(() => {
    if (state.doc !== doc) { set_busy(false); return; }
    write_project_file(doc, name);
  });
}

function write_project_file(doc, name) {
  const edits_before = commands.undo_stack.length ? commands.undo_stack[commands.undo_stack.length - 1] : null;
  const write = write_project(to_project(doc, VERSION), files, (p) => set_busy(true, `Saving ${name}`, p.fraction));
  current_open = write;
  write.done.then((saved) => {
    current_open = null;
    set_busy(false);
    download_url(saved.url, name, saved.release);
    const last = commands.undo_stack.length ? commands.undo_stack[commands.undo_stack.length - 1] : null;
    if (state.doc === doc && last === edits_before) {
      state.modified = false;
      show_unsaved(doc.name, false);
    }
    flash(`Saved ${name}`);
  }, (e) => {
    current_open = null;
    set_busy(false);
    if (e.message === 'Cancelled') flash('Saving stopped');
    else show_error(`Could not save ${name}: ${e.message}`);
  });
}

// The export is the compositor's picture, the very pixels the view shows at 100 %.
function export_png() {
  if (!state.doc) return;
  compositor.composite(state.doc).toBlob((blob) => {
    if (!blob) { show_error('The browser could not encode the PNG (the document may be too large).'); return; }
    download(blob, `${state.doc.name}.png`);
    flash(`Exported ${state.doc.name}.png`);
  }, 'image/png');
}

// The edits written into the document the page opened, by the server; the download
// has the server's name for it (a PSD past the format's limits comes back a PSB).
function save_psd() {
  if (!state.doc || state.busy || !can_save_as_psd(state.source_file)) return;
  const doc = state.doc;
  const file = state.source_file;
  set_busy(true, `Saving ${file.name} as PSD`, null);
  text_renderer.settle(TEXT_SETTLE_MS)
    .then(() => save_as_psd(file, doc))
    .then((saved) => {
      set_busy(false);
      download(saved.blob, saved.name);
      flash(`Saved ${saved.name}`);
    }, (e) => {
      set_busy(false);
      show_error(`Could not save ${file.name} as PSD: ${e.message}`);
    });
}

// ---------- Quit ----------

function quit() {
  if (state.ended) return;
  if (state.doc && !may_discard(state.doc.name, state.modified, 'quit Layova')) return;
  const done = (text) => {
    state.ended = true;
    if (text) $('ended-text').textContent = text;
    $('ended').hidden = false;
  };
  fetch('/shutdown', { method: 'POST' })
    .then((r) => r.json())
    .then((r) => done(r && r.success ? null : 'The program answered the stop request with an error; it may still be running.'))
    .catch(() => done('Layova could not be reached: it has ended already.'));
}

// ---------- Files: button and drag and drop ----------

function has_files(e) {
  return e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
}

let drag_depth = 0;
window.addEventListener('dragenter', (e) => {
  if (!has_files(e)) return;
  e.preventDefault();
  drag_depth++;
  $('drop-zone').hidden = false;
});
window.addEventListener('dragleave', (e) => {
  if (!has_files(e)) return;
  drag_depth = Math.max(0, drag_depth - 1);
  if (!drag_depth) $('drop-zone').hidden = true;
});
window.addEventListener('dragover', (e) => {
  if (has_files(e)) e.preventDefault();
});
window.addEventListener('drop', (e) => {
  if (!has_files(e)) return;
  e.preventDefault();
  drag_depth = 0;
  $('drop-zone').hidden = true;
  const file = e.dataTransfer.files[0];
  if (file) open_file(file);
});

$('file-input').addEventListener('change', (e) => {
  const file = e.target.files[0];
  e.target.value = '';
  if (file) open_file(file);
});

window.addEventListener('beforeunload', (e) => {
  if (state.modified && !state.ended) {
    e.preventDefault();
    e.returnValue = '';
  }
});

// ---------- Wiring ----------

$('open-button').addEventListener('click', () => $('file-input').click());
$('save-button').addEventListener('click', save_project);
$('export-button').addEventListener('click', export_png);
$('save-psd-button').addEventListener('click', save_psd);
$('undo-button').addEventListener('click', undo);
$('redo-button').addEventListener('click', redo);
$('zoom-in').addEventListener('click', () => view.zoom_step(1));
$('zoom-out').addEventListener('click', () => view.zoom_step(-1));
$('zoom-fit').addEventListener('click', view.zoom_fit);
$('zoom-100').addEventListener('click', view.zoom_actual);
$('backdrop').addEventListener('change', (e) => { state.backdrop = e.target.value; view.request_render(); });
$('quit-button').addEventListener('click', quit);
$('error-close').addEventListener('click', hide_error);
$('busy-cancel').addEventListener('click', () => { if (current_open) current_open.cancel(); });
$('delete-button').addEventListener('click', delete_selected);
for (const b of document.querySelectorAll('.align-row [data-edge]')) {
  b.addEventListener('click', () => align_selection({ state, images, commands, flash, selected_ids: () => selected_ids(state) },
    b.dataset.edge, $('align-to').value === 'canvas'));
}
install_shortcuts_help($('help-button'));
install_panel_split($('panel-split'), $('properties-panel'));

bind_canvas_input({
  state, view, images, commands, select, selected_layer, undo, redo, delete_selected, flash,
  select_many, selected_ids: () => selected_ids(state), clipboard,
  group: () => group_selection({ state, commands, select_many, flash }, selected_ids(state)),
  context_menu: open_context_menu,
  save: save_project,
  open_dialog: () => $('file-input').click(),
  focus_text: () => $('prop-text').focus(),
});
refresh_buttons();

// A small read-only window on the editor for the browser tests and the console.
window.layovaEditor = {
  // The document as a project file holds it: layers topmost first, groups.
  document: () => {
    const d = state.doc;
    if (!d) return null;
    const strip = (g) => { const o = Object.assign({}, g); delete o.children; return o; };
    return { width: d.width, height: d.height, depth: d.depth, name: d.name, guides: d.guides, layers: d.layers, groups: d.groups.map(strip) };
  },
  selected: () => state.selected_id,
  selected_all: () => selected_ids(state),
  set_zoom: (z) => view.set_zoom(z),
  // The page's image files (image-files.js), for drawing the document apart.
  image_files: () => files,
  // Replaces the contents of smart object `id` with `file` ("fill" or "fit"), as the
  // properties panel's button does after its file chooser; resolves to true when done.
  replace_contents: (id, file, fit) => smart_panel.replace(id, file, fit),
  // Resolves once no type layer's drawing is requested or on its way (or after ms).
  text_settled: (ms) => text_renderer.settle(ms),
  // The type record an edit of layer `id` that keeps its words would send to be drawn.
  type_request: (id) => text_renderer.request_record(state.doc && state.doc.index.get(id)),
  zoom: () => view.zoom(),
  view_area: () => view.area(),
  document_rect: () => view.document_rect(),
  // Screenshots of the document alone leave the selection outline out.
  show_selection: (on) => { state.show_selection = !!on; view.request_render(); },
  // The composite's pixel [r, g, b, a] at document point (x, y), as exported.
  pixel: (x, y) => {
    const buf = state.doc ? (compositor.composite(state.doc), compositor.picture()) : null;
    if (!buf) return null;
    const i = (y * buf.w + x) * 4;
    return Array.from(buf.data.slice(i, i + 4));
  },
  // Sets members of one node as an edit would and composites again; the time that
  // took in milliseconds (for the benchmark).
  time_edit: (id, props) => {
    commands.set(null, id, props);
    const t0 = performance.now();
    compositor.composite(state.doc);
    return performance.now() - t0;
  },
  // As time_edit, for the view's picture: the part of the document on screen at the
  // screen's scale, composited in one go.
  time_view_edit: (id, props) => {
    commands.set(null, id, props);
    const t0 = performance.now();
    compositor.composite(state.doc, view.area());
    return performance.now() - t0;
  },
  ready: () => !!state.doc && !state.busy && !state.loading && !images.pending() && !view.queued() && !compositor.dirty,
};
