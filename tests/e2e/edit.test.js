// Editing in the page: visibility and blend modes reach the canvas, text edits survive
// a save and a reopen, moving, deleting, reordering, undo and redo.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./helpers');

const GRAY = [128, 128, 128, 255];
const RED = [255, 0, 0, 255];

// Topmost first: a red square over a gray background, and a text layer.
function two_layer_project() {
  return {
    success: true,
    width: 120,
    height: 80,
    layers: [
      h.layer('layer_2_1700000000', 'Caption', { left: 70, top: 50, width: 40, height: 20 },
        h.solid(40, 20, [0, 0, 255, 255]), {
          type: 'text',
          text: { text: 'Hi', font: 'Arial', size: 16, color: { r: 0, g: 0, b: 255 }, bgColor: null, bold: false, italic: false },
        }),
      h.layer('layer_1_1700000000', 'Red square', { left: 20, top: 20, width: 40, height: 40 }, h.solid(40, 40, RED)),
      h.layer('layer_0_1700000000', 'Background', { left: 0, top: 0, width: 120, height: 80 }, h.solid(120, 80, GRAY)),
    ],
  };
}

function near(actual, expected, tolerance, what) {
  for (let i = 0; i < 3; i++) {
    assert.ok(Math.abs(actual[i] - expected[i]) <= tolerance, `${what}: got [${actual}], expected [${expected.slice(0, 3)}]`);
  }
}

async function open_project(page, doc) {
  await h.open_in_page(page, h.project_file('design.layova', doc));
  await page.click('#zoom-100');
  await h.wait_drawn(page);
}

function row(page, name) {
  return page.locator('#layers li', { hasText: name });
}

test('hiding a layer and changing its blend mode change the canvas, and undo restores it', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    await open_project(page, two_layer_project());
    near(await h.pixel_on_screen(page, 30, 30), RED, 2, 'red square over gray');

    await row(page, 'Red square').locator('.eye').click();
    near(await h.pixel_on_screen(page, 30, 30), GRAY, 2, 'red square hidden');

    await row(page, 'Red square').locator('.eye').click();
    await row(page, 'Red square').click();
    await page.selectOption('#prop-blend', 'multiply');
    near(await h.pixel_on_screen(page, 30, 30), [128, 0, 0], 2, 'red multiplied onto gray');

    await page.selectOption('#prop-blend', 'screen');
    near(await h.pixel_on_screen(page, 30, 30), [255, 128, 128], 2, 'red screened onto gray');

    await page.fill('#prop-opacity-number', '50');
    near(await h.pixel_on_screen(page, 30, 30), [192, 128, 128], 3, 'screen at 50 %');

    // Four steps back: opacity, screen, multiply, then the layer shown again.
    await page.locator('#view').focus();
    for (let i = 0; i < 3; i++) await page.keyboard.press('Control+z');
    near(await h.pixel_on_screen(page, 30, 30), RED, 2, 'after undoing the blend modes and the opacity');
    await page.keyboard.press('Control+z');
    near(await h.pixel_on_screen(page, 30, 30), GRAY, 2, 'after undoing the show');
    await page.keyboard.press('Control+Shift+z');
    near(await h.pixel_on_screen(page, 30, 30), RED, 2, 'after redoing the show');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('a clipped layer shows only where its base has pixels', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const doc = {
      width: 100, height: 60,
      layers: [
        // Blue over the whole document, clipped to the small red square below it.
        h.layer('clip', 'Blue clipped', { left: 0, top: 0, width: 100, height: 60 }, h.solid(100, 60, [0, 0, 255, 255]), { clipping: true }),
        h.layer('base', 'Red base', { left: 10, top: 10, width: 20, height: 20 }, h.solid(20, 20, RED)),
        h.layer('bg', 'Background', { left: 0, top: 0, width: 100, height: 60 }, h.solid(100, 60, GRAY)),
      ],
    };
    await open_project(page, doc);
    near(await h.pixel_on_screen(page, 15, 15), [0, 0, 255], 2, 'inside the base');
    near(await h.pixel_on_screen(page, 60, 40), GRAY, 2, 'outside the base');
    await row(page, 'Red base').locator('.eye').click();
    near(await h.pixel_on_screen(page, 15, 15), GRAY, 2, 'base hidden hides its clipped layer');
  } finally {
    await s.close();
  }
});

