// "Save as PSD" in the page: a PSD opened from the corpus, a layer renamed in the
// layers panel, saved, and the downloaded file is a PSD holding the new name; saved
// unedited, the file comes back byte for byte. A type layer given new words and a new
// colour in the text panel is saved with them, as psd-tools reads the file.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { execFileSync } = require('node:child_process');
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

// psd-tools' reading of the first type layer: its words, the first run's fill colour
// as bytes, and whether the run lengths cover the words and the closing CR.
function peer_type_layer(file) {
  const script = [
    'import sys',
    'from psd_tools import PSDImage',
    'for l in PSDImage.open(sys.argv[1]).descendants():',
    '    if l.kind != "type":',
    '        continue',
    '    e = l.engine_dict',
    '    sheet = e["StyleRun"]["RunArray"][0]["StyleSheet"]["StyleSheetData"]',
    '    rgb = ",".join(str(round(float(v) * 255)) for v in list(sheet["FillColor"]["Values"])[1:])',
    '    covered = sum(int(n) for n in e["StyleRun"]["RunLengthArray"]) == len(l.text) + 1',
    '    print("%s|%s|%s" % (l.text, rgb, covered))',
    '    break',
  ].join('\n');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'layova-save-psd-'));
  try {
    fs.writeFileSync(path.join(dir, 'peer.py'), script);
    return execFileSync('/usr/bin/python3', [path.join(dir, 'peer.py'), file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('new words and a new colour of a type layer are saved into the PSD', async (t) => {
  try {
    execFileSync('/usr/bin/python3', ['-c', 'import psd_tools'], { stdio: 'ignore' });
  } catch (e) {
    t.skip('psd-tools is not installed for /usr/bin/python3 (Debian: python3-psd-tools)');
    return;
  }
  const s = await h.session();
  try {
    const { page } = s;
    await h.open_in_page(page, path.join(CORPUS, 'text.psd'));
    const index = await page.evaluate(() => window.layovaEditor.document().layers.findIndex((l) => !!l.text));
    assert.ok(index >= 0, 'text.psd has a type layer');
    await page.locator('#layers li').nth(index).click();
    await page.fill('#prop-text', 'Saved words');
    await page.fill('#prop-color', '#0a78fa');
    await page.waitForFunction((i) => {
      const l = window.layovaEditor.document().layers[i];
      return l.text.drawn === true && l.text.text === 'Saved words' && l.text.runs[0].color.b === 250;
    }, index, { polling: 50, timeout: 20000 });
    await page.evaluate(() => window.layovaEditor.text_settled(20000));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-psd-button')]);
    assert.equal(peer_type_layer(await download.path()), 'Saved words|10,120,250|True');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});
