// The page's dealings with the program: the version, opening by drop, error replies
// shown as they come, thumbnails, OCR word layers over a PNG, and quitting.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./helpers');

async function parse_directly(url, name, content) {
  const form = new FormData();
  form.append('file', new Blob([content]), name);
  const r = await fetch(`${url}/parse`, { method: 'POST', body: form });
  return { status: r.status, body: await r.json() };
}

test('the page shows the version and opens a project dropped on it', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    assert.ok((await page.title()).includes(h.VERSION), await page.title());
    assert.equal(await page.textContent('#version'), `v${h.VERSION}`);
    const doc = {
      width: 40, height: 30,
      layers: [h.layer('layer_0_1', 'Only layer', { left: 0, top: 0, width: 40, height: 30 }, h.solid(40, 30, [10, 200, 30, 255]))],
    };
    await page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.items.add(new File([text], 'dropped.layova', { type: 'application/json' }));
      const stage = document.getElementById('stage');
      for (const type of ['dragenter', 'dragover', 'drop']) {
        stage.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
      }
    }, JSON.stringify(doc));
    await h.wait_outcome(page);
    assert.equal(await page.locator('#layers li').count(), 1);
    assert.equal(await page.textContent('#layers li .name'), 'Only layer');
    assert.equal(await page.locator('#layers li .thumb img').count(), 1);
    assert.equal(await page.isHidden('#drop-zone'), true);
  } finally {
    await s.close();
  }
});

test('error replies are shown with their own text', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const cases = [
      { name: 'broken.psd', content: 'this is not a Photoshop document' },
      { name: 'broken.png', content: 'this is not a PNG image' },
      { name: 'list.json', content: '[1, 2, 3]' },
      { name: 'half.layova', content: '{"layers": [' },
    ];
    for (const c of cases) {
      const direct = await parse_directly(s.server.url, c.name, c.content);
      assert.equal(direct.status, 500, `${c.name} is refused`);
      assert.equal(direct.body.success, false);
      await assert.rejects(
        h.open_in_page(page, { name: c.name, mimeType: 'application/octet-stream', buffer: Buffer.from(c.content) }),
        (e) => e.message === direct.body.error,
        `${c.name}: the page shows "${direct.body.error}"`);
      if (c.name === 'broken.psd') h.save_screenshot('06-error.png', await page.screenshot());
      await page.click('#error-close');
    }
    // A large upload shows the progress bar, then the busy indicator, then the error.
    await page.evaluate(() => {
      window.seen = [];
      new MutationObserver(() => {
        if (!document.getElementById('busy').hidden) window.seen.push(document.getElementById('busy-label').textContent);
      }).observe(document.getElementById('busy'), { attributes: true, subtree: true, childList: true, characterData: true });
    });
    const large = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'layova-large-')), 'large.psd');
    fs.writeFileSync(large, Buffer.alloc(64 << 20, 7));
    try {
      await assert.rejects(h.open_in_page(page, large), (e) => e.message.startsWith('Failed: '));
    } finally {
      fs.rmSync(path.dirname(large), { recursive: true, force: true });
    }
    const seen = await page.evaluate(() => window.seen);
    assert.ok(seen.some((l) => l.startsWith('Uploading large.psd')), `upload progress shown: ${seen.slice(0, 3)}`);
    await page.click('#error-close');

    // A JSON object that is no layer document passes the server but not the page.
    await assert.rejects(
      h.open_in_page(page, h.project_file('other.json', { hello: 'world' })),
      /no layer list/);
    assert.equal(await page.locator('#layers li').count(), 0, 'no document was opened');
  } finally {
    await s.close();
  }
});

