// "Save as PSD" in the page: a PSD opened from the corpus, a layer renamed in the
// layers panel, saved, and the downloaded file is a PSD holding the new name; saved
// unedited, the file comes back byte for byte.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

const CORPUS = process.env.LAYOVA_CORPUS;

test('a renamed layer is saved into the opened PSD', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    assert.equal(await page.isDisabled('#save-psd-button'), true, 'nothing opened: nothing to save');
    await h.open_in_page(page, path.join(CORPUS, 'group.psd'));
    assert.equal(await page.isDisabled('#save-psd-button'), false);
    const original = fs.readFileSync(path.join(CORPUS, 'group.psd'));
    // Nothing edited yet: the page's records say what the document says, and the file
    // comes back as it was.
    const [unedited] = await Promise.all([page.waitForEvent('download'), page.click('#save-psd-button')]);
    assert.ok(fs.readFileSync(await unedited.path()).equals(original), 'an unedited save gives the original back');

    const row = page.locator('#layers li[data-id^="layer_"]').first();
    await row.locator('.name').dblclick();
    const input = row.locator('input.rename');
    const new_name = 'Saved Name Ünïcode';
    await input.fill(new_name);
    await input.press('Enter');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-psd-button')]);
    assert.equal(download.suggestedFilename(), 'group.psd');
    const bytes = fs.readFileSync(await download.path());
    assert.equal(bytes.subarray(0, 4).toString('latin1'), '8BPS');
    // The Unicode name block holds the name as UTF-16BE.
    const utf16be = Buffer.from(new_name, 'utf16le').swap16();
    assert.ok(bytes.includes(utf16be), 'the saved file holds the new name');
    assert.ok(!bytes.equals(original));
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('a project cannot be saved as PSD', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const doc = { width: 8, height: 8, layers: [h.layer('layer_1_1', 'A', { left: 0, top: 0, width: 8, height: 8 }, h.solid(8, 8, [255, 0, 0, 255]))] };
    await h.open_in_page(page, h.project_file('p.layova', doc));
    assert.equal(await page.isDisabled('#save-psd-button'), true);
  } finally {
    await s.close();
  }
});
