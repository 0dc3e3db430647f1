// The page's codec (ui/zentrio.js) on the engine's exact bytes, in Node:
// the same vectors the host's codec is held to, and the values a JavaScript
// page could otherwise send or read differently from the other side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const source = fs.readFileSync(new URL('../../../ui/zentrio.js', import.meta.url), 'utf8');
// The page's globals from this realm, so that values built here are the
// types the codec recognises.
const window = {};
vm.runInNewContext(source, {
  window, TextEncoder, TextDecoder, DataView, BigInt, Map, Set, Error, Object, Number, Array,
  Uint8Array, Int32Array, BigInt64Array, Float64Array, Float32Array,
});
const { StandardCodec, MethodCodec, CustomValue } = window.zentrio;

const hex = (text) => Uint8Array.from(text.replace(/\s+/g, '').match(/../g) ?? [], (b) => parseInt(b, 16));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');

// [name, value, bytes]: encoded exactly so, and decoded back to the value.
const vectors = [
  ['int32', 1, '03 01000000'],
  ['int64 beyond int32', 2 ** 32, '04 0000000001000000'],
  ['float64 padded to 8', 1.5, '06 00000000000000 000000000000f83f'],
  ['negative zero stays a float64', -0, '06 00000000000000 0000000000000080'],
  ['string', 'hello', '07 05 68656c6c6f'],
  ['string that starts with U+FEFF keeps it', '\ufeffk', '07 04 efbbbf6b'],
  ['empty int32 list keeps its padding', new Int32Array(0), '09 00 0000'],
  ['empty float64 list keeps its padding', new Float64Array(0), '0b 00 000000000000'],
  ['map with a null value', new Map([['k', null]]), '0d 01 07 01 6b 00'],
  ['a generated API\'s enum under its own tag', new CustomValue(129, 2), '81 03 02000000'],
  ['keys that differ only by a leading U+FEFF', new Map([['\ufeffk', 1], ['k', 2]]),
   '0d 02 07 04 efbbbf6b 03 01000000 07 01 6b 03 02000000'],
];

test('values encode to the engine\'s bytes and decode back', () => {
  for (const [name, value, bytes] of vectors) {
    assert.equal(toHex(StandardCodec.encode(value)), toHex(hex(bytes)), name);
    assert.deepStrictEqual(StandardCodec.decode(hex(bytes)), value, name);
  }
});

test('a generated API\'s class inside a list, and tags that are none', () => {
  const bytes = '0c 01 82 0c 02 01 00';
  assert.equal(toHex(StandardCodec.encode([new CustomValue(130, [true, null])])), toHex(hex(bytes)));
  const [decoded] = StandardCodec.decode(hex(bytes));
  assert.ok(decoded instanceof CustomValue);
  assert.equal(decoded.type, 130);
  assert.equal(JSON.stringify(decoded.value), '[true,null]');
  for (const type of [127, 256]) {
    assert.throws(() => StandardCodec.encode(new CustomValue(type, 0)), /custom type tag/);
  }
});

test('whole-number doubles go out as ints, as the engine\'s web build sends them', () => {
  assert.equal(toHex(StandardCodec.encode(2.0)), toHex(hex('03 02000000')));
  assert.ok(Object.is(StandardCodec.decode(StandardCodec.encode(-0)), -0));
  assert.ok(Object.is(StandardCodec.decode(StandardCodec.encode(0)), 0));
});

test('a map whose keys are one value here is refused both ways', () => {
  const cases = [
    ['int32 1 and int64 1', '0d 02 03 01000000 00 04 0100000000000000 00'],
    ['int32 1 and float64 1.0', '0d 02 03 01000000 00 06 00000000000000 000000000000f03f 00'],
    ['int32 0 and float64 -0.0', '0d 02 03 00000000 00 06 00000000000000 0000000000000080 00'],
    ['the same text twice', '0d 02 07 01 6b 00 07 01 6b 01'],
  ];
  for (const [name, bytes] of cases) {
    assert.throws(() => StandardCodec.decode(hex(bytes)), /map key .* appears twice/, name);
  }
  // Inside a call's arguments too: nothing reaches the handler merged.
  assert.throws(() => MethodCodec.decodeCall(hex('07 01 6d 0d 02 03 01000000 00 04 0100000000000000 00')),
                /appears twice/);
  assert.throws(() => StandardCodec.encode(new Map([[1, 'a'], [1n, 'b']])), /map key 1 appears twice/);
  // Keys that stay apart on both sides are fine.
  const apart = new Map([[1, 'a'], ['1', 'b'], [2n ** 60n, 'c'], [1.5, 'd']]);
  assert.deepStrictEqual(StandardCodec.decode(StandardCodec.encode(apart)), apart);
});
