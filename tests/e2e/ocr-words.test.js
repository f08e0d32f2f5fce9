// Recognised words that the user changes leave no trace of the original word: words
// drawn over flat, gradient and photo-like grounds are imported from a PNG, one is
// retyped and moved away, the other hidden, and the view, the exported PNG and a saved
// and reopened project show the bare ground in both words' boxes. Then the hidden word
// is shown and moved (it goes as its ink alone, without its rectangle of ground) and
// deleted, and its first place stays bare.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./helpers');

const W = 640;
const H = 300;
const MOVE_Y = 120;

// Pictures made in the page: the ground alone, the ground with "HELLO WORLD" in large
// bold letters (which any OCR reads) of the given ink colour, and the ground with
// "WORLD" alone, MOVE_Y pixels lower.
async function make_pictures(page, ground, ink) {
  return page.evaluate(({ W, H, ground, ink, MOVE_Y }) => {
    const canvas = (fn) => {
      const c = document.createElement('canvas');
      c.width = W;
      c.height = H;
      const x = c.getContext('2d');
      fn(x);
      return c;
    };
    // Smooth value noise in 0..1 from a hashed lattice.
    const lattice = (i, j, seed) => {
      let h = (Math.imul(i, 374761393) + Math.imul(j, 668265263) + Math.imul(seed, 2246822519)) >>> 0;
      h = Math.imul(h ^ (h >>> 13), 1274126177) >>> 0;
      return ((h ^ (h >>> 16)) & 0xffff) / 65535;
    };
    const noise = (x, y, seed) => {
      const i = Math.floor(x);
      const j = Math.floor(y);
      let fx = x - i;
      let fy = y - j;
      fx = fx * fx * (3 - 2 * fx);
      fy = fy * fy * (3 - 2 * fy);
      const top = lattice(i, j, seed) * (1 - fx) + lattice(i + 1, j, seed) * fx;
      const bottom = lattice(i, j + 1, seed) * (1 - fx) + lattice(i + 1, j + 1, seed) * fx;
      return top * (1 - fy) + bottom * fy;
    };
    const paint_ground = (x) => {
      if (ground.kind === 'flat') {
        x.fillStyle = ground.css;
        x.fillRect(0, 0, W, H);
      } else if (ground.kind === 'gradient') {
        const g = x.createLinearGradient(0, 0, W, H);
        g.addColorStop(0, ground.from);
        g.addColorStop(1, ground.to);
        x.fillStyle = g;
        x.fillRect(0, 0, W, H);
      } else {
        const img = x.createImageData(W, H);
        for (let y = 0; y < H; y++) {
          for (let px = 0; px < W; px++) {
            const o = (y * W + px) * 4;
            for (let c = 0; c < 3; c++) {
              let s = 0;
              let amp = 1;
              let total = 0;
              for (const cell of [48, 24, 12, 6, 3]) {
                s += amp * (noise(px / cell, y / cell, 17 * c + cell) - 0.5);
                total += amp;
                amp *= 0.6;
              }
              img.data[o + c] = ground.base[c] + 140 * s / total;
            }
            img.data[o + 3] = 255;
          }
        }
        x.putImageData(img, 0, 0);
      }
    };
    const words = [['HELLO', 40, 90], ['WORLD', 340, 90]];
    const bare = canvas(paint_ground);
    const with_words = (list) => canvas((x) => {
      paint_ground(x);
      x.fillStyle = `rgb(${ink.join(',')})`;
      x.font = 'bold 64px "DejaVu Sans", Arial, sans-serif';
      x.textBaseline = 'top';
      for (const [w, left, top] of list) x.fillText(w, left, top);
    });
    const picture = with_words(words);
    const moved = with_words([['WORLD', 340, 90 + MOVE_Y]]);
    const b64 = (c) => c.toDataURL('image/png').split(',')[1];
    return { bare: b64(bare), picture: b64(picture), moved: b64(moved) };
  }, { W, H, ground, ink, MOVE_Y });
}

// PSNR in dB of two same-sized opaque PNGs within each rectangle.
async function box_psnr(page, actual, expected, boxes) {
  return page.evaluate(async ({ a, b, boxes }) => {
    async function pixels(b64) {
      const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
      const bmp = await createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
      const c = new OffscreenCanvas(bmp.width, bmp.height);
      const cx = c.getContext('2d');
      cx.drawImage(bmp, 0, 0);
      return cx.getImageData(0, 0, bmp.width, bmp.height);
    }
    const pa = await pixels(a);
    const pb = await pixels(b);
    if (pa.width !== pb.width || pa.height !== pb.height) throw new Error(`sizes differ: ${pa.width}x${pa.height} and ${pb.width}x${pb.height}`);
    return boxes.map((r) => {
      let sum = 0;
      let n = 0;
      for (let y = r.top; y < r.top + r.height; y++) {
        for (let x = r.left; x < r.left + r.width; x++) {
          const i = (y * pa.width + x) * 4;
          for (let k = 0; k < 3; k++) {
            const d = pa.data[i + k] - pb.data[i + k];
            sum += d * d;
            n++;
          }
        }
      }
      return sum === 0 ? Infinity : 10 * Math.log10((255 * 255) / (sum / n));
    });
  }, { a: actual.toString('base64'), b: expected.toString('base64'), boxes });
}

