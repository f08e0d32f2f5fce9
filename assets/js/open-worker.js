// Worker that opens a file through "/parse" away from the page's thread: the upload,
// the wait while the program imports, the transfer of the reply, its scan into JSON and
// image files (reply-scan.js), and the decoding of every layer's image into a bitmap.
// It reports each phase with the fraction done; the page ends it to cancel.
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

import { scan_reply, marker_index } from './reply-scan.js';

const post = (msg, transfer) => self.postMessage(msg, transfer || []);

function upload(file) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/parse');
    // As a blob the reply goes straight into the browser's blob store instead of
    // through this thread piece by piece; it is read back in one go.
    xhr.responseType = 'blob';
    xhr.upload.onprogress = (e) => post({ type: 'progress', phase: 'upload', done: e.loaded, total: e.total || file.size });
    xhr.upload.onload = () => post({ type: 'progress', phase: 'import', done: 0, total: 0 });
    xhr.onprogress = (e) => post({ type: 'progress', phase: 'transfer', done: e.loaded, total: e.lengthComputable ? e.total : 0 });
    xhr.onload = () => {
      const blob = xhr.response || new Blob([]);
      blob.arrayBuffer().then((buffer) => resolve({ status: xhr.status, body: new Uint8Array(buffer) }), () => resolve(null));
    };
    xhr.onerror = () => resolve(null);
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

// Marker indices of the layers' full images, topmost layer first (decoding order does
// not matter for the composite, which needs them all).
function layer_images(value, nonce) {
  const wanted = [];
  const layers = value && Array.isArray(value.layers) ? value.layers : [];
  for (const layer of layers) {
    const n = layer && typeof layer === 'object' ? marker_index(layer.image, nonce) : -1;
    if (n >= 0) wanted.push(n);
  }
  return wanted;
}

async function open(file) {
  const reply = await upload(file);
  if (!reply) { post({ type: 'unreachable' }); return; }
  post({ type: 'progress', phase: 'transfer', done: reply.body.length, total: reply.body.length });
  if (reply.status !== 200) {
    post({ type: 'failed', status: reply.status, text: new TextDecoder().decode(reply.body) });
    return;
  }
  const nonce = Math.random().toString(36).slice(2);
  // Each image starts decoding as soon as the scan has it (the browser decodes on
  // threads of its own), so the decoding overlaps the rest of the scan.
  const blobs = [];
  const decoding = [];
  let scanned;
  try {
    scanned = scan_reply(reply.body, nonce, (n, img) => {
      blobs[n] = new Blob([img.bytes], { type: img.type });
      img.bytes = null;
      decoding[n] = createImageBitmap(blobs[n], { premultiplyAlpha: 'premultiply' });
      decoding[n].catch(() => {});
    });
  } catch (e) {
    for (const d of decoding) d.then((b) => b.close(), () => {});
    post({ type: 'failed', status: reply.status, text: new TextDecoder().decode(reply.body.subarray(0, 2000)) });
    return;
  }
  reply.body = null;
  scanned.images = null;
  const wanted = layer_images(scanned.value, nonce);
  // Images that are no layer's own (thumbnails) were decoded for nothing.
  const needed = new Set(wanted);
  decoding.forEach((d, n) => { if (!needed.has(n)) d.then((b) => b.close(), () => {}); });
  post({ type: 'document', value: scanned.value, nonce, images: blobs });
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
