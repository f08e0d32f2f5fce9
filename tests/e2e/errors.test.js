// The error banner's plain words come from the reply's failure code: each code the
// program sends shows its own sentence, whatever the message says; replies without a
// code (and a program that does not answer) fall back to general words. The banner
// names the file and keeps the program's text one click away.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

// Each code with words the page must show for it.
const CODES = [
  ['truncated', /cut short/],
  ['unsupported', /version, bit depth or colour mode that Layova cannot read/],
  ['too_large', /larger than Layova can handle/],
  ['not_a_document', /not a Photoshop document/],
  ['damaged', /damaged/],
  ['bad_image', /damaged or not really a PNG or JPEG/],
  ['bad_project', /not a Layova project/],
  ['font_refused', /not a font/],
  ['bad_request', /did not understand the request/],
  ['forbidden', /only takes requests from its own page/],
  ['not_a_smart_object', /not a smart object/],
  ['io', /could not read or write a file/],
  ['internal', /did not foresee/],
];

const PSD = { name: 'poster.psd', mimeType: 'application/octet-stream', buffer: Buffer.from('8BPS stub') };

async function banner(page) {
  return page.evaluate(() => ({
    title: document.querySelector('#error .error-title').textContent,
    plain: document.getElementById('error-plain').textContent,
    detail: document.getElementById('error-text').textContent,
  }));
}

test('each failure code of an open shows its own plain words, the message kept as the detail', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    let reply = null;
    // The context's routes see the open worker's requests too.
    await page.context().route(/\/parse_binary(\?|$)/, (route) => (reply ? route.fulfill(reply) : route.abort()));
    for (const [code, words] of CODES) {
      // The same message for every code: the words must come from the code alone.
      const message = `Failed: poster.psd: needs 10 bytes at offset 4, 2 left (${code})`;
      reply = { status: 500, contentType: 'application/json', body: JSON.stringify({ success: false, error: message, code }) };
      await assert.rejects(h.open_in_page(page, PSD), (e) => e.message === message);
      const b = await banner(page);
      assert.equal(b.title, 'Could not open “poster.psd”', code);
      assert.match(b.plain, words, code);
      assert.equal(b.detail, message, code);
    }
    // A reply without a code: general words, whatever its message says.
    reply = { status: 500, contentType: 'application/json', body: JSON.stringify({ success: false, error: 'Failed: file: needs 10 bytes at offset 4, 2 left' }) };
    await assert.rejects(h.open_in_page(page, PSD));
    assert.match((await banner(page)).plain, /could not read it/);
    // A code this page does not know yet: the general words too.
    reply = { status: 500, contentType: 'application/json', body: JSON.stringify({ success: false, error: 'x', code: 'no_such_code' }) };
    await assert.rejects(h.open_in_page(page, PSD));
    assert.match((await banner(page)).plain, /could not read it/);
    // A 413 from something in between that sends no JSON.
    reply = { status: 413, contentType: 'text/plain', body: '413 Payload Too Large' };
    await assert.rejects(h.open_in_page(page, PSD));
    assert.match((await banner(page)).plain, /larger than Layova can handle/);
    // The program does not answer at all.
    reply = null;
    await assert.rejects(h.open_in_page(page, PSD));
    assert.match((await banner(page)).plain, /did not answer/);
  } finally {
    await s.close();
  }
});

test('describe_open_error takes an error with its code, or a text without one', async () => {
  const s = await h.session();
  try {
    const out = await s.page.evaluate(async () => {
      const errors = await import('/assets/js/errors.js');
      return [
        errors.describe_open_error({ message: 'Failed: poster.psd: layer 3: RLE data ends', code: 'damaged', status: 500 }, 'poster.psd'),
        errors.describe_open_error('the reply is no layer document', 'poster.psd'),
        errors.describe_open_error({ message: 'x', code: 'truncated' }, ''),
      ];
    });
    assert.equal(out[0].title, 'Could not open “poster.psd”');
    assert.match(out[0].plain, /^This document is damaged/);
    assert.equal(out[0].detail, 'Failed: poster.psd: layer 3: RLE data ends');
    assert.match(out[1].plain, /could not read it/);
    assert.equal(out[1].detail, 'the reply is no layer document');
    assert.equal(out[2].title, 'Could not open the file');
    assert.match(out[2].plain, /cut short/);
  } finally {
    await s.close();
  }
});

test('real bad files: the program\'s code reaches the banner', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const cases = [
      [{ name: 'photo.png', mimeType: 'image/png', buffer: Buffer.from('no picture in here') }, /damaged or not really a PNG or JPEG/],
      [{ name: 'saved.layova', mimeType: 'application/json', buffer: Buffer.from('{"layers": [') }, /not a Layova project/],
    ];
    for (const [file, words] of cases) {
      await assert.rejects(h.open_in_page(page, file), (e) => e.message.includes(file.name));
      const b = await banner(page);
      assert.equal(b.title, `Could not open “${file.name}”`);
      assert.match(b.plain, words, file.name);
      assert.ok(b.detail.includes(file.name), `the detail names the file: ${b.detail}`);
    }
  } finally {
    await s.close();
  }
});
