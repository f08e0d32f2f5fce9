// Opening and saving off the page's thread: the reply scan that keeps image texts out
// of the JSON, the open worker's phases, bitmaps and cancel, the binary route's layers
// against those of "/parse" and the project writer's file (the error banner's words:
// errors.test.js).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./helpers');

// Puts a file into the page as a File object (window.test_file) through an input of its own.
async function give_file(page, file) {
  await page.evaluate(() => {
    let input = document.getElementById('test-file-input');
    if (!input) {
      input = document.createElement('input');
      input.type = 'file';
      input.id = 'test-file-input';
      input.hidden = true;
      document.body.appendChild(input);
    }
    input.value = '';
    window.test_file = null;
    input.onchange = () => { window.test_file = input.files[0]; };
  });
  await page.setInputFiles('#test-file-input', file);
  await page.waitForFunction(() => !!window.test_file);
}

test('the reply scan takes long data URIs out of the JSON and leaves everything else', async () => {
  const s = await h.session();
  try {
    const out = await s.page.evaluate(async () => {
      const scan = await import('/assets/js/reply-scan.js');
      const bytes = new Uint8Array(699);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 37) & 255;
      let b64 = '';
      for (const b of bytes) b64 += String.fromCharCode(b);
      b64 = btoa(b64) + btoa('xxx').repeat(100);  // long enough to be taken out
      const doc = {
        name: 'quote " and \\"data:image/png;base64,AAAA" inside',
        small: 'data:image/png;base64,AAAA',
        big: `data:image/png;base64,${b64}`,
        escaped: `data:image/png;base64,${b64.slice(0, 1500)}\\/`,
        list: [`data:image/jpeg;base64,${b64}`, 'ünïcødé'],
      };
      const text = JSON.stringify(doc);
      const r = scan.scan_reply(new TextEncoder().encode(text), 'n1');
      const back = scan.replace_markers(r.value, 'n1', (n) => `data:${r.images[n].type};base64,${r.images[n].bytes.toBase64()}`);
      let bad = null;
      try { scan.scan_reply(new TextEncoder().encode('{"a": "data:image/png;base64,' + 'A'.repeat(2000) + '", '), 'n2'); } catch (e) { bad = e.name; }
      return {
        images: r.images.map((i) => [i.type, i.bytes.length]),
        same: JSON.stringify(back) === text,
        kept_small: r.value.small === doc.small,
        bad,
        padded: Array.from(scan.decode_base64(new TextEncoder().encode('AQI='))),
        wrong: scan.decode_base64(new TextEncoder().encode('A*B=')),
      };
    });
    assert.deepEqual(out.images, [['image/png', 699 + 300], ['image/jpeg', 699 + 300]], 'two long URIs taken out, typed');
    assert.ok(out.same, 'putting the images back gives the same JSON');
    assert.ok(out.kept_small, 'short URIs stay in the text');
    assert.equal(out.bad, 'SyntaxError', 'a cut JSON text fails as JSON.parse does');
    assert.deepEqual(out.padded, [1, 2]);
    assert.equal(out.wrong, null);
  } finally {
    await s.close();
  }
});

test('the open worker reports every phase, decodes every layer and matches the reply', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const file = path.join(h.CORPUS, 'layer_params.psd');
    await give_file(page, file);
    const out = await page.evaluate(async () => {
      const loader = await import('/assets/js/loader.js');
      const { ImageFiles } = await import('/assets/js/image-files.js');
      const images = new ImageFiles();
      const seen = [];
      const reply = await loader.open_file(window.test_file, (p) => seen.push([p.phase, p.fraction]), null, images).done;
      const direct = await (async () => {
        const form = new FormData();
        form.append('file', window.test_file, window.test_file.name);
        return (await fetch('/parse', { method: 'POST', body: form })).json();
      })();
      const layers = [];
      for (let k = 0; k < reply.layers.length; k++) {
        const l = reply.layers[k];
        const bytes = new Uint8Array(await images.blob_of(l.image).arrayBuffer());
        const bmp = images.bitmap_of(l.image);
        layers.push({
          url: l.image.startsWith('blob:'),
          same_bytes: `data:image/png;base64,${bytes.toBase64()}` === direct.layers[k].image,
          bitmap: bmp ? [bmp.width, bmp.height] : null,
          bounds: [l.bounds.width, l.bounds.height],
          name_same: l.name === direct.layers[k].name,
        });
      }
      return { seen, layers, width: reply.width, direct_width: direct.width };
    });
    assert.equal(out.width, out.direct_width);
    assert.equal(out.layers.length, 3);
    for (const l of out.layers) {
      assert.ok(l.url && l.same_bytes && l.name_same, `layer images kept byte for byte: ${JSON.stringify(l)}`);
      assert.deepEqual(l.bitmap, l.bounds, 'decoded to the layer\'s size');
    }
    const phases = [...new Set(out.seen.map(([p]) => p))];
    assert.deepEqual(phases, ['upload', 'import', 'transfer', 'decode'], 'phases in order');
    for (const [phase, f] of out.seen) {
      assert.ok(f === null || (f >= 0 && f <= 1), `${phase} fraction ${f} within 0..1`);
    }
    for (const phase of ['upload', 'transfer', 'decode']) {
      const last = out.seen.filter(([p]) => p === phase).at(-1);
      assert.equal(last[1], 1, `${phase} ends at 1`);
    }
  } finally {
    await s.close();
  }
});

