// Opening a file without stalling the page: the work runs in open-worker.js, and the
// page only receives the parsed reply, the image files as blobs and their decoded
// bitmaps. Progress comes in four phases with the fraction done; cancel() stops the
// open in any of them.

import { replace_markers } from './reply-scan.js';

const REGISTER_SLICE_MS = 30;  // the page's thread given to registering files at a time

export const PHASE_LABELS = {
  upload: 'Uploading',
  import: 'Building the layers',
  transfer: 'Receiving the layers',
  decode: 'Decoding the images',
};

// An error whose message is what the program or the browser said; `status` is the
// HTTP status (0 when the program did not answer, null when the page could not read
// the reply), `file_name` the file's name and
// `code` the program's failure code ("truncated", ...; undefined when it sent none).
export class OpenError extends Error {
  constructor(message, status, file_name, code) {
    super(message);
    this.status = status;
    this.file_name = file_name;
    this.code = code;
  }
}

// Opens `file` through "/parse_binary" (the worker). on_progress({ phase, fraction, done, total }) is called
// as the work goes on; fraction is null while it cannot be known. Returns
// { done, cancel }: `done` resolves to the reply with its images as registered URLs
// (image-files.js), every layer image decoded, or rejects with an OpenError; after cancel()
// it rejects with an OpenError whose `cancelled` is true. scale_for(width, height),
// when given, says the scale the document will first be shown at, so that copies at
// that scale come with the bitmaps and the first composite is quick. `files` is the
// page's image files (image-files.js), which the reply's images join. `first`, when
// given, is { side, show(blob) }: the document's own merged image, at most `side`
// device pixels long, is handed to show() while the layers are still being made
// (never after the reply is in).
export function open_file(file, on_progress, scale_for, files, first) {
  const worker = new Worker(new URL('./open-worker.js', import.meta.url), { type: 'module' });
  let settle = null;
  const done = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  let urls = [];
  let registered = Promise.resolve();  // the image files' URLs, once all are made
  let reply = null;
  let finished = false;
  const finish = (fn, value) => {
    if (finished) return;
    finished = true;
    worker.terminate();
    fn(value);
  };
  const fail = (message, status, code) => finish(settle.reject, new OpenError(message, status, file.name, code));
  const progress = (phase, done_, total) => {
    if (on_progress) on_progress({ phase, done: done_, total, fraction: total > 0 ? Math.min(1, done_ / total) : null });
  };

  worker.onmessage = (e) => {
    const m = e.data;
    if (finished) {
      if (m.type === 'bitmap') {
        m.bitmap.close();
        if (m.copy) m.copy.close();
      }
      return;
    }
    switch (m.type) {
      case 'progress':
        progress(m.phase, m.done, m.total);
        break;
      case 'first':
        if (first && first.show && !reply) first.show(m.blob);
        break;
      case 'unreachable':
        fail('The Layova program did not answer.', 0);
        break;
      case 'failed':
        fail(error_text(m.status, m.text), m.status, error_code(m.text));
        break;
      case 'document':
        registered = register(files, m.images).then((list) => {
          urls = list;
          if (finished) return;
          reply = replace_markers(m.value, m.nonce, (n) => urls[n]);
          if (reply && m.pictures) Object.defineProperty(reply, 'keptPictures', { value: m.pictures, enumerable: false });
          worker.postMessage({ scale: (scale_for && reply && scale_for(Number(reply.width), Number(reply.height))) || 1 });
        });
        break;
      case 'bitmap':
        registered.then(() => {
          if (finished) { m.bitmap.close(); if (m.copy) m.copy.close(); return; }
          files.set_bitmap(urls[m.n], m.bitmap);
          if (m.copy) files.add_scaled_copy(urls[m.n], m.scale, m.copy);
        });
        break;
      case 'bitmap-failed':
        // The layer stays without a bitmap; drawing skips it as it skips any broken image.
        break;
      case 'done':
        registered.then(() => finish(settle.resolve, reply));
        break;
      default:
        break;
    }
  };
  // The program answered (or may have): the page itself failed, so no status.
  worker.onerror = (e) => fail(`The page could not read the reply: ${e.message || 'worker failed'}`, null);
  progress('upload', 0, file.size);
  const levels = new URLSearchParams(globalThis.location ? globalThis.location.search : '').get('levels') === '1';
  worker.postMessage({ file, side: first && first.side ? first.side : 0, levels });
  return {
    done,
    cancel() {
      const err = new OpenError('Cancelled', 0, file.name);
      err.cancelled = true;
      finish(settle.reject, err);
    },
  };
}

// Registers the reply's image files (image-files.js) a few at a time: making a URL for
// a file costs the page's thread a round trip to the browser, which for dozens of files
// would be one long task. Resolves to their URLs in order.
async function register(files, blobs) {
  const urls = [];
  let slice_start = performance.now();
  for (const blob of blobs) {
    if (performance.now() - slice_start > REGISTER_SLICE_MS) {
      await new Promise((r) => setTimeout(r, 0));
      slice_start = performance.now();
    }
    urls.push(files.add_image(blob));
  }
  return urls;
}

// The failure code of an error reply ("code"), or undefined.
function error_code(text) {
  try {
    const r = JSON.parse(text);
    if (r && typeof r.code === 'string' && r.code) return r.code;
  } catch (e) { /* not JSON: no code */ }
  return undefined;
}

// The error text of a refused file: the reply's "error" when it is the error reply,
// else the status and the start of the body.
function error_text(status, text) {
  try {
    const r = JSON.parse(text);
    if (r && typeof r.error === 'string' && r.error) return r.error;
  } catch (e) { /* not JSON: a generic reply of the HTTP server */ }
  const body = String(text || '').replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim();
  return `The server answered with status ${status}${body ? ': ' + body.slice(0, 300) : ''}.`;
}
