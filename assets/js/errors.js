// Error banners in plain words: what went wrong with which file, said the way a
// designer would say it, with the program's own text kept one click away. The words
// are chosen by the reply's "code" (the program's stable list of failure kinds), never
// by reading the message, which stays free to change.

// The plain sentence of each code the program sends.
const WORDS = {
  truncated: 'this file is cut short: it ends before all its parts do. It may not have finished copying or downloading.',
  unsupported: 'this document uses a version, bit depth or colour mode that Layova cannot read.',
  too_large: 'this file is larger than Layova can handle.',
  not_a_document: 'this is not a Photoshop document. Layova opens PSD and PSB documents, PNG and JPEG images, and Layova projects.',
  damaged: 'this document is damaged or cut short: part of its data does not add up.',
  bad_image: 'this image is damaged or not really a PNG or JPEG file.',
  bad_project: 'this project file is damaged or is not a Layova project.',
  font_refused: 'this file is not a font Layova can use.',
  bad_request: 'Layova did not understand the request the page sent. Reload the page and try again.',
  forbidden: 'Layova refused the request: it only takes requests from its own page.',
  not_a_smart_object: 'this layer is not a smart object, so there are no contents to replace.',
  io: 'Layova could not read or write a file on this computer. Check that the disk has room and try again.',
  internal: 'Layova failed in a way it did not foresee. The technical detail below says where.',
};

// Failures without a code: the program did not answer at all (status 0), or the page
// itself could not make sense of what came back.
const NO_ANSWER = 'the Layova program did not answer. It may have been closed: start it again and reload this page.';
const UNKNOWN = 'Layova could not read it. The technical detail below says where it stopped.';

// The plain sentence for `code`; for no code, by the HTTP status when there is one.
export function plain_words(code, status) {
  if (code && Object.prototype.hasOwnProperty.call(WORDS, code)) return WORDS[code];
  if (status === 0) return NO_ANSWER;
  if (status === 413) return WORDS.too_large;
  return UNKNOWN;
}

// { title, plain, detail } for an error of opening `file_name`: the title names the
// file, `plain` says in plain words what is wrong, `detail` is the technical text.
// `failure` is an error with `message` and, when the program answered, `code` and
// `status` (loader.js's OpenError), or just the text of an error without a code.
export function describe_open_error(failure, file_name) {
  const is_error = failure !== null && typeof failure === 'object';
  const detail = String((is_error ? failure.message : failure) || 'Unknown error');
  let plain = plain_words(is_error ? failure.code : undefined, is_error ? failure.status : undefined);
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
