// Worker that writes a project file away from the page's thread. The project's JSON
// is written with each registered image URL replaced by its file as a Base64 data URI,
// piece by piece into a Blob (the images as bytes, see base64.js), so no text holding
// every image is ever built. The worker also makes the file's object URL: registering
// a blob of a hundred megabytes waits on the browser, and that wait belongs here
// rather than on the page's thread. The URL lives as long as this worker.
//
// In:  { project, images }  images: { url: Blob } for the URLs the project holds
// Out: { type: 'progress', done, total }  images written so far
//      { type: 'saved', blob, url }
//      { type: 'failed', message }

import { base64_bytes } from './base64.js';

async function save(project, images) {
  const found = [];
  const text = JSON.stringify(project, (key, value) => {
    if (typeof value === 'string' && Object.prototype.hasOwnProperty.call(images, value)) {
      found.push(value);
      return `\u0000layova-save:${found.length - 1}`;
    }
    return value;
  });

  // Each file once, even when layers share it; the next file is read while this one
  // is encoded.
  const unique = [...new Set(found)];
  const encoded = new Map();
  let reading = unique.length ? images[unique[0]].arrayBuffer() : null;
  for (let k = 0; k < unique.length; k++) {
    const bytes = new Uint8Array(await reading);
    reading = k + 1 < unique.length ? images[unique[k + 1]].arrayBuffer() : null;
    encoded.set(unique[k], base64_bytes(bytes));
    self.postMessage({ type: 'progress', done: k + 1, total: unique.length });
  }

  const parts = [];
  const marker = /"\\u0000layova-save:(\d+)"/g;
  let at = 0;
  let m;
  while ((m = marker.exec(text)) !== null) {
    const url = found[Number(m[1])];
    parts.push(text.slice(at, m.index), `"data:${images[url].type || 'image/png'};base64,`, encoded.get(url), '"');
    at = m.index + m[0].length;
  }
  parts.push(text.slice(at));
  const blob = new Blob(parts, { type: 'application/json' });
  self.postMessage({ type: 'saved', blob, url: URL.createObjectURL(blob) });
}

self.onmessage = (e) => {
  save(e.data.project, e.data.images).catch((err) => self.postMessage({ type: 'failed', message: String(err && err.message || err) }));
};
