// A recognised word retyped in the page is drawn by the server in the face found for
// it, on the line of the words beside it: a picture of "Summer market hours" in bold
// DejaVu Sans is opened, "market" becomes "stalls", and the new word's ink stands on
// the picture's baseline (within 1 px) at the height the page's own canvas gives the
// same word in that face (within 5 %).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const W = 760;
const H = 160;
const BASELINE = 100;
const FONT = 'bold 48px "DejaVu Sans"';

test('a retyped OCR word sits on its neighbours\' baseline in their face', async (t) => {
  const s = await h.session();
  try {
    const { page } = s;
    const picture = await page.evaluate(({ W, H, BASELINE, FONT }) => {
      const c = document.createElement('canvas');
      c.width = W;
      c.height = H;
      const x = c.getContext('2d');
      x.fillStyle = 'rgb(236, 232, 220)';
      x.fillRect(0, 0, W, H);
      x.fillStyle = 'rgb(30, 28, 60)';
      x.font = FONT;
      x.textBaseline = 'alphabetic';
      x.fillText('Summer market hours', 30, BASELINE);
      return c.toDataURL('image/png').split(',')[1];
    }, { W, H, BASELINE, FONT });
    await h.open_in_page(page, { name: 'line.png', mimeType: 'image/png', buffer: Buffer.from(picture, 'base64') });
    const doc = await page.evaluate(() => window.layovaEditor.document());
    const words = doc.layers.filter((l) => l.type === 'text');
    if (!words.length && process.env.LAYOVA_HAVE_TESSERACT !== '1') {
      t.skip('this build has no OCR (libtesseract not found)');
      return;
    }
    const market = words.find((w) => w.text.text === 'market');
    assert.ok(market, `"market" read (${words.map((w) => w.text.text).join(' ')})`);
    assert.equal(market.text.font, 'DejaVu Sans', 'the face found');
    assert.equal(market.text.bold, true, 'the weight found');
    const index = doc.layers.indexOf(market);

    await page.locator(`#layers [data-id="${market.id}"]`).click();
    await page.fill('#prop-text', 'stalls');
    await page.waitForFunction(([i, image]) => {
      const l = window.layovaEditor.document().layers[i];
      return l.text.drawn === true && l.image !== image;
    }, [index, market.image], { polling: 20, timeout: 20000 });

    // The drawn word's ink rows, and the same word drawn by the canvas in the face.
    const m = await page.evaluate(async ({ i, FONT }) => {
      const l = window.layovaEditor.document().layers[i];
      const img = new Image();
      img.src = l.image;
      await img.decode();
      const rows = (source, w, h) => {
        const c = document.createElement('canvas');
        c.width = w;
        c.height = h;
        const x = c.getContext('2d');
        source(x);
        const d = x.getImageData(0, 0, w, h).data;
        let top = -1;
        let bottom = -1;
        for (let y = 0; y < h; y++) {
          let ink = false;
          for (let px = 0; px < w && !ink; px++) ink = d[(y * w + px) * 4 + 3] >= 128;
          if (ink) {
            if (top < 0) top = y;
            bottom = y;
          }
        }
        return { top, bottom };
      };
      const drawn = rows((x) => x.drawImage(img, 0, 0), img.naturalWidth, img.naturalHeight);
      const own = rows((x) => {
        x.font = FONT;
        x.textBaseline = 'alphabetic';
        x.fillStyle = '#000';
        x.fillText('stalls', 10, 100);
      }, 400, 160);
      return { top: l.bounds.top + drawn.top, bottom: l.bounds.top + drawn.bottom, own_height: own.bottom - own.top + 1, own_bottom: own.bottom - 100 };
    }, { i: index, FONT });
    const height = m.bottom - m.top + 1;
    console.log(`"stalls" drawn from the record: ink rows ${m.top}..${m.bottom} (baseline ${BASELINE}, the canvas's own ink ends ${m.own_bottom} below it); ` +
      `height ${height} px, the canvas's ${m.own_height} px`);
    assert.ok(Math.abs(m.bottom - (BASELINE + m.own_bottom)) <= 1, `on the line: ink ends at ${m.bottom}, the line's at ${BASELINE + m.own_bottom}`);
    assert.ok(Math.abs(height / m.own_height - 1) <= 0.05, `the same height: ${height} px against ${m.own_height} px`);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});
