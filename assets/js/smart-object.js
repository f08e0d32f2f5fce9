// Smart objects in the properties panel: what the layer holds (an embedded file, or a
// link to a file outside the document) and "Replace contents…", which sends the opened
// document, the layer's id and a chosen picture to "/replace_contents" and puts the
// picture the server drew through the placement in the layer's place, as one undo step.

import { is_object } from './document.js';
import { plain_words } from './errors.js';

const $ = (id) => document.getElementById(id);

// Pictures the server drew from the layer's old rendering: they no longer match the
// new picture, so the compositor must not draw them (the page draws `image` instead).
const OLD_RENDERINGS = ['interiorEffects', 'effectsBelow', 'clipMask', 'ink', 'cutAt'];

// The smart-object member of a layer record, when it is one that can be read.
export function smart_object_of(node) {
  const so = node && is_object(node.smartObject) ? node.smartObject : null;
  return so && !so.error ? so : null;
}

// Whether the page can replace this layer's contents: a smart object of the PSD or
// PSB document the page opened (the server draws from that file).
export function can_replace(node, source_file) {
  return !!smart_object_of(node) && !!source_file && /\.(psd|psb)$/i.test(source_file.name || '');
}

// A line saying what the smart object holds.
export function contents_note(so) {
  const c = is_object(so.contents) ? so.contents : {};
  const name = c.name ? `“${c.name}”` : 'a file';
  if (c.external) return `Linked to the file ${name}${c.path ? ` (${c.path})` : ''}, outside the document.`;
  if (c.missing) return `Its contents are missing: ${c.missing}`;
  const kind = c.kind ? String(c.kind).toUpperCase() : 'file';
  return `Holds ${name}, an embedded ${kind}${c.width && c.height ? ` of ${Math.round(c.width)} × ${Math.round(c.height)} px` : ''}.`;
}

// The lines about the replaced contents: which picture, fitted how, and the smart
// filters over the layer that were applied to it or not.
export function replaced_note(so) {
  const r = is_object(so.replaced) ? so.replaced : null;
  if (!r) return '';
  const lines = [`Replaced by “${r.name}” (${r.fit === 'fit' ? 'fit' : 'fill'}).`];
  if (Array.isArray(r.filtersApplied) && r.filtersApplied.length) lines.push(`Applied: ${r.filtersApplied.join(', ')}.`);
  if (Array.isArray(r.filtersNotApplied) && r.filtersNotApplied.length) {
    lines.push(`Not applied, Layova does not draw them: ${r.filtersNotApplied.join(', ')}.`);
  }
  return lines.join(' ');
}

async function data_uri_blob(uri) {
  return (await fetch(uri)).blob();
}

// The picture's bytes as a data URI of no image type: "Save as PSD" sends it for the
// server to embed, and the page never takes it for a picture to decode or draw.
function source_uri(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error || new Error('the picture cannot be read'));
    reader.readAsDataURL(new Blob([file], { type: 'application/octet-stream' }));
  });
}

// Asks the server for the layer's new picture. Resolves to the reply; rejects with an
// Error whose `code` and `status` come from the server's refusal.
export async function request_replacement(source_file, layer_id, picture, fit) {
  const form = new FormData();
  form.append('file', source_file, source_file.name);
  form.append('layer', layer_id);
  form.append('fit', fit === 'fit' ? 'fit' : 'fill');
  form.append('contents', picture, picture.name || 'picture');
  let response;
  try {
    response = await fetch('/replace_contents', { method: 'POST', body: form });
  } catch (e) {
    throw Object.assign(new Error(String(e && e.message || e)), { status: 0 });
  }
  let body = null;
  try { body = await response.json(); } catch (e) { /* no JSON: the status says it */ }
  if (!response.ok || !body || body.success !== true) {
    const message = body && body.error ? String(body.error) : `the server answered ${response.status}`;
    throw Object.assign(new Error(message), { code: body && body.code, status: response.status });
  }
  return body;
}

