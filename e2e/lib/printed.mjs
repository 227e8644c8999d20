// The program's output format, rebuilt independently so a test can compare
// what the program printed byte for byte: two-space indentation, object
// members sorted by the UTF-8 bytes of their keys, and "<", ">", "&",
// U+2028 and U+2029 written as \u escapes.

function byUtf8(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// sortedDeep copies value with the members of every object in key order.
// keepTop leaves the members of the outermost object in their given order
// (the tool listing prints its own members in a fixed order).
export function sortedDeep(value, keepTop = false) {
  if (Array.isArray(value)) return value.map((v) => sortedDeep(v));
  if (value === null || typeof value !== 'object') return value;
  const keys = keepTop ? Object.keys(value) : Object.keys(value).sort(byUtf8);
  const out = {};
  for (const k of keys) out[k] = sortedDeep(value[k]);
  return out;
}

function escapeHtmlish(text) {
  return text
    .replace(/</g, '\\u003c')
    .replace(/>/g, '\\u003e')
    .replace(/&/g, '\\u0026')
    .replace(/\u2028/g, '\\u2028')
    .replace(/\u2029/g, '\\u2029');
}

// printed is the standard output of a tool command whose value is value.
export function printed(value, keepTop = false) {
  return `${escapeHtmlish(JSON.stringify(sortedDeep(value, keepTop), null, 2))}\n`;
}

// compact is value written as one compact JSON text with the same escapes,
// the form used inside the "operation failed: " message.
export function compact(value) {
  return escapeHtmlish(JSON.stringify(value));
}
