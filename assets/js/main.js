// The editor page: wires the document, the commands, the compositor, the view, the
// panels and the input together; opens files through "/parse", saves the project,
// exports the composite as PNG and quits the program.

import { from_reply, to_project, find, is_group, siblings, descendants } from './document.js';
import { Commands } from './commands.js';
import { ImageStore } from './images.js';
import { Compositor } from './compositor.js';
import { create_view } from './view.js';
import { create_panels } from './panels.js';
import { create_text_panel } from './text.js';
import { bind_canvas_input } from './canvas-input.js';

const $ = (id) => document.getElementById(id);
const VERSION = document.body.dataset.version || '';

const state = {
  doc: null,          // see document.js
  selected_id: null,  // a layer's or a group's id
  zoom: 1,
  pan_x: 0,
  pan_y: 0,
  backdrop: 'checker',
  modified: false,
  busy: false,
  loading: false,
  ended: false,
  show_selection: true,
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
const images = new ImageStore((id) => {
  compositor.invalidate([id]);
  view.request_render();
});
const compositor = new Compositor(images);
const view = create_view({ state, images, compositor, selected_layer, loading: () => state.loading });
const panels = create_panels({ state, commands, select, selected_node });
const text_panel = create_text_panel({
  commands, selected_layer,
  fonts_loaded: () => { compositor.invalidate(null); view.request_render(); },
});

function refresh_properties() {
  panels.refresh_properties();
  text_panel.refresh();
}

function select(id) {
  const old = state.selected_id;
  state.selected_id = id;
  commands.seal();
  panels.show_selection(old, id);
  refresh_properties();
  view.request_render();
}

// After every command, undo and redo: only what the change names is redone.
commands.on_change((change) => {
  state.modified = true;
  compositor.invalidate(change.structure ? null : change.ids);
  panels.update(change);
  if (change.source !== 'do') panels.show_selection(null, state.selected_id);
  refresh_properties();
  refresh_buttons();
  if (change.structure) refresh_status();
  view.request_render();
});

function undo() { if (state.doc) flash(commands.undo() ? 'Undo' : 'Nothing to undo'); }
function redo() { if (state.doc) flash(commands.redo() ? 'Redo' : 'Nothing to redo'); }

function delete_selected() {
  const node = selected_node();
  if (!node) return;
  commands.run(null, descendants(node).map((n) => n.id), (doc) => {
    const list = siblings(doc, node);
    const i = list.indexOf(node);
    list.splice(i, 1);
    const next = list[Math.min(i, list.length - 1)] || (node.parent ? find(doc, node.parent) : null);
    state.selected_id = next ? next.id : null;
  }, { structure: true });
  flash(`Deleted "${node.name}"`);
}

// ---------- Opening files ----------

function base_name(name) {
  return String(name || 'document').replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '') || 'document';
}

let current_upload = null;

function open_file(file) {
  if (!file || state.busy || state.ended) return;
  hide_error();
  set_busy(true, `Uploading ${file.name}`, 0);
  const form = new FormData();
  form.append('file', file, file.name);
  const xhr = new XMLHttpRequest();
  xhr.open('POST', '/parse');
  xhr.upload.onprogress = (e) => {
    if (e.lengthComputable) set_busy(true, `Uploading ${file.name}`, e.loaded / e.total);
  };
  xhr.upload.onload = () => set_busy(true, 'Reading the document…', null);
  xhr.onload = () => {
    set_busy(false);
    handle_reply(xhr.status, xhr.responseText, file.name);
  };
  xhr.onerror = () => {
    set_busy(false);
    show_error('The Layova program did not answer. It may have been closed; start it again and reload this page.');
  };
  xhr.onabort = () => {
    set_busy(false);
    flash(`Stopped opening ${file.name}`);
  };
  current_upload = xhr;
  xhr.onloadend = () => { current_upload = null; };
  xhr.send(form);
}

