// Photoshop's blend modes as the page knows them: one row per mode with the page's
// name for it (the canvas compositing operation's name where the canvas has the
// mode), its label, the PSD file's four-character key and the canvas operation that
// a flat layer document carries for it.

export const BLEND_TABLE = [
  // name, label, PSD key, canvas operation
  ['pass-through', 'Pass Through', 'pass', 'source-over'],
  ['source-over', 'Normal', 'norm', 'source-over'],
  ['dissolve', 'Dissolve', 'diss', 'source-over'],
  ['darken', 'Darken', 'dark', 'darken'],
  ['multiply', 'Multiply', 'mul ', 'multiply'],
  ['color-burn', 'Color Burn', 'idiv', 'color-burn'],
  ['linear-burn', 'Linear Burn', 'lbrn', 'multiply'],
  ['darker-color', 'Darker Color', 'dkCl', 'source-over'],
  ['lighten', 'Lighten', 'lite', 'lighten'],
  ['screen', 'Screen', 'scrn', 'screen'],
  ['color-dodge', 'Color Dodge', 'div ', 'color-dodge'],
  ['lighter', 'Linear Dodge (Add)', 'lddg', 'lighter'],
  ['lighter-color', 'Lighter Color', 'lgCl', 'source-over'],
  ['overlay', 'Overlay', 'over', 'overlay'],
  ['soft-light', 'Soft Light', 'sLit', 'soft-light'],
  ['hard-light', 'Hard Light', 'hLit', 'hard-light'],
  ['vivid-light', 'Vivid Light', 'vLit', 'overlay'],
  ['linear-light', 'Linear Light', 'lLit', 'hard-light'],
  ['pin-light', 'Pin Light', 'pLit', 'lighten'],
  ['hard-mix', 'Hard Mix', 'hMix', 'hard-light'],
  ['difference', 'Difference', 'diff', 'difference'],
  ['exclusion', 'Exclusion', 'smud', 'exclusion'],
  ['subtract', 'Subtract', 'fsub', 'difference'],
  ['divide', 'Divide', 'fdiv', 'source-over'],
  ['hue', 'Hue', 'hue ', 'hue'],
  ['saturation', 'Saturation', 'sat ', 'saturation'],
  ['color', 'Color', 'colr', 'color'],
  ['luminosity', 'Luminosity', 'lum ', 'luminosity'],
].map(([name, label, key, canvas]) => ({ name, label, key, canvas }));

const BY_NAME = new Map(BLEND_TABLE.map((m) => [m.name, m]));
const BY_KEY = new Map(BLEND_TABLE.map((m) => [m.key, m]));
const CANVAS_OPS = new Set(BLEND_TABLE.map((m) => m.canvas));

// Modes a layer can take; groups also take pass-through.
export const LAYER_MODES = BLEND_TABLE.filter((m) => m.name !== 'pass-through').map((m) => m.name);
export const GROUP_MODES = BLEND_TABLE.map((m) => m.name);

export function blend_label(name) {
  const m = BY_NAME.get(name);
  return m ? m.label : name;
}

// The mode a node composites with. The PSD key is trusted when the canvas operation
// beside it is still the one it maps to (an older editor may have changed only the
// operation); otherwise the canvas operation is the mode. A group without a key whose
// operation is "source-over" passes through, as groups do by default.
export function blend_name(node) {
  const by_key = typeof node.blendKey === 'string' ? BY_KEY.get(node.blendKey) : null;
  const op = typeof node.blendMode === 'string' ? node.blendMode : 'source-over';
  if (by_key && by_key.canvas === op && (by_key.name !== 'pass-through' || node.type === 'group')) return by_key.name;
  if (node.type === 'group' && op === 'source-over' && !by_key) return 'pass-through';
  return CANVAS_OPS.has(op) ? op : 'source-over';
}

// The members that store `name` on a node: the PSD key and its canvas operation.
export function blend_members(name) {
  const m = BY_NAME.get(name) || BY_NAME.get('source-over');
  return { blendKey: m.key, blendMode: m.canvas };
}

export function is_blend_name(name) {
  return BY_NAME.has(name);
}
