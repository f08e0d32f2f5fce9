// Base64 (the standard alphabet with "=" padding, the very text btoa writes) encoded
// straight into bytes. A Blob takes bytes several times faster than the same text as
// strings, which it must convert first; for a project of a hundred megabytes of images
// that is seconds.

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const PAD = 61;  // '='

// The two characters of every 12-bit value, as the 16-bit number whose bytes in this
// machine's order are those characters, so the loop stores two at a time.
let pairs = null;

function pair_table() {
  if (pairs) return pairs;
  const little = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
  pairs = new Uint16Array(4096);
  for (let v = 0; v < 4096; v++) {
    const a = ALPHABET.charCodeAt(v >> 6);
    const b = ALPHABET.charCodeAt(v & 63);
    pairs[v] = little ? a | (b << 8) : (a << 8) | b;
  }
  return pairs;
}

// The Base64 text of `bytes` (a Uint8Array) as ASCII bytes, in a Uint8Array of its own.
export function base64_bytes(bytes) {
  const n = bytes.length;
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  const out16 = new Uint16Array(out.buffer);
  const t = pair_table();
  const whole = n - (n % 3);
  let o = 0;
  for (let i = 0; i < whole; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out16[o++] = t[v >>> 12];
    out16[o++] = t[v & 0xfff];
  }
  const rest = n - whole;
  if (rest) {
    // The last one or two bytes: two or three characters, then padding to four.
    const v = (bytes[whole] << 16) | (rest === 2 ? bytes[whole + 1] << 8 : 0);
    const k = o * 2;
    out[k] = ALPHABET.charCodeAt(v >>> 18);
    out[k + 1] = ALPHABET.charCodeAt((v >>> 12) & 63);
    out[k + 2] = rest === 2 ? ALPHABET.charCodeAt((v >>> 6) & 63) : PAD;
    out[k + 3] = PAD;
  }
  return out;
}