async function shoot(page) {
  await page.click('#zoom-100');
  await page.selectOption('#backdrop', 'white');
  return h.shoot_document(page);
}

const CASES = [
  { name: 'dark words on a flat ground', ground: { kind: 'flat', css: 'rgb(236, 232, 220)' }, ink: [24, 22, 30], required: true },
  { name: 'light words on a gradient ground', ground: { kind: 'gradient', from: 'rgb(20, 40, 90)', to: 'rgb(90, 30, 60)' }, ink: [250, 246, 230], required: true },
  { name: 'coloured words on a gradient ground', ground: { kind: 'gradient', from: 'rgb(250, 245, 210)', to: 'rgb(190, 220, 250)' }, ink: [200, 30, 40], required: true },
  { name: 'dark words on a photo-like ground', ground: { kind: 'photo', base: [200, 190, 170] }, ink: [20, 24, 40], required: false },
];

test('retyped, moved and hidden OCR words leave the bare ground behind, in the view, the export and a reopened project', async (t) => {
  const s = await h.session();
  try {
    const { page } = s;
    // Each case opens a new image over the last one's edits: agree to leave them.
    page.on('dialog', (d) => d.accept());
    for (const c of CASES) {
      const { bare, picture, moved } = await make_pictures(page, c.ground, c.ink);
      const bare_png = Buffer.from(bare, 'base64');
      const moved_png = Buffer.from(moved, 'base64');
      await h.open_in_page(page, { name: 'words.png', mimeType: 'image/png', buffer: Buffer.from(picture, 'base64') });
      const doc = await page.evaluate(() => window.layovaEditor.document());
      const words = doc.layers.filter((l) => l.type === 'text');
      if (!words.length && process.env.LAYOVA_HAVE_TESSERACT !== '1') {
        t.skip('this build has no OCR (libtesseract not found)');
        return;
      }
      const hello = words.find((w) => /HELLO/i.test(w.text.text));
      const world = words.find((w) => /WORLD/i.test(w.text.text));
      assert.ok(hello && world, `${c.name}: both words read (${words.map((w) => w.text.text).join(' ')})`);
      for (const w of [hello, world]) {
        const col = w.text.color;
        assert.ok([col.r - c.ink[0], col.g - c.ink[1], col.b - c.ink[2]].every((d) => Math.abs(d) <= 40),
          `${c.name}: ${w.text.text} has the ink's colour (${JSON.stringify(col)} for [${c.ink}])`);
        assert.ok(w.backgroundFill, `${c.name}: ${w.text.text} carries its background fill`);
      }
      const boxes = [hello.bounds, world.bounds];

      // Unchanged, the view is the picture itself: the fills are not in yet.
      const untouched = await box_psnr(page, await shoot(page), bare_png, boxes);
      assert.ok(untouched.every((db) => db < 20), `${c.name}: the words show before any change (${untouched})`);

      // HELLO retyped and moved 120 pixels down; WORLD hidden.
      await page.locator(`#layers [data-id="${hello.id}"]`).click();
      await page.fill('#prop-text', 'EDITED');
      await page.fill('#prop-y', String(hello.bounds.top + MOVE_Y));
      await page.locator(`#layers [data-id="${world.id}"] .eye`).click();
      const view_db = await box_psnr(page, await shoot(page), bare_png, boxes);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-button')]);
      const export_db = await box_psnr(page, fs.readFileSync(await download.path()), bare_png, boxes);
      const [saved] = await Promise.all([page.waitForEvent('download'), page.click('#save-button')]);
      await h.open_in_page(page, { name: 'words.layova', mimeType: 'application/json', buffer: fs.readFileSync(await saved.path()) });
      const reopened_db = await box_psnr(page, await shoot(page), bare_png, boxes);

      const fmt = (v) => v.map((db) => (Number.isFinite(db) ? db.toFixed(1) : 'inf')).join(' / ');
      console.log(`${c.name}: HELLO / WORLD boxes against the bare ground: view ${fmt(view_db)} dB, export ${fmt(export_db)} dB, reopened ${fmt(reopened_db)} dB`);
      if (c.required) {
        for (const [what, v] of [['view', view_db], ['export', export_db], ['reopened project', reopened_db]]) {
          assert.ok(v.every((db) => db >= 30), `${c.name}, ${what}: the words' boxes reach 30 dB (${fmt(v)})`);
        }
      }
      h.save_screenshot(`ocr-words-${c.ground.kind}-${c.ink.join('-')}.png`, await h.shoot_document(page));

      // WORLD shown again and moved down, unedited: its first place stays bare, and it
      // arrives as its ink alone, like the word drawn there on the bare ground.
      await page.locator(`#layers [data-id="${world.id}"] .eye`).click();
      await page.locator(`#layers [data-id="${world.id}"]`).click();
      await page.fill('#prop-y', String(world.bounds.top + MOVE_Y));
      const shot = await shoot(page);
      const [left_db] = await box_psnr(page, shot, bare_png, [world.bounds]);
      const arrived = Object.assign({}, world.bounds, { top: world.bounds.top + MOVE_Y });
      const [arrived_db] = await box_psnr(page, shot, moved_png, [arrived]);
      // Deleted: both places bare; undone: back where it was moved to.
      await page.click('#delete-button');
      const [deleted_db, deleted_moved_db] = await box_psnr(page, await shoot(page), bare_png, [world.bounds, arrived]);
      await page.locator('#view').focus();
      await page.keyboard.press('Control+z');
      const [undone_db] = await box_psnr(page, await shoot(page), moved_png, [arrived]);
      console.log(`${c.name}: WORLD moved unedited: first place ${fmt([left_db])} dB, at its new place ${fmt([arrived_db])} dB; ` +
        `deleted: ${fmt([deleted_db, deleted_moved_db])} dB; undone ${fmt([undone_db])} dB`);
      if (c.required) {
        assert.ok(left_db >= 30, `${c.name}: the moved word's first place is bare (${left_db} dB)`);
        assert.ok(arrived_db >= 30, `${c.name}: the moved word shows its ink without its old ground (${arrived_db} dB)`);
        assert.ok(deleted_db >= 30 && deleted_moved_db >= 30, `${c.name}: a deleted word leaves bare ground (${deleted_db}, ${deleted_moved_db} dB)`);
        assert.ok(undone_db >= 30, `${c.name}: undo brings the word back (${undone_db} dB)`);
      }
    }
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('odd word fills in a project file are left out without a page error; a deleted word\'s fill is laid in', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const GRAY = [128, 128, 128, 255];
    const RED = [255, 0, 0, 255];
    const word = (i, left, fill) => h.layer(`ocr_${i}_1700000000`, `word${i}`, { left, top: 20, width: 20, height: 12 },
      h.solid(28, 20, [0, 0, 0, 255]), {
        type: 'text', opacity: 1,
        text: { text: `word${i}`, font: 'Arial', size: 12, color: { r: 0, g: 0, b: 0 }, bgColor: null, bold: false, italic: false, align: 'left' },
        backgroundFill: fill,
      });
    const red_patch = h.solid(4, 4, RED);
    const doc = {
      success: true, width: 120, height: 80,
      layers: [
        word(4, 10, { left: 'x', top: 16, width: 28, height: 20, image: red_patch }),
        word(5, 50, { left: 46, top: 16, width: 28, height: 20, image: 'data:image/png;base64,AAAA' }),
        word(6, 80, { left: 76, top: 16, image: 'data:image/svg+xml,<svg xmlns="http://www.w3.org/2000/svg"/>' }),
        h.layer('bg_layer_main', 'Background', { left: 0, top: 0, width: 120, height: 80 }, h.solid(120, 80, GRAY), {
          wordFills: [null, 5, 'x', { image: red_patch, left: 1e9, top: 0 }, { image: red_patch, left: -3, top: 60 },
            { image: red_patch, left: 100, top: 70 }],
        }),
      ],
    };
    await h.open_in_page(page, h.project_file('odd.layova', doc));
    await page.click('#zoom-100');
    await page.selectOption('#backdrop', 'white');
    for (const id of ['ocr_4_1700000000', 'ocr_5_1700000000', 'ocr_6_1700000000']) {
      await page.locator(`#layers [data-id="${id}"] .eye`).click();
    }
    // The hidden words' odd fills are left out: gray where they were.
    assert.deepEqual(await h.pixel_on_screen(page, 15, 25), GRAY.slice(0, 3));
    assert.deepEqual(await h.pixel_on_screen(page, 55, 25), GRAY.slice(0, 3));
    assert.deepEqual(await h.pixel_on_screen(page, 85, 25), GRAY.slice(0, 3));
    // The one well-formed deleted word's fill is laid in.
    assert.deepEqual(await h.pixel_on_screen(page, 101, 71), RED.slice(0, 3));
    assert.deepEqual(await h.pixel_on_screen(page, 99, 71), GRAY.slice(0, 3));
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});
