// The fonts the text panel offers: the browser-safe list and the files of the fonts
// folder that "/get_fonts" names, the latter made known to the page as @font-face
// rules so live text can be drawn in them.

// Resolves to { system: [names], custom: [{ family, file }] } and, through
// on_custom_loaded(), tells once the fonts folder's files can be drawn with. Resolves
// to empty lists when the list cannot be had (the layer's own font is still offered).
export function load_font_list(on_custom_loaded) {
  return fetch('/get_fonts')
    .then((r) => r.json())
    .then((list) => {
      const fonts = {
        system: Array.isArray(list.system) ? list.system : [],
        custom: (Array.isArray(list.custom) ? list.custom : []).map((file) => ({
          file, family: file.replace(/^.*\//, '').replace(/\.[^.]*$/, ''),
        })),
      };
      if (fonts.custom.length) {
        const css = fonts.custom.map((f) =>
          `@font-face { font-family: "${f.family.replace(/["\\]/g, '')}"; src: url("/Layova-Fonts/${encodeURIComponent(f.file)}"); font-display: swap; }`);
        const style = document.createElement('style');
        style.textContent = css.join('\n');
        document.head.appendChild(style);
        Promise.all(fonts.custom.map((f) => document.fonts.load(`16px "${f.family.replace(/["\\]/g, '')}"`).catch(() => null)))
          .then(on_custom_loaded);
      }
      return fonts;
    })
    .catch(() => ({ system: [], custom: [] }));
}
