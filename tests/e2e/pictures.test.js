// The pictures of a document's records, found by the shape of their values
// (pictures_of in document.js): every one of them, whatever member holds it, comes
// through opening, saving and reopening byte for byte, and the words people write are
// never taken for one.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

// Runs in the page: every picture of the records of `doc` (the page's document when
// null) as { "<layer or group> <index> <path>": Base64 of its file } (ids are made
// afresh by each import), read through the URL the record holds (a blob: URL of the
// page, or a data URI).
async function pictures(page, doc) {
  return page.evaluate(async (doc) => {
    const { pictures_of } = await import('/assets/js/document.js');
    const d = doc || window.layovaEditor.document();
    const out = {};
    for (const [kind, list] of [['layer', d.layers], ['group', d.groups || []]]) {
      for (let k = 0; k < list.length; k++) {
        for (const p of pictures_of(list[k])) {
          const bytes = new Uint8Array(await (await fetch(p.value)).arrayBuffer());
          out[`${kind} ${k} ${p.path.join('.')}`] = bytes.toBase64();
        }
      }
    }
    return out;
  }, doc);
}

// The composite as the export button gives it (PNG bytes).
async function exported(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-button')]);
  return fs.readFileSync(await download.path());
}

async function save(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-button')]);
  return fs.readFileSync(await download.path());
}

// Corpus documents, each with a picture member the import makes beside the layers'
// images: shadows and glows apart, interior effects apart, a clipping base's coverage
// at full fill, a CMYK layer's inks, a group's mask.
const CORPUS = [
  ['layer_params.psd', 'effectsBelow'],
  ['clipping-mask2.psd', 'interiorEffects'],
  ['advanced-blending.psd', 'clipMask'],
  ['adjustments/invert_cmyk.psd', 'ink'],
  ['masks3.psd', 'mask'],
];