// text.psd: a type layer and an image layer; rgb-blend-modes.psd: layers with the same
// pixels, which share one file in the binary reply and so one decoded bitmap.
for (const name of ['text.psd', 'blend-modes/rgb-blend-modes.psd'])
test(`the page opens ${name} through "/parse_binary" and its layers are pixel for pixel those of "/parse"`, async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const posted = [];
    page.on('request', (r) => { if (r.method() === 'POST') posted.push(new URL(r.url()).pathname); });
    const file = path.join(h.CORPUS, name);
    await h.open_in_page(page, file);
    assert.deepEqual(s.errors, []);
    assert.deepEqual(posted, ['/parse_binary'], 'the one upload went to the binary route');
    await give_file(page, file);
    const out = await page.evaluate(async () => {
      const images = window.layovaEditor.image_files();
      const form = new FormData();
      form.append('file', window.test_file, window.test_file.name);
      const direct = await (await fetch('/parse', { method: 'POST', body: form })).json();
      const pixels = async (bitmap) => {
        const c = new OffscreenCanvas(bitmap.width, bitmap.height);
        const g = c.getContext('2d');
        g.drawImage(bitmap, 0, 0);
        return g.getImageData(0, 0, bitmap.width, bitmap.height).data;
      };
      const shown = window.layovaEditor.document().layers;
      const layers = [];
      for (let k = 0; k < direct.layers.length; k++) {
        const mine = shown[k];
        const bitmap = images.bitmap_of(mine.image);
        const theirs = await createImageBitmap(await (await fetch(direct.layers[k].image)).blob(), { premultiplyAlpha: 'premultiply' });
        const a = await pixels(bitmap);
        const b = await pixels(theirs);
        let differ = a.length === b.length ? 0 : -1;
        for (let i = 0; differ >= 0 && i < a.length; i++) if (a[i] !== b[i]) differ++;
        layers.push({ name: mine.name === direct.layers[k].name, size: [bitmap.width, bitmap.height], differ, pixels: a.length / 4 });
      }
      return { count: shown.length, direct_count: direct.layers.length, layers };
    });
    assert.equal(out.count, out.direct_count);
    assert.ok(out.layers.length >= 2);
    for (const l of out.layers) {
      assert.ok(l.name && l.pixels > 0, JSON.stringify(l));
      assert.equal(l.differ, 0, `every pixel the same: ${JSON.stringify(l)}`);
    }
  } finally {
    await s.close();
  }
});

test('an image that fails to decode is told like one that loads, so the view can finish its picture', async () => {
  const s = await h.session();
  try {
    const out = await s.page.evaluate(async () => {
      const { ImageStore } = await import('/assets/js/images.js');
      const { ImageFiles } = await import('/assets/js/image-files.js');
      const told = [];
      const store = new ImageStore(new ImageFiles(), (id) => told.push(id));
      const layer = { id: 'broken', image: 'data:image/png;base64,AAAA' };
      const pending_before = store.pending();
      const entry = store.entry(layer);
      const pending_while = store.pending();
      await entry.done;
      return { told, pending_before, pending_while, pending_after: store.pending(), image: store.image(layer) };
    });
    assert.deepEqual(out, { told: ['broken'], pending_before: false, pending_while: true, pending_after: false, image: null });
  } finally {
    await s.close();
  }
});