test('a text edit survives saving the project and opening it again, ids and order unchanged', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const original = two_layer_project();
    await open_project(page, original);
    const before = await h.shoot_document(page);

    await row(page, 'Caption').click();
    assert.equal(await page.inputValue('#prop-text'), 'Hi');
    await page.fill('#prop-text', 'Hello\nLayova');
    await page.fill('#prop-size', '20');
    await page.click('#prop-bold');
    await page.selectOption('#prop-font', 'Georgia');
    await page.click('[data-align="center"]');
    const after = await h.shoot_document(page);
    assert.ok(!before.equals(after), 'the canvas shows the edited text');

    await page.locator('#view').focus();
    const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Control+s')]);
    assert.match(download.suggestedFilename(), /\.layova$/);
    const saved = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    assert.deepEqual(saved.layers.map((l) => l.id), original.layers.map((l) => l.id));
    const caption = saved.layers[0];
    assert.equal(caption._is_edited, true);
    assert.deepEqual(caption.text, {
      text: 'Hello\nLayova', font: 'Georgia', size: 20, color: { r: 0, g: 0, b: 255 }, bgColor: null,
      bold: true, italic: false, align: 'center',
    });
    assert.equal(saved.layers[1]._is_edited, false, 'untouched layers stay unedited');

    // Reopen the saved file in a fresh page of the same program.
    await page.reload();
    await page.waitForFunction(() => !!window.layovaEditor);
    await h.open_in_page(page, { name: 'design.layova', mimeType: 'application/json', buffer: fs.readFileSync(await download.path()) });
    const reopened = await page.evaluate(() => window.layovaEditor.document());
    assert.deepEqual(reopened.layers.map((l) => l.id), original.layers.map((l) => l.id));
    assert.deepEqual(reopened.layers.map((l) => l.name), original.layers.map((l) => l.name));
    assert.deepEqual(reopened.layers[0].text, caption.text);
    await page.click('#zoom-100');
    const again = await h.shoot_document(page);
    const result = await h.psnr(page, again, after);
    assert.ok(result.psnr > 60, `the reopened project looks as it was saved (PSNR ${result.psnr})`);
    await row(page, 'Caption').click();
    assert.equal(await page.inputValue('#prop-text'), 'Hello\nLayova');
  } finally {
    await s.close();
  }
});

test('moving with keys and mouse, rotating, reordering and deleting, each undoable', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    await open_project(page, two_layer_project());
    const doc = () => page.evaluate(() => window.layovaEditor.document());
    const bounds = async (id) => (await doc()).layers.find((l) => l.id === id).bounds;

    // A click on the canvas picks the topmost layer with a pixel there.
    const rect = await page.evaluate(() => window.layovaEditor.document_rect());
    await page.mouse.click(rect.x + 30, rect.y + 30);
    assert.equal(await page.evaluate(() => window.layovaEditor.selected()), 'layer_1_1700000000');
    await page.mouse.click(rect.x + 5, rect.y + 5);
    assert.equal(await page.evaluate(() => window.layovaEditor.selected()), 'layer_0_1700000000');

    await page.mouse.click(rect.x + 30, rect.y + 30);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowDown');
    assert.deepEqual(await bounds('layer_1_1700000000'), { left: 22, top: 30, width: 40, height: 40 });
    near(await h.pixel_on_screen(page, 23, 31), RED, 2, 'moved square');
    near(await h.pixel_on_screen(page, 21, 21), GRAY, 2, 'where the square was');

    // Drag with the mouse by 15, 5 screen pixels at 100 %.
    await page.mouse.move(rect.x + 40, rect.y + 40);
    await page.mouse.down();
    await page.mouse.move(rect.x + 48, rect.y + 43, { steps: 4 });
    await page.mouse.move(rect.x + 55, rect.y + 45, { steps: 4 });
    await page.mouse.up();
    assert.deepEqual(await bounds('layer_1_1700000000'), { left: 37, top: 35, width: 40, height: 40 });
    await page.keyboard.press('Control+z');
    assert.deepEqual(await bounds('layer_1_1700000000'), { left: 22, top: 30, width: 40, height: 40 }, 'one drag is one step');

    await page.fill('#prop-rotation', '45');
    assert.equal((await doc()).layers[1].rotation, 45);
    near(await h.pixel_on_screen(page, 24, 32), GRAY, 2, 'a rotated square leaves its corner');

    // Reorder: drag the background row above the caption.
    await row(page, 'Background').dragTo(row(page, 'Caption'), { targetPosition: { x: 20, y: 2 } });
    assert.deepEqual((await doc()).layers.map((l) => l.name), ['Background', 'Caption', 'Red square']);
    near(await h.pixel_on_screen(page, 42, 50), GRAY, 2, 'the background now covers the square');
    await page.locator('#view').focus();
    await page.keyboard.press('Control+z');
    assert.deepEqual((await doc()).layers.map((l) => l.name), ['Caption', 'Red square', 'Background']);

    await row(page, 'Caption').click();
    await page.locator('#view').focus();
    await page.keyboard.press('Delete');
    assert.deepEqual((await doc()).layers.map((l) => l.name), ['Red square', 'Background']);
    await page.keyboard.press('Control+z');
    assert.deepEqual((await doc()).layers.map((l) => l.name), ['Caption', 'Red square', 'Background']);
    await page.keyboard.press('Control+Shift+z');
    assert.deepEqual((await doc()).layers.map((l) => l.name), ['Red square', 'Background']);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('in a real document, hiding a layer and changing its blend mode change the canvas', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    await h.open_in_page(page, require('node:path').join(h.CORPUS, 'layer_params.psd'));
    await page.click('#zoom-100');
    // The orange disc "Фигура 1" over the light blue background "Фон".
    const disc = await h.pixel_on_screen(page, 315, 383);
    const background = await h.pixel_on_screen(page, 20, 580);
    assert.ok(Math.abs(disc[2] - background[2]) > 100, `the disc [${disc}] differs from the background [${background}]`);

    await page.locator('#layers li').first().locator('.eye').click();
    near(await h.pixel_on_screen(page, 315, 383), background, 2, 'the disc hidden');

    await page.locator('#layers li').first().locator('.eye').click();
    await page.locator('#layers li').first().click();
    await page.selectOption('#prop-blend', 'difference');
    const diff = disc.map((v, k) => Math.abs(v - background[k]));
    near(await h.pixel_on_screen(page, 315, 383), diff, 3, 'the disc in difference mode');

    // The exported PNG is the composite as shown.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-button')]);
    assert.match(download.suggestedFilename(), /^layer_params\.png$/);
    const exported = fs.readFileSync(await download.path());
    const r = await h.psnr(page, await h.shoot_document(page), exported);
    assert.ok(r.psnr > 50, `the export matches the view (PSNR ${r.psnr})`);
  } finally {
    await s.close();
  }
});