// app: { state, commands, files (image-files.js), selected_layer(), flash(text),
//        show_error({ title, plain, detail }), set_busy(on, label) }
export function create_smart_panel(app) {
  const { state, commands } = app;

  function refresh() {
    const layer = app.selected_layer();
    const so = smart_object_of(layer);
    $('smart-props').hidden = !so;
    if (!so) return;
    $('smart-contents').textContent = contents_note(so);
    $('smart-replaced').textContent = replaced_note(so);
    const able = can_replace(layer, state.source_file);
    $('smart-replace').disabled = !able || state.busy;
    $('smart-replace').title = able ? 'Choose a PNG, JPEG or PSD to show in this smart object'
      : 'Open the PSD or PSB document itself to replace the contents of its smart objects';
  }

  // Opens a file chooser for the layer's new contents. The input is made for the
  // occasion and never joins the page, so the page keeps one file input of its own.
  function choose(layer_id) {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = '.png,.jpg,.jpeg,.psd,.psb,image/png,image/jpeg';
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      if (file) replace(layer_id, file, $('smart-fit').value);
    });
    input.click();
  }

  // Replaces the contents of layer `id` with the picture `file` (a File or Blob with
  // a name), fitted by `fit` ("fill" or "fit"). Resolves once the layer shows it (or
  // the failure is shown).
  async function replace(id, file, fit) {
    const node = state.doc && state.doc.index.get(id);
    if (!node || !can_replace(node, state.source_file) || state.busy) return false;
    const doc = state.doc;
    const name = file.name || 'picture';
    app.set_busy(true, `Replacing the contents of “${node.name}” with ${name}`);
    let reply, image, thumbnail, source;
    try {
      reply = await request_replacement(state.source_file, id, file, fit);
      source = await source_uri(file);
      const [ib, tb] = await Promise.all([data_uri_blob(reply.image), data_uri_blob(reply.thumbnail || reply.image)]);
      image = app.files.add_image(ib);
      thumbnail = reply.thumbnail && reply.thumbnail !== reply.image ? app.files.add_image(tb) : image;
      // Decoded before the layer shows it, so the view never shows the layer empty.
      await app.files.decode_image(image);
    } catch (e) {
      app.set_busy(false);
      const plain = plain_words(e.code, e.status);
      app.show_error({
        title: `Could not replace the contents of “${node.name}” with “${name}”`,
        plain: plain.charAt(0).toUpperCase() + plain.slice(1),
        detail: String(e.message || e),
      });
      return false;
    }
    app.set_busy(false);
    if (state.doc !== doc || !doc.index.has(id)) return false;
    commands.update(null, id, (n) => {
      const so = smart_object_of(n);
      // Where the layer stood against the placement it was drawn at, so a layer the
      // page moved keeps its move with the new picture.
      const was = so && is_object(so.replaced) && is_object(so.replaced.bounds) ? so.replaced.bounds : reply.layerBounds;
      const dx = Math.round(n.bounds.left - was.left), dy = Math.round(n.bounds.top - was.top);
      const b = reply.bounds;
      for (const k of OLD_RENDERINGS) delete n[k];
      delete n.scaleX;
      delete n.scaleY;
      n.image = image;
      n.thumbnail = thumbnail;
      n.bounds = { left: b.left + dx, top: b.top + dy, width: b.width, height: b.height };
      n.smartObject = Object.assign({}, n.smartObject, {
        replaced: {
          name, fit: reply.fit, bounds: { left: b.left, top: b.top, width: b.width, height: b.height }, source,
          contents: reply.contents,
          filtersApplied: reply.filters ? reply.filters.applied : [],
          filtersNotApplied: reply.filters ? reply.filters.notApplied : [],
        },
      });
    });
    commands.seal();
    app.flash(`Replaced the contents of “${node.name}” with ${name}`);
    return true;
  }

  $('smart-replace').addEventListener('click', () => {
    const layer = app.selected_layer();
    if (layer) choose(layer.id);
  });

  return { refresh, choose, replace };
}
