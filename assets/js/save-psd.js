// "Save as PSD": the document the page opened goes back to the server with the page's
// layer records, and the server writes the edits into it ("/save_psd"), keeping
// everything not edited byte for byte. Only PSD and PSB documents can be saved so.

import { is_picture } from './document.js';

// Whether `file` (the File the page opened) is a document the server can write into.
export function can_save_as_psd(file) {
  return !!file && /\.(psd|psb)$/i.test(file.name || '');
}

// A node's record as the server compares it: its own members, without its children
// and without pictures (the server keeps the document's own pixels).
function record(node) {
  const strip = (v) => {
    if (is_picture(v)) return undefined;
    if (Array.isArray(v)) return v.map(strip).filter((x) => x !== undefined);
    if (v !== null && typeof v === 'object') {
      const out = {};
      for (const k of Object.keys(v)) {
        const s = strip(v[k]);
        if (s !== undefined) out[k] = s;
      }
      return out;
    }
    return v;
  };
  const out = {};
  for (const k of Object.keys(node)) {
    if (k === 'children' || k === 'image' || k === 'thumbnail') continue;
    const s = strip(node[k]);
    if (s !== undefined) out[k] = s;
  }
  return out;
}

// The request body: the original file and {"document": {layers, groups}}.
export function save_request(file, doc) {
  const form = new FormData();
  form.append('file', file, file.name);
  const edits = { document: { width: doc.width, height: doc.height, layers: doc.layers.map(record), groups: doc.groups.map(record) } };
  form.append('edits', JSON.stringify(edits));
  return form;
}

// The name the saved file is offered under: the server's (it knows PSD from PSB),
// else the document's own.
function reply_name(response, fallback) {
  const disposition = response.headers.get('Content-Disposition') || '';
  const utf8 = /filename\*=UTF-8''([^;]+)/i.exec(disposition);
  if (utf8) {
    try { return decodeURIComponent(utf8[1]); } catch (e) { /* the plain name below */ }
  }
  const plain = /filename="([^"]+)"/i.exec(disposition);
  return plain ? plain[1] : fallback;
}

// Posts the document and resolves to { blob, name }; rejects with the server's reason.
export async function save_as_psd(file, doc) {
  const response = await fetch('/save_psd', { method: 'POST', body: save_request(file, doc) });
  if (!response.ok) {
    let reason = `the server answered ${response.status}`;
    try {
      const body = await response.json();
      if (body && body.error) reason = String(body.error);
    } catch (e) { /* no JSON: the status says it */ }
    throw new Error(reason);
  }
  const blob = await response.blob();
  return { blob, name: reply_name(response, file.name) };
}
