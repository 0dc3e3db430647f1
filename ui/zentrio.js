// The interface's side of the host's channels: the engine's standard message
// codec and method codec, method channels, and the two transports to the
// host (the window's script bridge, or the remote bridge's WebSocket when
// the page is served by it). Plain JavaScript, no build step.
(function (global) {
  'use strict';

  // ---- Standard message codec -------------------------------------------
  const T = {
    NULL: 0, TRUE: 1, FALSE: 2, INT32: 3, INT64: 4, LARGE_INT: 5,
    FLOAT64: 6, STRING: 7, UINT8_LIST: 8, INT32_LIST: 9, INT64_LIST: 10,
    FLOAT64_LIST: 11, LIST: 12, MAP: 13, FLOAT32_LIST: 14,
  };

  class Writer {
    constructor() {
      this.buffer = new Uint8Array(64);
      this.view = new DataView(this.buffer.buffer);
      this.length = 0;
    }
    reserve(n) {
      if (this.length + n <= this.buffer.length) return;
      let size = this.buffer.length * 2;
      while (size < this.length + n) size *= 2;
      const bigger = new Uint8Array(size);
      bigger.set(this.buffer.subarray(0, this.length));
      this.buffer = bigger;
      this.view = new DataView(bigger.buffer);
    }
    byte(b) { this.reserve(1); this.buffer[this.length++] = b; }
    bytes(a) { this.reserve(a.length); this.buffer.set(a, this.length); this.length += a.length; }
    align(n) { while (this.length % n !== 0) this.byte(0); }
    int32(v) { this.reserve(4); this.view.setInt32(this.length, v, true); this.length += 4; }
    int64(v) { this.reserve(8); this.view.setBigInt64(this.length, BigInt(v), true); this.length += 8; }
    float64(v) { this.reserve(8); this.view.setFloat64(this.length, v, true); this.length += 8; }
    size(n) {
      if (n < 254) { this.byte(n); return; }
      if (n <= 0xffff) { this.byte(254); this.reserve(2); this.view.setUint16(this.length, n, true); this.length += 2; return; }
      this.byte(255); this.reserve(4); this.view.setUint32(this.length, n, true); this.length += 4;
    }
    result() { return this.buffer.slice(0, this.length); }
  }

  const utf8Encoder = new TextEncoder();
  // ignoreBOM: a string that starts with U+FEFF keeps it (by default the
  // decoder drops it, and two map keys could become one).
  const utf8Decoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

  // What a key is on the other side, where int32 1, int64 1 and 1.0 are all
  // the number 1 here: a map whose keys would merge is refused, not merged.
  function keyIdentity(k) {
    if (typeof k === 'bigint') return k >= BigInt(Number.MIN_SAFE_INTEGER) && k <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(k) : k;
    return k;
  }
  function duplicateKey(k) {
    return new Error('map key ' + (typeof k === 'string' ? JSON.stringify(k) : String(k)) + ' appears twice');
  }

  // A value of a generated API's own type: its tag (128 and up) and the
  // standard value it is made of (an enum's index, a class's field list).
  class CustomValue {
    constructor(type, value) { this.type = type; this.value = value; }
  }

  function writeValue(w, v) {
    if (v === null || v === undefined) { w.byte(T.NULL); return; }
    if (v instanceof CustomValue) {
      if (!(v.type >= 128 && v.type <= 255)) throw new Error('a custom type tag is 128 to 255, not ' + v.type);
      w.byte(v.type); writeValue(w, v.value); return;
    }
    if (v === true) { w.byte(T.TRUE); return; }
    if (v === false) { w.byte(T.FALSE); return; }
    if (typeof v === 'bigint') { w.byte(T.INT64); w.int64(v); return; }
    if (typeof v === 'number') {
      // Whole numbers go out as ints, as the engine's own web build sends
      // them; a negative zero stays a float, or its sign would be lost.
      if (Object.is(v, -0)) { w.byte(T.FLOAT64); w.align(8); w.float64(v); return; }
      if (Number.isInteger(v) && v >= -2147483648 && v <= 2147483647) { w.byte(T.INT32); w.int32(v); return; }
      if (Number.isSafeInteger(v)) { w.byte(T.INT64); w.int64(v); return; }
      w.byte(T.FLOAT64); w.align(8); w.float64(v); return;
    }
    if (typeof v === 'string') { const b = utf8Encoder.encode(v); w.byte(T.STRING); w.size(b.length); w.bytes(b); return; }
    if (v instanceof Uint8Array) { w.byte(T.UINT8_LIST); w.size(v.length); w.bytes(v); return; }
    if (v instanceof Int32Array) { w.byte(T.INT32_LIST); w.size(v.length); w.align(4); for (const x of v) w.int32(x); return; }
    if (v instanceof BigInt64Array) { w.byte(T.INT64_LIST); w.size(v.length); w.align(8); for (const x of v) w.int64(x); return; }
    if (v instanceof Float64Array) { w.byte(T.FLOAT64_LIST); w.size(v.length); w.align(8); for (const x of v) w.float64(x); return; }
    if (v instanceof Float32Array) {
      w.byte(T.FLOAT32_LIST); w.size(v.length); w.align(4);
      for (const x of v) { w.reserve(4); w.view.setFloat32(w.length, x, true); w.length += 4; }
      return;
    }
    if (Array.isArray(v)) { w.byte(T.LIST); w.size(v.length); for (const x of v) writeValue(w, x); return; }
    const entries = v instanceof Map ? [...v.entries()] : Object.entries(v);
    if (v instanceof Map) {
      const seen = new Set();
      for (const [k] of entries) {
        const id = keyIdentity(k);
        if (seen.has(id)) throw duplicateKey(k);
        seen.add(id);
      }
    }
    w.byte(T.MAP); w.size(entries.length);
    for (const [k, x] of entries) { writeValue(w, k); writeValue(w, x); }
  }

  class Reader {
    constructor(bytes) {
      this.bytes = bytes;
      this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      this.at = 0;
    }
    need(n) { if (this.at + n > this.bytes.length) throw new Error('message too short'); }
    byte() { this.need(1); return this.bytes[this.at++]; }
    align(n) { while (this.at % n !== 0) { this.need(1); this.at++; } }
    size() {
      const b = this.byte();
      if (b < 254) return b;
      if (b === 254) { this.need(2); const n = this.view.getUint16(this.at, true); this.at += 2; return n; }
      this.need(4); const n = this.view.getUint32(this.at, true); this.at += 4; return n;
    }
    take(n) { this.need(n); const out = this.bytes.slice(this.at, this.at + n); this.at += n; return out; }
  }

  function int64Value(big) {
    return big >= BigInt(Number.MIN_SAFE_INTEGER) && big <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(big) : big;
  }

  function readValue(r, depth) {
    if (depth > 256) throw new Error('nested too deeply');
    const tag = r.byte();
    switch (tag) {
      case T.NULL: return null;
      case T.TRUE: return true;
      case T.FALSE: return false;
      case T.INT32: { r.need(4); const v = r.view.getInt32(r.at, true); r.at += 4; return v; }
      case T.INT64: { r.need(8); const v = r.view.getBigInt64(r.at, true); r.at += 8; return int64Value(v); }
      case T.FLOAT64: { r.align(8); r.need(8); const v = r.view.getFloat64(r.at, true); r.at += 8; return v; }
      case T.STRING: { const n = r.size(); return utf8Decoder.decode(r.take(n)); }
      case T.UINT8_LIST: { const n = r.size(); return r.take(n); }
      case T.INT32_LIST: {
        const n = r.size(); r.align(4); r.need(4 * n);
        const out = new Int32Array(n);
        for (let i = 0; i < n; i++) out[i] = r.view.getInt32(r.at + 4 * i, true);
        r.at += 4 * n; return out;
      }
      case T.INT64_LIST: {
        const n = r.size(); r.align(8); r.need(8 * n);
        const out = new BigInt64Array(n);
        for (let i = 0; i < n; i++) out[i] = r.view.getBigInt64(r.at + 8 * i, true);
        r.at += 8 * n; return out;
      }
      case T.FLOAT64_LIST: {
        const n = r.size(); r.align(8); r.need(8 * n);
        const out = new Float64Array(n);
        for (let i = 0; i < n; i++) out[i] = r.view.getFloat64(r.at + 8 * i, true);
        r.at += 8 * n; return out;
      }
      case T.FLOAT32_LIST: {
        const n = r.size(); r.align(4); r.need(4 * n);
        const out = new Float32Array(n);
        for (let i = 0; i < n; i++) out[i] = r.view.getFloat32(r.at + 4 * i, true);
        r.at += 4 * n; return out;
      }
      case T.LIST: {
        const n = r.size(); const out = [];
        for (let i = 0; i < n; i++) out.push(readValue(r, depth + 1));
        return out;
      }
      case T.MAP: {
        const n = r.size(); const out = new Map();
        for (let i = 0; i < n; i++) {
          const k = readValue(r, depth + 1);
          if (out.has(k)) throw duplicateKey(k);
          out.set(k, readValue(r, depth + 1));
        }
        return out;
      }
      default:
        if (tag >= 128) return new CustomValue(tag, readValue(r, depth + 1));
        throw new Error('unknown type ' + tag);
    }
  }

  const StandardCodec = {
    encode(value) { const w = new Writer(); writeValue(w, value); return w.result(); },
    decode(bytes) {
      const r = new Reader(bytes);
      const v = readValue(r, 0);
      if (r.at !== bytes.length) throw new Error('trailing bytes');
      return v;
    },
  };

  // ---- Method codec -----------------------------------------------------
  const MethodCodec = {
    encodeCall(method, args) {
      const w = new Writer(); writeValue(w, method); writeValue(w, args); return w.result();
    },
    decodeCall(bytes) {
      const r = new Reader(bytes);
      const method = readValue(r, 0); const args = readValue(r, 0);
      if (typeof method !== 'string' || r.at !== bytes.length) throw new Error('not a method call');
      return { method, args };
    },
    encodeSuccess(value) { const w = new Writer(); w.byte(0); writeValue(w, value); return w.result(); },
    encodeError(code, message, details) {
      const w = new Writer(); w.byte(1); writeValue(w, code); writeValue(w, message ?? null); writeValue(w, details ?? null); return w.result();
    },
    // { value } | { error: {code, message, details} } | { notImplemented: true }
    decodeEnvelope(bytes) {
      if (bytes.length === 0) return { notImplemented: true };
      const r = new Reader(bytes);
      const flag = r.byte();
      if (flag === 0) return { value: readValue(r, 0) };
      if (flag === 1) {
        return { error: { code: readValue(r, 0), message: readValue(r, 0), details: readValue(r, 0) } };
      }
      throw new Error('not an envelope');
    },
  };

  // ---- Bridge frames and transports --------------------------------------
  const Kind = { INTERFACE_CALL: 0, HOST_REPLY: 1, HOST_CALL: 2, INTERFACE_REPLY: 3 };

  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    const s = atob(text); const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  class Bridge {
    constructor() {
      this.nextId = 1;
      this.pending = new Map();   // id -> resolve(reply bytes)
      this.handlers = new Map();  // channel -> async (bytes) => reply bytes
      this.queue = [];            // frames waiting for the transport
      this.send = null;
      this.onstate = () => {};
    }
    // The window's script bridge, else the remote bridge of the serving host.
    connect() {
      const handler = global.webkit && global.webkit.messageHandlers && global.webkit.messageHandlers.zentrio;
      if (handler) {
        this.transport = 'window';
        this.attach((bytes) => handler.postMessage(toBase64(bytes)));
        return;
      }
      const token = new URLSearchParams(global.location.search).get('token');
      if (!token || !global.location.host) { this.transport = 'none'; this.onstate('no host'); return; }
      this.transport = 'remote';
      const socket = new WebSocket('ws://' + global.location.host + '/bridge?token=' + encodeURIComponent(token));
      socket.binaryType = 'arraybuffer';
      socket.onopen = () => { this.attach((bytes) => socket.send(bytes)); this.onstate('connected'); };
      socket.onmessage = (e) => this.receiveBytes(new Uint8Array(e.data));
      socket.onclose = (e) => { this.send = null; this.onstate('closed ' + e.code + ' ' + e.reason); };
    }
    attach(send) {
      this.send = send;
      for (const frame of this.queue.splice(0)) send(frame);
    }
    post(frame) {
      const bytes = StandardCodec.encode(frame);
      if (this.send) this.send(bytes); else this.queue.push(bytes);
    }
    call(channel, message) {
      const id = this.nextId++;
      return new Promise((resolve) => {
        this.pending.set(id, resolve);
        this.post([Kind.INTERFACE_CALL, id, channel, message]);
      });
    }
    receive(base64) { this.receiveBytes(fromBase64(base64)); }
    async receiveBytes(bytes) {
      let frame;
      try { frame = StandardCodec.decode(bytes); } catch (e) { return; }
      if (!Array.isArray(frame)) return;
      const [kind, id] = frame;
      if (kind === Kind.HOST_REPLY) {
        const resolve = this.pending.get(id);
        if (resolve) { this.pending.delete(id); resolve(frame[2]); }
      } else if (kind === Kind.HOST_CALL) {
        const handler = this.handlers.get(frame[2]);
        let reply = new Uint8Array(0);
        if (handler) { try { reply = await handler(frame[3]); } catch (e) { reply = new Uint8Array(0); } }
        this.post([Kind.INTERFACE_REPLY, id, reply]);
      }
    }
  }

  const bridge = new Bridge();

  class MethodChannel {
    constructor(name) { this.name = name; }
    // Resolves with the value; rejects with {code, message, details}, or
    // with {notImplemented: true}.
    async invokeMethod(method, args) {
      const reply = await bridge.call(this.name, MethodCodec.encodeCall(method, args ?? null));
      const envelope = MethodCodec.decodeEnvelope(reply);
      if ('value' in envelope) return envelope.value;
      throw envelope.error ?? envelope;
    }
    // `handler(method, args)` returns the value or throws {code, message}.
    setMethodCallHandler(handler) {
      if (!handler) { bridge.handlers.delete(this.name); return; }
      bridge.handlers.set(this.name, async (bytes) => {
        const call = MethodCodec.decodeCall(bytes);
        try {
          return MethodCodec.encodeSuccess(await handler(call.method, call.args));
        } catch (e) {
          if (e && e.notImplemented) return new Uint8Array(0);
          return MethodCodec.encodeError(String(e && e.code || 'error'), e && e.message ? String(e.message) : null, null);
        }
      });
    }
  }

  // A generated API's methods: one channel per method, the arguments as a
  // list, the reply [result] or [code, message, details].
  class HostApi {
    constructor(prefix) { this.prefix = prefix; }
    // Resolves with the result; rejects with {code, message, details}, or
    // with {notImplemented: true} when no host answers the method.
    async call(method, args = []) {
      const reply = await bridge.call(this.prefix + '.' + method, StandardCodec.encode(args));
      if (reply.length === 0) throw { notImplemented: true };
      const list = StandardCodec.decode(reply);
      if (!Array.isArray(list)) throw new Error('not a reply list');
      if (list.length > 1) throw { code: list[0], message: list[1], details: list[2] };
      return list[0];
    }
  }

  // A stream of events from the host. listen() resolves once the host has
  // started it (and rejects as a method call does); `onEvent` gets each
  // event, `onError` each error event, `onDone` the end of the stream.
  class EventChannel {
    constructor(name) { this.name = name; this.calls = new MethodChannel(name); }
    async listen(args, { onEvent, onError, onDone } = {}) {
      // Set before the call: the host may send the first event before its
      // answer.
      bridge.handlers.set(this.name, async (bytes) => {
        if (bytes.length === 0) {
          bridge.handlers.delete(this.name);
          if (onDone) onDone();
        } else {
          const envelope = MethodCodec.decodeEnvelope(bytes);
          if ('value' in envelope) { if (onEvent) onEvent(envelope.value); } else if (onError) onError(envelope.error);
        }
        return new Uint8Array(0);
      });
      try {
        await this.calls.invokeMethod('listen', args ?? null);
      } catch (e) {
        bridge.handlers.delete(this.name);
        throw e;
      }
    }
    async cancel(args) {
      bridge.handlers.delete(this.name);
      await this.calls.invokeMethod('cancel', args ?? null);
    }
  }

  global.zentrioBridge = bridge;
  global.zentrio = { StandardCodec, MethodCodec, CustomValue, MethodChannel, EventChannel, HostApi, bridge };
})(window);