test('thumbnails in the layers panel show their layer', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    await h.open_in_page(page, path.join(h.CORPUS, 'layer_params.psd'));
    assert.equal(await page.locator('#layers li .thumb img').count(), 3);
    // The background is one flat colour; its thumbnail must be the same colour.
    const [image, thumb] = await page.evaluate(async () => {
      const layer = window.layovaEditor.document().layers.at(-1);
      const centre = async (uri) => {
        const bmp = await createImageBitmap(await (await fetch(uri)).blob());
        const c = new OffscreenCanvas(bmp.width, bmp.height);
        const cx = c.getContext('2d');
        cx.drawImage(bmp, 0, 0);
        return Array.from(cx.getImageData(bmp.width >> 1, bmp.height >> 1, 1, 1).data);
      };
      return [await centre(layer.image), await centre(layer.thumbnail)];
    });
    for (let k = 0; k < 4; k++) {
      assert.ok(Math.abs(image[k] - thumb[k]) <= 2, `thumbnail [${thumb}] shows the layer's colour [${image}]`);
    }
  } finally {
    await s.close();
  }
});

test('a PNG with words opens with text layers at the words over the background', async (t) => {
  const s = await h.session();
  try {
    const { page } = s;
    // Large, plain words that any OCR reads.
    const { png, boxes } = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 640;
      c.height = 220;
      const x = c.getContext('2d');
      x.fillStyle = '#ffffff';
      x.fillRect(0, 0, c.width, c.height);
      x.fillStyle = '#000000';
      x.font = 'bold 64px "DejaVu Sans", Arial, sans-serif';
      x.textBaseline = 'top';
      const words = [['HELLO', 40, 60], ['WORLD', 340, 60]];
      const boxes = words.map(([w, left, top]) => ({ word: w, left, top, width: x.measureText(w).width, height: 64 }));
      for (const [w, left, top] of words) x.fillText(w, left, top);
      return { png: c.toDataURL('image/png').split(',')[1], boxes };
    });
    await h.open_in_page(page, { name: 'words.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    const doc = await page.evaluate(() => window.layovaEditor.document());
    assert.equal(doc.width, 640);
    assert.equal(doc.layers.at(-1).id, 'bg_layer_main', 'the background is the bottom layer');
    const words = doc.layers.filter((l) => l.type === 'text');
    if (!words.length && process.env.LAYOVA_HAVE_TESSERACT !== '1') {
      t.skip('this build has no OCR (libtesseract not found): only the background layer comes back');
      return;
    }
    assert.ok(words.length >= 2, `the words were read: ${words.map((w) => w.text.text).join(' ')}`);
    for (const expected of boxes) {
      const found = words.find((w) => w.text.text.toUpperCase().includes(expected.word));
      assert.ok(found, `a text layer reads ${expected.word}`);
      const b = found.bounds;
      const cx = b.left + b.width / 2;
      const cy = b.top + b.height / 2;
      assert.ok(cx > expected.left && cx < expected.left + expected.width && cy > expected.top && cy < expected.top + expected.height,
        `${expected.word} sits at its box (${JSON.stringify(b)})`);
      // A click on the word picks its text layer, which lies over the background.
      await page.click('#zoom-100');
      await h.wait_drawn(page);
      const rect = await page.evaluate(() => window.layovaEditor.document_rect());
      await page.mouse.click(rect.x + cx, rect.y + cy);
      assert.equal(await page.evaluate(() => window.layovaEditor.selected()), found.id);
      assert.equal(await page.inputValue('#prop-text'), found.text.text);
    }
    h.save_screenshot('07-ocr-words.png', await page.screenshot());
    // Unedited word layers show their crops: the view equals the uploaded image.
    await page.selectOption('#backdrop', 'white');
    const shot = await h.shoot_document(page);
    const r = await h.psnr(page, shot, Buffer.from(png, 'base64'));
    assert.ok(r.psnr > 40, `the composite matches the image (PSNR ${r.psnr})`);
  } finally {
    await s.close();
  }
});

test('the quit button ends the program and says so', async () => {
  const s = await h.session();
  try {
    const { page, server } = s;
    await page.click('#quit-button');
    await page.waitForSelector('#ended', { state: 'visible' });
    assert.match(await page.textContent('#ended h1'), /Layova has ended/);
    const ended = await Promise.race([server.exited, h.sleep(10000).then(() => null)]);
    assert.ok(ended, 'the program ended within ten seconds');
    assert.equal(ended.code, 0);
    assert.match(server.output(), /Shutting down\.\.\./);
  } finally {
    await s.close();
  }
});
