// Writing a project file without stalling the page: the page hands the project (its
// images as registered URLs) and the image blobs to save-worker.js, which returns the
// finished file as a Blob with an object URL for downloading it. The file is the same
// JSON as before: images as data URIs.

import { blob_of } from './image-files.js';

// Resolves to the project file { blob, url, release() }: `url` is the blob's object
// URL, valid until release() is called (the page keeps it until the download has
// taken the file). on_progress({ done, total, fraction }) counts the images written.
// Returns { done, cancel }.
export function write_project(project, on_progress) {
  const images = {};
  const walk = (v) => {
    if (typeof v === 'string') {
      const blob = blob_of(v);
      if (blob) images[v] = blob;
    } else if (Array.isArray(v)) {
      v.forEach(walk);
    } else if (v && typeof v === 'object') {
      for (const key of Object.keys(v)) walk(v[key]);
    }
  };
  walk(project);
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
  worker.postMessage({ project, images });
  return { done, cancel };
}
