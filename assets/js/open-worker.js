// Worker that opens a file through "/parse_binary" away from the page's thread: the
// upload, the wait while the program imports, the transfer of the reply (the layer
// document's JSON text followed by its PNG files, see the README), the cut of the
// reply into JSON and image files (blob slices of the reply, never copied), and the
// decoding of every layer's image into a bitmap. A project file's images come as
// data URIs inside its JSON and are scanned out of the text (reply-scan.js). It
// reports each phase with the fraction done; the page ends it to cancel.
//
// In:  { file }  (a File), then { scale } once the page knows the scale it will
//      first show the document at (1: no reduced copies wanted)
// Out: { type: 'progress', phase: 'upload' | 'import' | 'transfer' | 'decode', done, total }
//      { type: 'failed', status, text }          the program refused the file
//      { type: 'unreachable' }                   no answer from the program
//      { type: 'document', value, nonce, images } images[n] = Blob for marker n
//      { type: 'bitmap', n, bitmap, copy, scale } one layer image decoded, with a copy
//                                                reduced to `scale` (or null)
//      { type: 'bitmap-failed', n, message }
//      { type: 'done' }

import { scan_reply, marker_index, image_marker } from './reply-scan.js';

const ROUTE = '/parse_binary';
const MAGIC = 'LAYOVAB1';  // the reply's first bytes, its layout's version last
const HEAD_BYTES = 16;      // the magic and the JSON text's length

const post = (msg, transfer) => self.postMessage(msg, transfer || []);

function upload(file) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', ROUTE);
    // As a blob the reply goes straight into the browser's blob store instead of
    // through this thread piece by piece; its images are cut from it as slices.
    xhr.responseType = 'blob';
    xhr.upload.onprogress = (e) => post({ type: 'progress', phase: 'upload', done: e.loaded, total: e.total || file.size });
    xhr.upload.onload = () => post({ type: 'progress', phase: 'import', done: 0, total: 0 });
    xhr.onprogress = (e) => post({ type: 'progress', phase: 'transfer', done: e.loaded, total: e.lengthComputable ? e.total : 0 });
    xhr.onload = () => resolve({ status: xhr.status, blob: xhr.response || new Blob([]) });
    xhr.onerror = () => resolve(null);
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

// Marker indices of the images the composite draws: the layers' full images, topmost
// layer first, and the pictures that stand in for parts of them (decoding order does
// not matter for the composite, which needs them all).
function layer_images(value, nonce) {
  // Layers with the same pixels share one file and so one bitmap, which may be sent
  // (transferred) only once.
  const wanted = new Set();
  const want = (v) => { const n = marker_index(v, nonce); if (n >= 0) wanted.add(n); };
  const layers = value && Array.isArray(value.layers) ? value.layers : [];
  for (const layer of layers) {
    if (!layer || typeof layer !== 'object') continue;
    want(layer.image);
    // A clipping base's pictures without and with only its interior effects.
    const fx = layer.interiorEffects;
    if (fx && typeof fx === 'object') { want(fx.under); want(fx.over); }
    // A layer's picture without its shadows and glows, and each of those alone.
    const eb = layer.effectsBelow;
    if (eb && typeof eb === 'object') {
      want(eb.layer);
      if (Array.isArray(eb.effects)) for (const e of eb.effects) if (e && typeof e === 'object') want(e.image);
    }
    // A clipping base's coverage at full fill, which what is clipped to it is cut by.
    want(layer.clipMask);
    // A CMYK layer's inks.
    if (layer.ink && typeof layer.ink === 'object') { want(layer.ink.cmy); want(layer.ink.k); }
  }
  // Groups' masks.
  for (const g of value && Array.isArray(value.groups) ? value.groups : []) if (g && typeof g === 'object') want(g.mask);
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

// Puts a marker in place of every file reference ({ pngOffset, pngLength }) in `value`
// and a slice of the reply for it in blobs[n]; a file referred to twice gets one marker.
function take_files(value, nonce, reply, files_at, blobs) {
  const by_offset = new Map();
  const walk = (v) => {
    if (Array.isArray(v)) {
      for (let k = 0; k < v.length; k++) v[k] = walk(v[k]);
      return v;
    }
    if (!v || typeof v !== 'object') return v;
    if (Number.isSafeInteger(v.pngOffset) && Number.isSafeInteger(v.pngLength) && Object.keys(v).length === 2) {
      const start = files_at + v.pngOffset;
      if (v.pngOffset < 0 || v.pngLength <= 0 || start + v.pngLength > reply.size) throw new SyntaxError('an image lies outside the reply');
      let n = by_offset.get(v.pngOffset);
      if (n === undefined) {
        n = blobs.length;
        blobs.push(reply.slice(start, start + v.pngLength, 'image/png'));
        by_offset.set(v.pngOffset, n);
      }
      return image_marker(nonce, n);
    }
    for (const key of Object.keys(v)) v[key] = walk(v[key]);
    return v;
  };
  return walk(value);
}

async function open(file) {
  const reply = await upload(file);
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
  post({ type: 'document', value, nonce, images: blobs });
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
  if (e.data && e.data.file) open(e.data.file);
  if (e.data && typeof e.data.scale === 'number') tell_scale(e.data.scale);
};
