// Worker that opens a file through "/parse_binary" away from the page's thread: the
// upload, the wait while the program imports, the transfer of the reply (the layer
// document's JSON text followed by its PNG files, see the README), the cut of the
// reply into JSON and image files (blob slices of the reply, never copied), and the
// decoding of every layer's image into a bitmap. A project file's images come as
// data URIs inside its JSON and are scanned out of the text (reply-scan.js). It
// reports each phase with the fraction done; the page ends it to cancel.
//
// In:  { file, side }  (a File, and the longest side of the page's view in device
//      pixels), then { scale } once the page knows the scale it will first show the
//      document at (1: no reduced copies wanted)
// Out: { type: 'progress', phase: 'upload' | 'import' | 'transfer' | 'decode', done, total }
//      { type: 'first', blob, pictures }         the document's own merged image, at
//                                                most `side`, while the import runs
//      { type: 'failed', status, text }          the program refused the file
//      { type: 'unreachable' }                   no answer from the program
//      { type: 'document', value, nonce, images, pictures } images[n] = Blob for
//                                                marker n; pictures: the id of the kept
//                                                pictures (README, "Kept pictures") or null
//      { type: 'bitmap', n, bitmap, copy, scale } one layer image decoded, with a copy
//                                                reduced to `scale` (or null)
//      { type: 'bitmap-failed', n, message }
//      { type: 'done' }

import { scan_reply, marker_index, image_marker } from './reply-scan.js';
import { pictures_of, drawn_pictures_of, words_of, is_picture_ref } from './document.js';
import { base64_bytes } from './base64.js';

const ROUTE = '/parse_binary';
const MAGIC = 'LAYOVAB1';  // the reply's first bytes, its layout's version last
const HEAD_BYTES = 16;      // the magic and the JSON text's length

const post = (msg, transfer) => self.postMessage(msg, transfer || []);

// A token of the page's making that names the upload's first picture (the document's
// merged image), which the program hands out while it imports.
function first_token() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

let document_sent = false;

// Asks for the first picture as soon as the upload is sent; shown only while the
// layers are not.
async function fetch_first(token) {
  try {
    const r = await fetch(`/first_picture/${token}`);
    if (!r.ok || document_sent) return;
    const blob = await r.blob();
    if (!document_sent) post({ type: 'first', blob });
  } catch (e) { /* the layers come anyway */ }
}

// `levels`: the server also keeps each picture's halvings (the page opened as
// /?levels=1; the view does not read them yet, and they cost the server half again).
function upload(file, side, levels) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    const token = first_token();
    xhr.open('POST', `${ROUTE}?first=${token}${side > 0 ? `&side=${Math.round(side)}` : ''}${levels ? '&levels=1' : ''}`);
    // As a blob the reply goes straight into the browser's blob store instead of
    // through this thread piece by piece; its images are cut from it as slices.
    xhr.responseType = 'blob';
    xhr.upload.onprogress = (e) => post({ type: 'progress', phase: 'upload', done: e.loaded, total: e.total || file.size });
    xhr.upload.onload = () => {
      post({ type: 'progress', phase: 'import', done: 0, total: 0 });
      fetch_first(token);
    };
    xhr.onprogress = (e) => post({ type: 'progress', phase: 'transfer', done: e.loaded, total: e.lengthComputable ? e.total : 0 });
    xhr.onload = () => resolve({
      status: xhr.status,
      blob: xhr.response || new Blob([]),
      pictures: xhr.getResponseHeader('X-Layova-Pictures') || null,
    });
    xhr.onerror = () => resolve(null);
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

// The layer and group records of a reply.
function nodes_of(value) {
  const list = (v) => (Array.isArray(v) ? v.filter((n) => n && typeof n === 'object') : []);
  return value && typeof value === 'object' ? [...list(value.layers), ...list(value.groups)] : [];
}

// Marker indices of the images the composite may draw (every picture of every record
// but the panel's thumbnails, see drawn_pictures_of); decoding order does not matter
// for the composite, which needs them all.
function layer_images(value, nonce) {
  // Layers with the same pixels share one file and so one bitmap, which may be sent
  // (transferred) only once.
  const wanted = new Set();
  const is_marker = (v) => marker_index(v, nonce) >= 0;
  for (const node of nodes_of(value)) {
    for (const p of drawn_pictures_of(node, is_marker)) wanted.add(marker_index(p.value, nonce));
  }
  return [...wanted];
}

// The JSON text of a binary reply and where its files begin; null when the reply has
// another form.
async function cut_reply(blob) {
  if (blob.size < HEAD_BYTES) return null;
  const head = new DataView(await blob.slice(0, HEAD_BYTES).arrayBuffer());
  for (let k = 0; k < MAGIC.length; k++) if (head.getUint8(k) !== MAGIC.charCodeAt(k)) return null;
  const length = Number(head.getBigUint64(8, true));
  if (HEAD_BYTES + length > blob.size) return null;
  return { json: new Uint8Array(await blob.slice(HEAD_BYTES, HEAD_BYTES + length).arrayBuffer()), files_at: HEAD_BYTES + length };
}

