// Worker that writes a project file away from the page's thread. The project's JSON
// is written with each picture's marker (project-writer.js) replaced by its file as a
// Base64 data URI, piece by piece into a Blob (the images as bytes, see base64.js), so
// no text holding every image is ever built. The worker also makes the file's object URL: registering
// a blob of a hundred megabytes waits on the browser, and that wait belongs here
// rather than on the page's thread. The URL lives as long as this worker.
//
// In:  { project, images, nonce }  images[n]: the Blob for the marker
//      "\u0000layova-save:<nonce>:<n>" in the project
// Out: { type: 'progress', done, total }  images written so far
//      { type: 'saved', blob, url }
//      { type: 'failed', message }

import { base64_bytes } from './base64.js';

const READ_AHEAD = 64 << 20;  // bytes of files read but not yet encoded, at most

async function save(project, images, nonce) {
  const text = JSON.stringify(project);

  // Each file once, even when layers share it (the page sends each once). Files are
  // read (a copy from the browser) ahead of the one being encoded, up to READ_AHEAD
  // bytes, so reading and encoding overlap.
  const encoded = [];
  const reads = [];
  let ahead = 0;
  const read_ahead = () => {
    while (reads.length < images.length && (ahead === 0 || ahead + images[reads.length].size <= READ_AHEAD)) {
      const blob = images[reads.length];
      ahead += blob.size;
      reads.push(blob.arrayBuffer());
    }
  };
  for (let k = 0; k < images.length; k++) {
    read_ahead();
    const bytes = new Uint8Array(await reads[k]);
    reads[k] = null;
    ahead -= bytes.length;
    read_ahead();
    encoded[k] = base64_bytes(bytes);
    self.postMessage({ type: 'progress', done: k + 1, total: images.length });
  }

  const parts = [];
  const marker = new RegExp(`"\\\\u0000layova-save:${nonce}:(\\d+)"`, 'g');
  let at = 0;
  let m;
  while ((m = marker.exec(text)) !== null) {
    const n = Number(m[1]);
    parts.push(text.slice(at, m.index), `"data:${images[n].type || 'image/png'};base64,`, encoded[n], '"');
    at = m.index + m[0].length;
  }
  parts.push(text.slice(at));
  const blob = new Blob(parts, { type: 'application/json' });
  self.postMessage({ type: 'saved', blob, url: URL.createObjectURL(blob) });
}

self.onmessage = (e) => {
  save(e.data.project, e.data.images, e.data.nonce).catch((err) => self.postMessage({ type: 'failed', message: String(err && err.message || err) }));
};