test('cancelling stops an open in its upload, import and decode phases', async () => {
  const s = await h.session();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'layova-cancel-'));
  try {
    const { page } = s;
    const big = path.join(dir, 'big.psd');
    fs.writeFileSync(big, Buffer.alloc(48 << 20, 7));
    await give_file(page, big);
    const upload = await page.evaluate(async () => {
      const loader = await import('/assets/js/loader.js');
      const { ImageFiles } = await import('/assets/js/image-files.js');
      const open = loader.open_file(window.test_file, (p) => { if (p.phase === 'upload' && p.done > 0) open.cancel(); }, null, new ImageFiles());
      return open.done.then(() => 'opened', (e) => (e.cancelled ? 'cancelled' : e.message));
    });
    assert.equal(upload, 'cancelled');
    for (const phase of ['import', 'decode']) {
      await give_file(page, path.join(h.CORPUS, 'layer_params.psd'));
      const r = await page.evaluate(async (phase) => {
        const loader = await import('/assets/js/loader.js');
        const { ImageFiles } = await import('/assets/js/image-files.js');
        const open = loader.open_file(window.test_file, (p) => { if (p.phase === phase) open.cancel(); }, null, new ImageFiles());
        return open.done.then(() => 'opened', (e) => (e.cancelled ? 'cancelled' : e.message));
      }, phase);
      assert.equal(r, 'cancelled', `cancel in the ${phase} phase`);
    }
    assert.ok(s.server.is_running(), 'the program goes on');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await s.close();
  }
});

test('a project written by the worker is the reply again, images byte for byte', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    await give_file(page, path.join(h.CORPUS, 'layer_params.psd'));
    const out = await page.evaluate(async () => {
      const loader = await import('/assets/js/loader.js');
      const writer = await import('/assets/js/project-writer.js');
      const { ImageFiles } = await import('/assets/js/image-files.js');
      const files = new ImageFiles();
      const reply = await loader.open_file(window.test_file, null, null, files).done;
      reply.layers[0].name = 'Renamed "quoted"';
      const steps = [];
      const file = await writer.write_project(reply, files, (p) => steps.push(p.fraction)).done;
      const text = await file.blob.text();
      // The page downloads the file through the URL the worker made.
      const through_url = await (await fetch(file.url)).text();
      file.release();
      const saved = JSON.parse(text);
      const form = new FormData();
      form.append('file', window.test_file, window.test_file.name);
      const direct = await (await fetch('/parse', { method: 'POST', body: form })).json();
      return {
        steps,
        url_same: through_url === text,
        name: saved.layers[0].name,
        images_same: saved.layers.every((l, k) => l.image === direct.layers[k].image && l.thumbnail === direct.layers[k].thumbnail),
        bounds_same: JSON.stringify(saved.layers.map((l) => l.bounds)) === JSON.stringify(direct.layers.map((l) => l.bounds)),
      };
    });
    assert.ok(out.url_same, 'the URL serves the file');
    assert.equal(out.name, 'Renamed "quoted"');
    assert.ok(out.images_same, 'images and thumbnails are the server\'s data URIs again');
    assert.ok(out.bounds_same);
    assert.equal(out.steps.at(-1), 1);
  } finally {
    await s.close();
  }
});

test('the images\' Base64 in a project is the text btoa writes, for every tail length', async () => {
  const s = await h.session();
  try {
    const mismatches = await s.page.evaluate(async () => {
      const { base64_bytes } = await import('/assets/js/base64.js');
      // Every tail length, and enough varied bytes to use each pair of characters.
      let seed = 12345;
      const sizes = [0, 1, 2, 3, 4, 5, 6, 7, 65536, 65537, 65538];
      const bad = [];
      for (const n of sizes) {
        const bytes = new Uint8Array(n);
        for (let i = 0; i < n; i++) bytes[i] = (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24;
        let binary = '';
        for (const b of bytes) binary += String.fromCharCode(b);
        if (new TextDecoder().decode(base64_bytes(bytes)) !== btoa(binary)) bad.push(n);
      }
      return bad;
    });
    assert.deepEqual(mismatches, [], 'sizes whose Base64 differs from btoa\'s');
  } finally {
    await s.close();
  }
});
