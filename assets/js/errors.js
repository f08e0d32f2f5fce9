// Error banners in plain words: what went wrong with which file, said the way a
// designer would say it, with the program's own text kept one click away.

const KB = 1024;

function size_text(bytes) {
  if (bytes >= 10 * KB * KB) return `${Math.round(bytes / (KB * KB))} MB`;
  if (bytes >= KB * KB) return `${(bytes / (KB * KB)).toFixed(1)} MB`;
  if (bytes >= KB) return `${Math.round(bytes / KB)} KB`;
  return `${bytes} byte${bytes === 1 ? '' : 's'}`;
}

// Patterns of the technical text, first match wins; each gives the plain sentence.
const RULES = [
  // The reader wanted n bytes where fewer were left: the file stops early.
  [/needs (\d+) bytes at offset \d+, (\d+) left/, (m) =>
    `this file is cut short: it ends ${size_text(Number(m[1]) - Number(m[2]))} before its layers do. It may not have finished copying or downloading.`],
  [/declares (\d+) bytes, (\d+) left/, (m) =>
    `this file is cut short or damaged: a part of it claims ${size_text(Number(m[1]) - Number(m[2]))} more than the file holds.`],
  [/past the end \((\d+) bytes\)/, () => 'this file is cut short: it ends before all its parts do.'],
  [/RLE data ends after (\d+) of (\d+) rows/, (m) =>
    `the pixels of one layer are damaged: they stop after ${m[1]} of ${m[2]} rows.`],
  [/not a Photoshop document \(empty file\)|the data is empty/, () => 'this file is empty.'],
  [/not a Photoshop document/, () => 'this is not a Photoshop document. Layova opens PSD and PSB documents, PNG and JPEG images, and Layova projects.'],
  [/unsupported depth of (\d+)/, (m) => `this document uses ${m[1]} bits per channel, which Layova cannot read.`],
  [/unsupported colour mode/, () => 'this document uses a colour mode that Layova cannot read.'],
  [/unknown version/, () => 'this Photoshop document is of a version that Layova does not know.'],
  [/image too large|exceeds the image size limit|canvas of/, () => 'this image is larger than Layova can handle.'],
  [/cannot identify image|neither PNG nor JPEG|JPEG decoding failed|PNG .*: /, () => 'this image is damaged or not really a PNG or JPEG file.'],
  [/no layer list/, () => 'this file is not a Layova project: it holds no layers.'],
  [/no document size/, () => 'this Layova project gives no document size.'],
  [/JSON|parse error|syntax error|unexpected|not an object|no object|invalid UTF-8|encoding/i, () =>
    'this project file is damaged or is not a Layova project.'],
  [/did not answer|Failed to fetch|NetworkError/, () =>
    'the Layova program did not answer. It may have been closed: start it again and reload this page.'],
  [/status 413|too large/i, () => 'this file is too large to send to Layova.'],
];

// { title, plain, detail } for an error of opening `file_name`: the title names the
// file, `plain` says in plain words what is wrong, `detail` is the technical text.
export function describe_open_error(message, file_name) {
  const detail = String(message || 'Unknown error');
  const technical = detail.replace(/^(Failed|Import Error): /, '');
  let plain = 'Layova could not read it. The technical detail below says where it stopped.';
  for (const [pattern, say] of RULES) {
    const m = technical.match(pattern);
    if (m) { plain = say(m); break; }
  }
  plain = plain.charAt(0).toUpperCase() + plain.slice(1);
  return { title: file_name ? `Could not open “${file_name}”` : 'Could not open the file', plain, detail };
}

// Shows an error in the banner: `#error` holds `.error-title`, `#error-plain`,
// and `#error-text` (the detail) inside a <details> the user opens with one click.
export function show_error_banner(root, { title, plain, detail }) {
  root.querySelector('.error-title').textContent = title;
  const plain_el = root.querySelector('#error-plain');
  if (plain_el) plain_el.textContent = plain;
  root.querySelector('#error-text').textContent = detail;
  const more = root.querySelector('details');
  if (more) {
    more.open = false;
    more.hidden = !detail || detail === plain;
  }
  root.hidden = false;
}
