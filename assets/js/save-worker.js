// Worker that writes a project file away from the page's thread. The project's JSON
// is written with each registered image URL replaced by its file as a Base64 data URI,
// piece by piece into a Blob, so no text holding every image is ever built.
//
// In:  { project, images }  images: { url: Blob } for the URLs the project holds
// Out: { type: 'progress', done, total }  images written so far
//      { type: 'saved', blob }
//      { type: 'failed', message }

function base64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  let out = '';
  for (let i = 0; i < bytes.length; i += 0x8000) out += btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
  return out;
}

async function save(project, images) {
  const found = [];
  const text = JSON.stringify(project, (key, value) => {
    if (typeof value === 'string' && Object.prototype.hasOwnProperty.call(images, value)) {
      found.push(value);
      return `\u0000layova-save:${found.length - 1}`;
    }
    return value;
  });
  const parts = [];
  const marker = /"\\u0000layova-save:(\d+)"/g;
  let at = 0;
  let m;
  let done = 0;
  while ((m = marker.exec(text)) !== null) {
    parts.push(text.slice(at, m.index));
    const blob = images[found[Number(m[1])]];
    const data = base64(new Uint8Array(await blob.arrayBuffer()));
    parts.push(`"data:${blob.type || 'image/png'};base64,`, data, '"');
    at = m.index + m[0].length;
    self.postMessage({ type: 'progress', done: ++done, total: found.length });
  }
  parts.push(text.slice(at));
  self.postMessage({ type: 'saved', blob: new Blob(parts, { type: 'application/json' }) });
}

self.onmessage = (e) => {
  save(e.data.project, e.data.images).catch((err) => self.postMessage({ type: 'failed', message: String(err && err.message || err) }));
};
