// The font box's order: each group of faces sorted by family name, the symbol and
// math faces (cmex10, Symbol, Wingdings and the like) moved to a group of their own
// at the end, and the document's missing fonts marked, so the box names the same
// fonts the note under it does.

const SYMBOL_FACE = /^(cm(ex|sy|mi|mib|bsy|bx|r|ti|tt)?\d+$|msam|msbm|eufm|eurm|eusm|dsrom|dsss|bbm|bbold|esint|wasy|stmary|rsfs|lasy|line\d|lcircle|dingbat|symbol|webdings|wingdings|zapf ?dingbats|opensymbol|marlett|mt ?extra|.*\bmath\b|.*emoji)/i;

export function is_symbol_face(name) {
  return SYMBOL_FACE.test(String(name || '').trim());
}

// Family first, then the style after it: "Arial", "Arial Bold", "Arial Narrow".
export function compare_fonts(a, b) {
  return String(a).localeCompare(String(b), undefined, { sensitivity: 'base', numeric: true });
}

// Rearranges the options of `select` in place; `missing`: the font names of the
// selected layer that could not be found. Keeps the selected value.
export function arrange_font_select(select, missing) {
  const value = select.value;
  const lost = new Set(Array.isArray(missing) ? missing : []);
  const symbols = [];
  for (const g of [...select.querySelectorAll('optgroup')]) {
    if (g.dataset.symbols) continue;
    const options = [...g.querySelectorAll('option')];
    const kept = [];
    for (const o of options) (is_symbol_face(o.value) && !lost.has(o.value) && o.value !== value ? symbols : kept).push(o);
    kept.sort((a, b) => compare_fonts(a.value, b.value));
    g.textContent = '';
    for (const o of kept) g.appendChild(o);
    if (!kept.length) g.remove();
  }
  let doc_group = [...select.querySelectorAll('optgroup')].find((g) => g.label === 'In this document');
  for (const name of lost) {
    let o = [...select.options].find((x) => x.value === name);
    if (!o) {
      if (!doc_group) {
        doc_group = document.createElement('optgroup');
        doc_group.label = 'In this document';
        select.insertBefore(doc_group, select.firstChild);
      }
      o = document.createElement('option');
      o.value = name;
      doc_group.appendChild(o);
    }
    o.textContent = `${name} (missing)`;
    o.dataset.missing = 'true';
  }
  let sym_group = select.querySelector('optgroup[data-symbols]');
  if (symbols.length) {
    if (!sym_group) {
      sym_group = document.createElement('optgroup');
      sym_group.label = 'Symbol and math faces';
      sym_group.dataset.symbols = 'true';
    }
    for (const o of symbols) sym_group.appendChild(o);
    const sorted = [...sym_group.children].sort((a, b) => compare_fonts(a.value, b.value));
    for (const o of sorted) sym_group.appendChild(o);
    select.appendChild(sym_group);
  }
  select.value = value;
}