function handle_reply(status, text, file_name) {
  let reply;
  try {
    reply = JSON.parse(text);
  } catch (e) {
    const body = String(text || '').replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim();
    show_error(`The server answered with status ${status}${body ? ': ' + body.slice(0, 300) : ''}.`);
    return;
  }
  let doc;
  try {
    doc = from_reply(reply);
  } catch (e) {
    show_error(e.message);
    return;
  }
  doc.name = reply.layovaProject && reply.layovaProject.name ? String(reply.layovaProject.name) : base_name(file_name);
  load_document(doc);
}

function load_document(doc) {
  state.doc = doc;
  state.selected_id = null;
  state.modified = false;
  state.loading = true;
  commands.clear();
  images.keep_only([]);
  compositor.invalidate(null);
  $('empty').hidden = true;
  panels.rebuild();
  refresh_properties();
  refresh_buttons();
  refresh_status();
  view.zoom_initial();
  images.load_all(doc.layers).then(() => {
    if (state.doc !== doc) return;
    state.loading = false;
    compositor.invalidate(null);
    view.request_render();
    flash(`Opened ${doc.name}`);
  });
}

// ---------- Busy indicator, errors, status ----------

function set_busy(on, label, fraction) {
  state.busy = on;
  $('busy').hidden = !on;
  document.body.classList.toggle('is-busy', on);
  if (!on) return;
  $('busy-label').textContent = label;
  const bar = $('progress-bar');
  if (fraction == null) {
    bar.parentElement.classList.add('indeterminate');
    bar.style.width = '';
    $('busy-detail').textContent = 'Layova is building the layers. Large documents take a moment.';
  } else {
    bar.parentElement.classList.remove('indeterminate');
    bar.style.width = `${Math.round(fraction * 100)}%`;
    $('busy-detail').textContent = `${Math.round(fraction * 100)} %`;
  }
}

function show_error(text) {
  $('error-text').textContent = text;
  $('error').hidden = false;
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
  $('undo-button').disabled = !commands.can_undo();
  $('redo-button').disabled = !commands.can_redo();
}

function refresh_status() {
  const d = state.doc;
  $('status-doc').textContent = d ? `${d.name} — ${d.width} × ${d.height} px — ${d.layers.length} layer${d.layers.length === 1 ? '' : 's'}` : 'No document';
}

// ---------- Saving and exporting ----------

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function save_project() {
  if (!state.doc) return;
  const text = JSON.stringify(to_project(state.doc, VERSION));
  download(new Blob([text], { type: 'application/json' }), `${state.doc.name}.layova`);
  state.modified = false;
  flash(`Saved ${state.doc.name}.layova`);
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

// ---------- Quit ----------

function quit() {
  if (state.ended) return;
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
$('undo-button').addEventListener('click', undo);
$('redo-button').addEventListener('click', redo);
$('zoom-in').addEventListener('click', () => view.zoom_step(1));
$('zoom-out').addEventListener('click', () => view.zoom_step(-1));
$('zoom-fit').addEventListener('click', view.zoom_fit);
$('zoom-100').addEventListener('click', view.zoom_actual);
$('backdrop').addEventListener('change', (e) => { state.backdrop = e.target.value; view.request_render(); });
$('quit-button').addEventListener('click', quit);
$('error-close').addEventListener('click', hide_error);
$('busy-cancel').addEventListener('click', () => { if (current_upload) current_upload.abort(); });
$('delete-button').addEventListener('click', delete_selected);

bind_canvas_input({
  state, view, images, commands, select, selected_layer, undo, redo, delete_selected,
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
    return { width: d.width, height: d.height, name: d.name, layers: d.layers, groups: d.groups.map(strip) };
  },
  selected: () => state.selected_id,
  zoom: () => state.zoom,
  document_rect: () => view.document_rect(),
  // Screenshots of the document alone leave the selection outline out.
  show_selection: (on) => { state.show_selection = !!on; view.request_render(); },
  ready: () => !!state.doc && !state.busy && !state.loading && !images.pending() && !view.queued() && !compositor.dirty,
};