test('every picture of a corpus document survives opening, saving and reopening byte for byte', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    for (const [name, member] of CORPUS) {
      const file = path.join(h.CORPUS, name);
      await h.open_in_page(page, file);
      const opened = await pictures(page, null);
      const kinds = new Set(Object.keys(opened).map((k) => k.split(' ')[2].split('.')[0]));
      assert.ok(kinds.has(member), `${name}: the page finds its ${member} pictures (found ${[...kinds]})`);
      // The same pictures as "/parse" gives them as data URIs.
      const form = new FormData();
      form.append('file', new Blob([fs.readFileSync(file)]), path.basename(file));
      const direct = await (await fetch(`${s.server.url}/parse`, { method: 'POST', body: form })).json();
      assert.deepEqual(opened, await pictures(page, direct), `${name}: every picture as "/parse" gives it`);
      const before = await exported(page);

      const saved = await save(page);
      const project = JSON.parse(saved.toString('utf8'));
      assert.deepEqual(await pictures(page, project), opened, `${name}: the saved file holds every picture at its place`);

      await page.goto(`${s.server.url}/`);
      await h.open_in_page(page, { name: 'saved.layova', mimeType: 'application/json', buffer: saved });
      assert.deepEqual(await pictures(page, null), opened, `${name}: the reopened project holds every picture`);
      assert.ok(before.equals(await exported(page)), `${name}: the reopened project composites the same`);
      await page.goto(`${s.server.url}/`);
    }
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

// A picture-shaped value: a PNG data URI whose bytes are noise (so the page keeps it as
// a file, not as text).
function noise_picture(w, hh, seed) {
  return h.data_uri(h.make_png(w, hh, (x, y) => [(x * 73 + y * 151 + seed * 31) % 256, (x * y * 7 + seed) % 256, (y * 29 + seed * 5) % 256, 200]));
}

test('a record with every picture member at once is saved and reopened whole; words shaped like pictures stay words', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const W = 48, HH = 24;
    const box = { left: 0, top: 0, width: W, height: HH };
    const pic = (seed) => noise_picture(W, HH, seed);
    // Words and a name that look like the values pictures take.
    const words = pic(99);
    const doc = {
      width: W, height: HH,
      groups: [{ id: 'g', name: pic(98), parent: null, visible: true, opacity: 1, blendKey: 'pass', blendMode: 'source-over', mask: pic(1) }],
      layers: [
        h.layer('clipped', 'clipped', box, pic(2), { clipping: true }),
        h.layer('all', 'every member', box, pic(3), {
          parent: 'g',
          interiorEffects: { under: pic(4), over: pic(5) },
          effectsBelow: { layer: pic(6), effects: [{ image: pic(7), blendKey: 'scrn' }, { image: pic(8), blendKey: 'mul ' }] },
          clipMask: pic(9),
          ink: { cmy: pic(10), k: pic(11) },
        }),
        h.layer('words', 'blob:http://127.0.0.1/00000000-0000-0000-0000-000000000000', box, pic(12), {
          type: 'text', text: { text: words, font: 'Arial', size: 10, color: { r: 0, g: 0, b: 0 } },
        }),
        h.layer('bg', 'bg', box, h.solid(W, HH, [40, 80, 120, 255])),
      ],
    };
    await h.open_in_page(page, h.project_file('every.layova', doc));
    const opened = await pictures(page, null);
    const expected = ['group 0 mask', ...['image', 'thumbnail', 'interiorEffects.under', 'interiorEffects.over',
      'effectsBelow.layer', 'effectsBelow.effects.0.image', 'effectsBelow.effects.1.image', 'clipMask',
      'ink.cmy', 'ink.k'].map((p) => `layer 1 ${p}`)];
    for (const k of expected) assert.ok(k in opened, `the page finds ${k}`);
    assert.ok(!Object.keys(opened).some((k) => / (text|name)\b/.test(k)), `no words taken for pictures: ${Object.keys(opened)}`);
    assert.deepEqual(opened, await pictures(page, doc), 'every picture as the file gave it');
    const shown = await page.evaluate(() => window.layovaEditor.document());
    assert.ok(shown.layers.find((l) => l.id === 'all').clipMask.startsWith('blob:'), 'the pictures are kept as the page\'s files');
    const before = await exported(page);

    const saved = await save(page);
    const project = JSON.parse(saved.toString('utf8'));
    const words_layer = project.layers.find((l) => l.id === 'words');
    assert.equal(words_layer.text.text, words, 'the words are saved as they were written');
    assert.equal(words_layer.name, doc.layers[2].name);
    assert.equal(project.groups[0].name, doc.groups[0].name);
    assert.deepEqual(await pictures(page, project), opened, 'the saved file holds every picture at its place');

    await page.goto(`${s.server.url}/`);
    await h.open_in_page(page, { name: 'every.layova', mimeType: 'application/json', buffer: saved });
    assert.deepEqual(await pictures(page, null), opened, 'the reopened project holds every picture');
    assert.ok(before.equals(await exported(page)), 'the reopened project composites the same');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('a picture is told by the shape of its value', async () => {
  const s = await h.session();
  try {
    const out = await s.page.evaluate(async (png) => {
      const { is_picture, pictures_of } = await import('/assets/js/document.js');
      const url = URL.createObjectURL(new Blob(['x']));
      const cases = {
        data_uri: png, blob_url: url, file_ref: { pngOffset: 0, pngLength: 10 },
        words_with_space: 'data:image/png;base64, hello there', other_type: 'data:text/plain;base64,aGk=',
        not_base64: 'data:image/png;base64,<b>', bare_blob: 'blob:nothing', ref_with_more: { pngOffset: 0, pngLength: 10, note: 1 },
        ref_of_text: { pngOffset: '0', pngLength: 10 }, number: 5, empty: '',
      };
      const told = {};
      for (const [k, v] of Object.entries(cases)) told[k] = is_picture(v);
      const node = { id: 'n', name: png, text: { text: png }, image: png, deep: [{ a: { b: url } }], children: [{ image: png }] };
      return { told, paths: pictures_of(node).map((p) => p.path.join('.')) };
    }, h.solid(2, 2, [1, 2, 3, 255]));
    assert.deepEqual(out.told, {
      data_uri: true, blob_url: true, file_ref: true,
      words_with_space: false, other_type: false, not_base64: false, bare_blob: false, ref_with_more: false,
      ref_of_text: false, number: false, empty: false,
    });
    assert.deepEqual(out.paths, ['image', 'deep.0.a.b'], 'names, words and children are not looked into');
  } finally {
    await s.close();
  }
});
