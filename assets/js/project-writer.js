// Writing a project file without stalling the page: the page hands the project (its
// images as registered URLs) and the image blobs to save-worker.js, which returns the
// finished file as a Blob with an object URL for downloading it. The file is the same
// JSON as before: images as data URIs.

import { copy_value, pictures_of } from './document.js';

// Resolves to the project file { blob, url, release() }: `url` is the blob's object
// URL, valid until release() is called (the page keeps it until the download has
// taken the file). `files` is the page's image files (image-files.js) that the
// project's pictures name. on_progress({ done, total, fraction }) counts the images
// written. Returns { done, cancel }.
export function write_project(project, files, on_progress) {
  // Each picture that is one of the page's files goes to the worker as a marker and
  // the file's blob; the records are copied so the document keeps its URLs.
  const nonce = Math.random().toString(36).slice(2);
  const images = [];
  const number = new Map();  // url -> its blob's index
  const copy = Object.assign({}, project);
  for (const list of ['layers', 'groups']) {
    if (!Array.isArray(project[list])) continue;
    copy[list] = project[list].map((node) => {
      const out = copy_value(node);
      for (const p of pictures_of(out)) {
        const blob = typeof p.value === 'string' ? files.blob_of(p.value) : null;
        if (!blob) continue;
        if (!number.has(p.value)) { number.set(p.value, images.length); images.push(blob); }
        p.holder[p.key] = `\u0000layova-save:${nonce}:${number.get(p.value)}`;
      }
      return out;
    });
  }
  const worker = new Worker(new URL('./save-worker.js', import.meta.url), { type: 'module' });
  let cancel = null;
  const done = new Promise((resolve, reject) => {
    cancel = () => { worker.terminate(); reject(new Error('Cancelled')); };
    worker.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'progress') {
        if (on_progress) on_progress({ done: m.done, total: m.total, fraction: m.total ? m.done / m.total : 1 });
      } else if (m.type === 'saved') {
        // The worker holds the URL; ending it revokes the URL.
        resolve({ blob: m.blob, url: m.url, release: () => worker.terminate() });
      } else if (m.type === 'failed') {
        worker.terminate();
        reject(new Error(m.message));
      }
    };
    worker.onerror = (e) => { worker.terminate(); reject(new Error(e.message || 'the save worker failed')); };
  });
  worker.postMessage({ project: copy, images, nonce });
  return { done, cancel };
}