// Puts a marker in place of every file reference ({ pngOffset, pngLength }) among the
// records' pictures and a slice of the reply for it in blobs[n]; a file referred to
// twice gets one marker.
function take_files(value, nonce, reply, files_at, blobs) {
  const by_offset = new Map();
  for (const node of nodes_of(value)) {
    for (const p of pictures_of(node, is_picture_ref)) {
      const v = p.value;
      const start = files_at + v.pngOffset;
      if (v.pngOffset < 0 || v.pngLength <= 0 || start + v.pngLength > reply.size) throw new SyntaxError('an image lies outside the reply');
      let n = by_offset.get(v.pngOffset);
      if (n === undefined) {
        n = blobs.length;
        blobs.push(reply.slice(start, start + v.pngLength, 'image/png'));
        by_offset.set(v.pngOffset, n);
      }
      p.holder[p.key] = image_marker(nonce, n);
    }
  }
  return value;
}

// Words that are shaped like a picture (a name or a type layer's text that is an image's
// data URI) were taken for one by the program's reply or the scan of a project's text
// (its file reference or marker stands in their place): they get their text back.
async function words_back(value, nonce, blobs, reply, files_at) {
  const ascii = new TextDecoder('latin1');
  const text_of = async (blob) => `data:${blob.type || 'image/png'};base64,${ascii.decode(base64_bytes(new Uint8Array(await blob.arrayBuffer())))}`;
  const restore = async (v) => {
    const n = marker_index(v, nonce);
    if (n >= 0) return text_of(blobs[n]);
    if (is_picture_ref(v)) {
      const start = files_at + v.pngOffset;
      if (v.pngOffset < 0 || v.pngLength <= 0 || start + v.pngLength > reply.size) throw new SyntaxError('an image lies outside the reply');
      return text_of(reply.slice(start, start + v.pngLength, 'image/png'));
    }
    if (Array.isArray(v)) {
      for (let k = 0; k < v.length; k++) v[k] = await restore(v[k]);
    } else if (v && typeof v === 'object') {
      for (const key of Object.keys(v)) v[key] = await restore(v[key]);
    }
    return v;
  };
  for (const node of nodes_of(value)) {
    for (const w of words_of(node)) w.holder[w.key] = await restore(w.holder[w.key]);
  }
}

async function open(file, side, levels) {
  const reply = await upload(file, side, levels);
  if (!reply) { post({ type: 'unreachable' }); return; }
  const size = reply.blob.size;
  post({ type: 'progress', phase: 'transfer', done: size, total: size });
  // An error reply is the JSON of "/parse", small; a broken reply is shown by its start.
  const refuse = async () => {
    const text = await (reply.status === 200 ? reply.blob.slice(0, 2000) : reply.blob).text().catch(() => '');
    post({ type: 'failed', status: reply.status, text });
  };
  if (reply.status !== 200) { await refuse(); return; }
  const nonce = Math.random().toString(36).slice(2);
  // Each image starts decoding as soon as it is known (the browser decodes on threads
  // of its own); a project's images as the scan finds them, so the decoding overlaps
  // the rest of the scan.
  const blobs = [];
  const decoding = [];
  const decode = (n) => {
    decoding[n] = createImageBitmap(blobs[n], { premultiplyAlpha: 'premultiply' });
    decoding[n].catch(() => {});
  };
  let value;
  try {
    const cut = await cut_reply(reply.blob);
    if (!cut) throw new SyntaxError('the reply is no layer document');
    const scanned = scan_reply(cut.json, nonce, (n, img) => {
      blobs[n] = new Blob([img.bytes], { type: img.type });
      img.bytes = null;
      decode(n);
    });
    value = take_files(scanned.value, nonce, reply.blob, cut.files_at, blobs);
    await words_back(value, nonce, blobs, reply.blob, cut.files_at);
  } catch (e) {
    for (const d of decoding) if (d) d.then((b) => b.close(), () => {});
    await refuse();
    return;
  }
  const wanted = layer_images(value, nonce);
  for (const n of wanted) if (!decoding[n]) decode(n);
  // Images that are no layer's own (thumbnails) were decoded for nothing.
  const needed = new Set(wanted);
  decoding.forEach((d, n) => { if (d && !needed.has(n)) d.then((b) => b.close(), () => {}); });
  document_sent = true;
  post({ type: 'document', value, nonce, images: blobs, pictures: reply.pictures });
  let done = 0;
  post({ type: 'progress', phase: 'decode', done, total: wanted.length });
  await Promise.all(wanted.map((n) => decoding[n].then(
    async (bitmap) => {
      const scale = await first_scale;
      let copy = null;
      if (scale < 1) {
        copy = await createImageBitmap(bitmap, {
          resizeWidth: Math.max(1, Math.round(bitmap.width * scale)),
          resizeHeight: Math.max(1, Math.round(bitmap.height * scale)),
          resizeQuality: 'medium',
        }).catch(() => null);
      }
      post({ type: 'bitmap', n, bitmap, copy, scale }, copy ? [bitmap, copy] : [bitmap]);
    },
    (e) => post({ type: 'bitmap-failed', n, message: String(e && e.message || e) }),
  ).then(() => post({ type: 'progress', phase: 'decode', done: ++done, total: wanted.length }))));
  post({ type: 'done' });
}

let tell_scale = null;
const first_scale = new Promise((resolve) => { tell_scale = resolve; });

self.onmessage = (e) => {
  if (e.data && e.data.file) open(e.data.file, Number(e.data.side) || 0, e.data.levels === true);
  if (e.data && typeof e.data.scale === 'number') tell_scale(e.data.scale);
};
