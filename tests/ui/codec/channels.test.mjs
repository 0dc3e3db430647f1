// The page's channel classes (ui/zentrio.js) on the bridge's frames, in
// Node: what a generated API's call and an event stream send, and what they
// make of the host's frames.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const source = fs.readFileSync(new URL('../../../ui/zentrio.js', import.meta.url), 'utf8');
const window = {};
vm.runInNewContext(source, {
  window, TextEncoder, TextDecoder, DataView, BigInt, Map, Set, Error, Object, Number, Array,
  Uint8Array, Int32Array, BigInt64Array, Float64Array, Float32Array, Promise,
});
const { StandardCodec, MethodCodec, CustomValue, EventChannel, HostApi, bridge } = window.zentrio;
const Kind = { INTERFACE_CALL: 0, HOST_REPLY: 1, HOST_CALL: 2, INTERFACE_REPLY: 3 };

// Every frame the page sends, decoded.
const sent = [];
bridge.attach((bytes) => sent.push(StandardCodec.decode(bytes)));
const plain = (value) => JSON.parse(JSON.stringify(value));
const hostReply = (id, bytes) => bridge.receiveBytes(StandardCodec.encode([Kind.HOST_REPLY, id, bytes]));
const hostCall = (channel, bytes) => bridge.receiveBytes(StandardCodec.encode([Kind.HOST_CALL, 99, channel, bytes]));

test('a generated API sends its arguments as a list and reads the reply list', async () => {
  const api = new HostApi('dev.flutter.pigeon.pkg.Api');
  const cases = [
    ['a result', StandardCodec.encode(['/home/u']), { value: '/home/u' }],
    ['an error', StandardCodec.encode(['Argument Error', 'no such suite', '']),
      { error: { code: 'Argument Error', message: 'no such suite', details: '' } }],
    ['no host method', new Uint8Array(0), { error: { notImplemented: true } }],
  ];
  for (const [name, reply, expected] of cases) {
    const pending = api.call('getDirectoryPath', [new CustomValue(129, 1)]).then(
      (value) => ({ value }), (error) => ({ error: plain(error) }));
    const [kind, id, channel, message] = sent.at(-1);
    assert.equal(kind, Kind.INTERFACE_CALL, name);
    assert.equal(channel, 'dev.flutter.pigeon.pkg.Api.getDirectoryPath', name);
    assert.equal(Buffer.from(message).toString('hex'), '0c01810301000000', name);
    await hostReply(id, reply);
    assert.deepEqual(await pending, expected, name);
  }
});

test('an event stream hears events from before its answer until its end', async () => {
  const heard = [];
  const channel = new EventChannel('test/status');
  const listening = channel.listen(null, {
    onEvent: (e) => heard.push(plain(e)),
    onError: (e) => heard.push('error ' + e.code),
    onDone: () => heard.push('done'),
  });
  const [, id, name, call] = sent.at(-1);
  assert.equal(name, 'test/status');
  assert.deepEqual(plain(MethodCodec.decodeCall(call)), { method: 'listen', args: null });
  // The host sends the present state before it answers "listen".
  await hostCall('test/status', MethodCodec.encodeSuccess(['wifi']));
  await hostReply(id, MethodCodec.encodeSuccess(null));
  await listening;
  await hostCall('test/status', MethodCodec.encodeError('lost', null, null));
  await hostCall('test/status', new Uint8Array(0));
  await hostCall('test/status', MethodCodec.encodeSuccess(['none']));  // after the end
  assert.deepEqual(heard, [['wifi'], 'error lost', 'done']);
  // Each of the host's frames was answered, with nothing.
  const replies = sent.filter(([kind]) => kind === Kind.INTERFACE_REPLY);
  assert.equal(replies.length, 4);
  assert.ok(replies.every(([, , bytes]) => bytes.length === 0));
});

test('a refused listen or a cancel leaves no one listening', async () => {
  const heard = [];
  const channel = new EventChannel('test/refused');
  const refused = channel.listen(null, { onEvent: (e) => heard.push(e) }).catch((e) => e.code);
  await hostReply(sent.at(-1)[1], MethodCodec.encodeError('denied', 'no monitor', null));
  assert.equal(await refused, 'denied');
  await hostCall('test/refused', MethodCodec.encodeSuccess(1));

  const again = channel.listen(null, { onEvent: (e) => heard.push(e) });
  await hostReply(sent.at(-1)[1], MethodCodec.encodeSuccess(null));
  await again;
  const cancelled = channel.cancel();
  const [, id, , call] = sent.at(-1);
  assert.equal(MethodCodec.decodeCall(call).method, 'cancel');
  await hostReply(id, MethodCodec.encodeSuccess(null));
  await cancelled;
  await hostCall('test/refused', MethodCodec.encodeSuccess(2));
  assert.deepEqual(heard, []);
});