// Opens text.psd: the document as opened, its type layer's index, and the bytes
// (Base64) of an image URL's file. Images are held as file URLs of the page; their
// bytes are what a project keeps.
async function open_text_document(page) {
  await h.open_in_page(page, require('node:path').join(h.CORPUS, 'text.psd'));
  const original = await page.evaluate(() => window.layovaEditor.document());
  const index = original.layers.findIndex((l) => l.type === 'text');
  assert.ok(index >= 0, 'text.psd has a type layer');
  const image_bytes = (url) => page.evaluate(async (u) => (await (await fetch(u)).bytes()).toBase64(), url);
  return { original, index, image_bytes, original_image: await image_bytes(original.layers[index].image) };
}

test('in a real document, a type layer edit survives saving and reopening', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const { original, index, image_bytes, original_image } = await open_text_document(page);
    await page.locator('#layers li').nth(index).click();
    await page.fill('#prop-text', 'Changed words');
    await page.fill('#prop-size', '30');
    await page.fill('#prop-color', '#c01040');
    // The server draws the new words in the layer's own style. Each edit above asks for
    // a drawing; only the last one (after the colour) holds the new colour, so the wait
    // ends on that one and not on an earlier drawing about to be replaced.
    await page.waitForFunction(async ([i, image]) => {
      const l = window.layovaEditor.document().layers[i];
      if (!(l.text.drawn === true && l.text.text === 'Changed words' && l.image !== image)) return false;
      const bitmap = await createImageBitmap(await (await fetch(l.image)).blob());
      const c = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = c.getContext('2d');
      g.drawImage(bitmap, 0, 0);
      const px = g.getImageData(0, 0, c.width, c.height).data;
      for (let k = 0; k < px.length; k += 4)
        if (px[k + 3] === 255 && px[k] === 0xc0 && px[k + 1] === 0x10 && px[k + 2] === 0x40) return true;
      return false;
    }, [index, original.layers[index].image], { polling: 50, timeout: 20000 });
    // One edit may ask for more than one drawing of the same words (the colour field's
    // input and change): the last one to come is the layer's.
    await page.evaluate(() => window.layovaEditor.text_settled(20000));
    const drawn = await page.evaluate((i) => window.layovaEditor.document().layers[i], index);
    const drawn_image = await image_bytes(drawn.image);
    assert.notEqual(drawn_image, original_image, 'the new words are drawn');
    await page.locator('#view').focus();
    await page.keyboard.press('ArrowDown');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-button')]);
    const saved = fs.readFileSync(await download.path());
    await page.goto(`${s.server.url}/`);
    await h.open_in_page(page, { name: 'text.layova', mimeType: 'application/json', buffer: saved });
    const reopened = await page.evaluate(() => window.layovaEditor.document());
    assert.deepEqual(reopened.layers.map((l) => l.id), original.layers.map((l) => l.id));
    const layer = reopened.layers[index];
    assert.equal(layer._is_edited, true);
    assert.equal(layer.text.text, 'Changed words');
    assert.equal(layer.text.size, 30);
    assert.deepEqual(layer.text.color, { r: 0xc0, g: 0x10, b: 0x40 });
    assert.equal(layer.bounds.top, drawn.bounds.top + 1);
    assert.equal(await image_bytes(layer.image), drawn_image, 'the server\'s rendering of the new words is kept');
    assert.equal(layer.text.font, original.layers[index].text.font);
  } finally {
    await s.close();
  }
});

test('a save right after a type edit holds the drawing of the new words, and a drawing left behind is made on opening', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const { original, index, image_bytes, original_image } = await open_text_document(page);
    await page.locator('#layers li').nth(index).click();
    // Save at once, with the server still drawing the new words (held back a while).
    await page.route('**/render_text', async (route) => {
      await new Promise((r) => setTimeout(r, 700));
      await route.continue();
    });
    await page.fill('#prop-text', 'Saved at once');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-button')]);
    const saved = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    const layer = saved.layers[index];
    assert.equal(layer.text.text, 'Saved at once');
    assert.equal(layer.text.drawn, true, 'the drawing was waited for');
    assert.notEqual(layer.image.replace(/^data:[^,]*,/, ''), original_image, 'the project holds the new drawing');

    // A project whose drawing is behind its words (saved when the server could not
    // draw in time) is drawn again when it opens, not shown with the old drawing.
    layer.text.drawn = false;
    layer.image = original.layers[index].image.startsWith('data:') ? original.layers[index].image : `data:image/png;base64,${original_image}`;
    await page.unroute('**/render_text');
    await page.goto(`${s.server.url}/`);
    await h.open_in_page(page, { name: 'behind.layova', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(saved)) });
    await page.waitForFunction((i) => window.layovaEditor.document().layers[i].text.drawn === true, index, { polling: 50, timeout: 20000 });
    const redrawn = await page.evaluate((i) => window.layovaEditor.document().layers[i].image, index);
    assert.notEqual(await image_bytes(redrawn), original_image, 'the words as saved are drawn');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('a type layer moved while its new words are being drawn keeps its move when the drawing comes', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const { index } = await open_text_document(page);
    await page.locator('#layers li').nth(index).click();
    // The server's drawing is held back until the layer has moved two pixels down.
    let release = null;
    const held = new Promise((r) => { release = r; });
    // The layer moves only once the drawing has been asked for: the page first draws the
    // words as opened, and the request for the new words may come after that.
    let asked = null;
    const requested = new Promise((r) => { asked = r; });
    const drawn_tops = [];
    await page.route('**/render_text', async (route) => {
      asked();
      await held;
      const response = await route.fetch();
      const body = await response.json();
      drawn_tops.push(body.bounds.top);
      await route.fulfill({ response, json: body });
    });
    await page.fill('#prop-text', 'Moved while drawn');
    await requested;
    await page.locator('#view').focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    release();
    await page.waitForFunction((i) => window.layovaEditor.document().layers[i].text.drawn === true, index, { polling: 20, timeout: 20000 });
    await page.evaluate(() => window.layovaEditor.text_settled(20000));
    const layer = await page.evaluate((i) => window.layovaEditor.document().layers[i], index);
    assert.equal(layer.text.text, 'Moved while drawn');
    assert.equal(drawn_tops.length, 1, 'one drawing of the new words');
    // Drawn where the layer was when asked, the drawing lies where the layer is now.
    assert.equal(layer.bounds.top, drawn_tops[0] + 2);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('fonts from the fonts folder are offered and loaded for live text', async () => {
  const path = require('node:path');
  const s = await h.session(null, (server) => {
    const dir = path.join(server.dir, 'Layova-Fonts');
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf', path.join(dir, 'Brand Light.ttf'));
  });
  try {
    const { page } = s;
    await open_project(page, two_layer_project());
    await row(page, 'Caption').click();
    const options = await page.locator('#prop-font option').allTextContents();
    assert.ok(options.includes('Brand Light'), `the fonts folder's font is offered: ${options.join(', ')}`);
    assert.ok(options.includes('Times New Roman'), 'the browser-safe fonts are offered');
    const before = await h.shoot_document(page);
    await page.fill('#prop-text', 'Brand');
    const fallback = await h.shoot_document(page);
    await page.selectOption('#prop-font', 'Brand Light');
    await page.waitForFunction(() => document.fonts.check('16px "Brand Light"') &&
      [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Brand Light' && f.status === 'loaded'));
    const branded = await h.shoot_document(page);
    assert.ok(!before.equals(fallback) && !fallback.equals(branded), 'the text is drawn anew');
    // Drawn with the chosen font, not just another one: the ExtraLight's thin strokes
    // cover less than the fallback's by the ratio the browser's own drawing of the two
    // fonts shows. Blue text over gray: blue minus red grows with the coverage.
    const coverage = (png) => page.evaluate(async (b64) => {
      const bmp = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
      const cx = new OffscreenCanvas(bmp.width, bmp.height).getContext('2d');
      cx.drawImage(bmp, 0, 0);
      const d = cx.getImageData(0, 0, bmp.width, bmp.height).data;
      let sum = 0;
      for (let i = 0; i < d.length; i += 4) sum += Math.max(0, d[i + 2] - d[i]);
      return sum;
    }, png.toString('base64'));
    const expected = await page.evaluate(() => {
      const drawn = (font) => {
        const cx = new OffscreenCanvas(400, 100).getContext('2d');
        cx.font = font;
        cx.fillText('Brand', 10, 70);
        const d = cx.getImageData(0, 0, 400, 100).data;
        let sum = 0;
        for (let i = 3; i < d.length; i += 4) sum += d[i];
        return sum;
      };
      return drawn('64px "Brand Light"') / drawn('64px Arial');
    });
    const seen = await coverage(branded) / await coverage(fallback);
    assert.ok(expected < 0.75, `the two fonts must differ enough to tell apart (${expected})`);
    assert.ok(Math.abs(seen / expected - 1) < 0.3, `coverage ratio ${seen.toFixed(2)} on the page, ${expected.toFixed(2)} for the two fonts`);
  } finally {
    await s.close();
  }
});

test('zoom by buttons and wheel keeps the point under the pointer; the rotate handle turns a layer', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    await open_project(page, two_layer_project());
    const zoom = () => page.evaluate(() => window.layovaEditor.zoom());
    assert.equal(await zoom(), 1);
    await page.click('#zoom-fit');
    assert.ok(await zoom() > 4, 'a small document is fitted to the window');
    await page.click('#zoom-100');

    let rect = await page.evaluate(() => window.layovaEditor.document_rect());
    const at = { x: rect.x + 30, y: rect.y + 20 };
    await page.mouse.move(at.x, at.y);
    await page.mouse.wheel(0, -300);
    await h.wait_drawn(page);
    const z = await zoom();
    assert.ok(z > 1.2, `the wheel zooms in (${z})`);
    rect = await page.evaluate(() => window.layovaEditor.document_rect());
    assert.ok(Math.abs((at.x - rect.x) / z - 30) < 1 && Math.abs((at.y - rect.y) / z - 20) < 1,
      'the document point under the pointer stays there');

    await page.click('#zoom-100');
    rect = await page.evaluate(() => window.layovaEditor.document_rect());
    // Select the red square (box 20..60) and drag its handle, 28 px above the top
    // centre, round to the right of the centre: a quarter turn, snapped with Shift.
    await page.mouse.click(rect.x + 40, rect.y + 40);
    await page.mouse.move(rect.x + 40, rect.y + 20 - 28);
    await page.mouse.down();
    await page.keyboard.down('Shift');
    await page.mouse.move(rect.x + 70, rect.y + 30, { steps: 5 });
    await page.mouse.move(rect.x + 90, rect.y + 41, { steps: 5 });
    await page.mouse.up();
    await page.keyboard.up('Shift');
    const layer = (await page.evaluate(() => window.layovaEditor.document())).layers[1];
    assert.equal(layer.rotation, 90);
    await page.locator('#view').focus();
    await page.keyboard.press('Control+z');
    assert.equal((await page.evaluate(() => window.layovaEditor.document())).layers[1].rotation, 0, 'one turn is one step');
  } finally {
    await s.close();
  }
});
